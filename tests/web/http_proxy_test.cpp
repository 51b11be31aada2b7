// HTTPS with a test CA against nginx, and fetches through tinyproxy (plain
// HTTP proxy and CONNECT) and microsocks (SOCKS5 with and without a
// password), all on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/error_codes.h"
#include "web/http_client.h"
#include "web/http_fixture.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::fetch;
using test::Fetched;
using test::text8;

class HttpServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new test::Servers;
    servers_->start_replies() && servers_->make_certificates() && servers_->start_nginx() &&
        servers_->start_tinyproxy() && servers_->start_socks();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(servers_->failure.empty()) << servers_->failure;
    HttpClient::Options o;
    o.first_timeout = 5s;
    o.chunk_timeout = 5s;
    client_ = std::make_unique<HttpClient>(o);
    ASSERT_TRUE(client_->start());
  }
  HttpRequest tls(const std::string& host = "localhost", bool with_ca = true) const {
    HttpRequest r;
    r.url = servers_->tls_url(host);
    if (with_ca) r.ca_file = os::utf8_to_utf16(servers_->ca_file);
    return r;
  }
  static HttpProxy proxy(HttpProxy::Type type, uint16_t port) {
    HttpProxy p;
    p.type = type;
    p.host = "127.0.0.1";
    p.port = port;
    return p;
  }

  static test::Servers* servers_;
  std::unique_ptr<HttpClient> client_;
};
test::Servers* HttpServers::servers_ = nullptr;

TEST_F(HttpServers, HttpsWithTheTestCaFetchesTheBody) {
  const Fetched f = fetch(*client_, tls());
  ASSERT_EQ(f.calls, 1);
  EXPECT_EQ(text8(f.result.error), "");
  EXPECT_EQ(f.result.body, "served over tls");
}

TEST_F(HttpServers, HttpsWithAWrongNameOrAnUnknownCaIsRefused) {
  // The certificate names "localhost" only.
  Fetched f = fetch(*client_, tls("127.0.0.1"));
  ASSERT_EQ(f.calls, 1);
  EXPECT_EQ(text8(f.result.error).rfind("certificate refused: ", 0), 0u) << text8(f.result.error);
  EXPECT_FALSE(f.result.has_body);
  // Without the extra CA file the system store does not know the issuer.
  f = fetch(*client_, tls("localhost", false));
  ASSERT_EQ(f.calls, 1);
  EXPECT_EQ(text8(f.result.error).rfind("certificate refused: ", 0), 0u) << text8(f.result.error);
  EXPECT_FALSE(f.result.has_body);
}

TEST_F(HttpServers, EveryProxyKindFetchesPlainAndTlsUrls) {
  struct Case {
    const char* name;
    HttpProxy proxy;
  };
  HttpProxy socks_auth = proxy(HttpProxy::Type::socks5, servers_->socks_auth_port);
  socks_auth.user = "vxuser";
  socks_auth.password = "vxsecret";
  const Case cases[] = {
      {"http proxy", proxy(HttpProxy::Type::http, servers_->tinyproxy_port)},
      {"http connect", proxy(HttpProxy::Type::http_connect, servers_->tinyproxy_port)},
      {"socks5", proxy(HttpProxy::Type::socks5, servers_->socks_port)},
      {"socks5 with password", socks_auth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest plain;
    plain.url = servers_->url("/chunked");
    plain.proxy = c.proxy;
    Fetched f = fetch(*client_, plain);
    ASSERT_EQ(f.calls, 1);
    EXPECT_EQ(text8(f.result.error), "");
    EXPECT_EQ(f.result.body, "hello chunked world");

    HttpRequest secure = tls();
    secure.proxy = c.proxy;
    f = fetch(*client_, secure);
    ASSERT_EQ(f.calls, 1);
    EXPECT_EQ(text8(f.result.error), "");
    EXPECT_EQ(f.result.body, "served over tls");
  }
}

TEST_F(HttpServers, ProxiesThatRefuseGiveProxyTexts) {
  const uint16_t closed = test::free_loopback_port();
  HttpRequest r;
  // tinyproxy allows CONNECT only to the two test servers' ports.
  r.url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  r.proxy = proxy(HttpProxy::Type::http_connect, servers_->tinyproxy_port);
  Fetched f = fetch(*client_, r);
  EXPECT_EQ(text8(f.result.error), "Proxy connect error 403");
  // SOCKS5: the proxy cannot reach the server (status 5, refused).
  r.proxy = proxy(HttpProxy::Type::socks5, servers_->socks_port);
  f = fetch(*client_, r);
  EXPECT_EQ(text8(f.result.error).rfind("Proxy connect error ", 0), 0u) << text8(f.result.error);
  // A password proxy asked without one, and with a wrong one.
  r.url = servers_->url("/plain");
  r.proxy = proxy(HttpProxy::Type::socks5, servers_->socks_auth_port);
  f = fetch(*client_, r);
  EXPECT_EQ(text8(f.result.error), "Proxy authentication failed");
  r.proxy.user = "vxuser";
  r.proxy.password = "wrong";
  f = fetch(*client_, r);
  EXPECT_EQ(text8(f.result.error), "Proxy authentication failed");
  // Nobody listening where the proxy should be.
  r.proxy = proxy(HttpProxy::Type::http, closed);
  f = fetch(*client_, r);
  EXPECT_EQ(f.result.error, u"Proxy error: " + os::socket_error_text(err::connection_refused));
  EXPECT_FALSE(f.result.has_body);
}

// A SOCKS5 "proxy" that answers each connection with a few bytes of a reply
// and hangs up.
class ShortSocksProxy {
 public:
  explicit ShortSocksProxy(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ShortSocksProxy() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  uint16_t port = 0;

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int s = accept(listener_, nullptr, nullptr);
      if (s < 0) continue;
      char greeting[16];
      pollfd q{s, POLLIN, 0};
      if (poll(&q, 1, 2000) > 0) (void)recv(s, greeting, sizeof greeting, 0);
      (void)send(s, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      close(s);
    }
  }
  std::string reply_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HttpServers, ProxyThatHangsUpMidReplyGivesProxyTexts) {
  struct Case {
    std::string reply;
    const char* error;
  };
  const Case cases[] = {
      {std::string("\x05", 1), "Proxy reply too small"},  // half a method reply
      {std::string("\x04\x00", 2), "Bad proxy reply"},   // not SOCKS5
  };
  for (const Case& c : cases) {
    ShortSocksProxy bad(c.reply);
    HttpRequest r;
    r.url = servers_->url("/plain");
    r.proxy = proxy(HttpProxy::Type::socks5, bad.port);
    const Fetched f = fetch(*client_, r);
    ASSERT_EQ(f.calls, 1);
    EXPECT_EQ(text8(f.result.error), c.error);
    EXPECT_FALSE(f.result.has_body);
  }
}

TEST_F(HttpServers, CredentialsInAUrlAreTunnelledPastAPlainHttpProxy) {
  HttpRequest r;
  r.proxy = proxy(HttpProxy::Type::http, servers_->tinyproxy_port);
  // Without credentials the proxy forwards the request itself (it adds Via).
  r.url = servers_->url("/echo");
  Fetched f = fetch(*client_, r);
  ASSERT_EQ(text8(f.result.error), "");
  EXPECT_NE(f.result.body.find("Via: "), std::string::npos) << f.result.body;
  // With credentials the request travels inside a tunnel the proxy only relays.
  r.url = "http://user:secret@127.0.0.1:" + std::to_string(servers_->replies_port) + "/echo";
  f = fetch(*client_, r);
  ASSERT_EQ(text8(f.result.error), "");
  EXPECT_EQ(f.result.body.find("Via: "), std::string::npos) << f.result.body;
  EXPECT_NE(f.result.body.find("Authorization: Basic dXNlcjpzZWNyZXQ=\n"), std::string::npos);
  EXPECT_EQ(servers_->tinyproxy.log().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vx
