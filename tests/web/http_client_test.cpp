// The HTTP client against real servers on loopback: python3's http.server
// for the kinds of reply, nginx for TLS, tinyproxy and microsocks for
// proxies.
#include "web/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/error_codes.h"
#include "web/http_fixture.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::fetch;
using test::Fetched;
using test::text8;

class HttpFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    servers_ = new test::Servers;
    if (!servers_->start_replies()) return;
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
  HttpRequest request(const std::string& path) const {
    HttpRequest r;
    r.url = servers_->url(path);
    return r;
  }

  static test::Servers* servers_;
  std::unique_ptr<HttpClient> client_;
};
test::Servers* HttpFetch::servers_ = nullptr;

struct ReplyCase {
  const char* path;
  const char* error;  // "" for none
  bool has_body;
  std::string body;
};

TEST_F(HttpFetch, EachKindOfReplyEndsInItsBodyOrText) {
  std::string gzip_text;
  for (int i = 0; i < 2000; ++i) gzip_text += "gzip body line\n";
  const ReplyCase cases[] = {
      {"/plain", "", true, "hello plain"},
      {"/chunked", "", true, "hello chunked world"},
      {"/gzip", "", true, gzip_text},
      {"/redirect/1", "", true, "hello plain"},  // two redirects are followed
      {"/redirect/2", "Too many redirects", false, ""},
      {"/loop", "Too many redirects", false, ""},
      {"/missing", "HTTP Error 404", true, "no such page"},
      {"/nolocation", "HTTP Error 302", true, "moved without a location"},
      {"/tofile", "invalid url", false, ""},
      {"/badgzip", "cant unzip", false, ""},
      {"/longheader", "invalid http reply", false, ""},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.path);
    const Fetched f = fetch(*client_, request(c.path));
    ASSERT_EQ(f.calls, 1);
    EXPECT_EQ(text8(f.result.error), c.error);
    EXPECT_EQ(f.result.has_body, c.has_body);
    EXPECT_EQ(f.result.body, c.body);
  }
}

TEST_F(HttpFetch, BodiesBeyondTheCapAreRefusedWithOrWithoutALength) {
  const size_t cap = kHttpMaxBody;
  // Exactly the cap is fine.
  Fetched f = fetch(*client_, request("/big?n=" + std::to_string(cap)));
  EXPECT_EQ(text8(f.result.error), "");
  EXPECT_EQ(f.result.body.size(), cap);
  for (const std::string& path : {"/big?n=" + std::to_string(cap + 1), "/bigchunked?n=" + std::to_string(cap + 1),
                                 "/biggzip?n=" + std::to_string(cap + 4096)}) {
    SCOPED_TRACE(path);
    f = fetch(*client_, request(path));
    ASSERT_EQ(f.calls, 1);
    EXPECT_EQ(text8(f.result.error), "reply too large");
    EXPECT_FALSE(f.result.has_body);
    EXPECT_TRUE(f.result.body.empty());
  }
}

TEST_F(HttpFetch, UrlsOtherThanHttpAndHttpsAreRefusedThroughDelivery) {
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/hostname", "127.0.0.1/plain", "", "gopher://a/",
                          "http://127.0.0.1/a b"}) {
    SCOPED_TRACE(url);
    int calls = 0;
    HttpResult seen;
    HttpRequest r;
    r.url = url;
    client_->get(r, 7, [&](const HttpResult& res) {
      ++calls;
      seen = res;
    });
    EXPECT_EQ(calls, 0);  // never inside get()
    client_->deliver();
    client_->deliver();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text8(seen.error), "invalid url");
  }
  EXPECT_EQ(client_->active(), 0u);
}

TEST_F(HttpFetch, RequestCarriesAgentEncodingHostPortQueryAndCredentials) {
  HttpRequest r;
  r.url = "http://user:pa%3Ass@127.0.0.1:" + std::to_string(servers_->replies_port) + "/echo?a=1&b=%20";
  const Fetched f = fetch(*client_, r);
  ASSERT_EQ(text8(f.result.error), "");
  const std::string& echo = f.result.body;
  EXPECT_NE(echo.find("GET /echo?a=1&b=%20 HTTP/1.1\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("Host: 127.0.0.1:" + std::to_string(servers_->replies_port) + "\n"), std::string::npos);
  EXPECT_NE(echo.find("User-Agent: Vellox/123B\n"), std::string::npos);
  EXPECT_NE(echo.find("Accept-Encoding: gzip\n"), std::string::npos);
  // base64 of "user:pa:ss"
  EXPECT_NE(echo.find("Authorization: Basic dXNlcjpwYTpzcw==\n"), std::string::npos) << echo;
}

TEST_F(HttpFetch, ServerThatAcceptsAndStallsTimesOut) {
  HttpClient::Options o;
  o.first_timeout = 600ms;
  o.chunk_timeout = 600ms;
  HttpClient quick(o);
  ASSERT_TRUE(quick.start());
  const auto start = std::chrono::steady_clock::now();
  HttpRequest r = request("/stall?s=5");
  const Fetched f = fetch(quick, r, true);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(f.calls, 1);
  EXPECT_EQ(text8(f.result.error), "offline (timed out)");
  EXPECT_EQ(f.result.error, os::socket_error_text(err::timed_out));
  EXPECT_LT(took, 4s);
}

TEST_F(HttpFetch, DataArrivingSteadilyKeepsATransferAlivePastTheFirstTimeout) {
  HttpClient::Options o;
  o.first_timeout = 900ms;
  o.chunk_timeout = 900ms;
  HttpClient quick(o);
  ASSERT_TRUE(quick.start());
  // Eight pieces 300 ms apart: 2.1 s in all, each within the chunk time-out.
  const Fetched f = fetch(quick, request("/slow?n=8&pause=0.3"), true);
  ASSERT_EQ(f.calls, 1);
  EXPECT_EQ(text8(f.result.error), "");
  EXPECT_EQ(f.result.body, std::string(80, 's'));
  ASSERT_FALSE(f.progress.empty());
  for (int v : f.progress) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 100);
  }
  EXPECT_EQ(f.progress_after_done, 0);
}

TEST_F(HttpFetch, CancelledRequestsNeverCallBack) {
  int calls = 0;
  const HttpRequestId a = client_->get(request("/stall?s=2"), 1, [&](const HttpResult&) { ++calls; });
  client_->get(request("/stall?s=2"), 2, [&](const HttpResult&) { ++calls; });
  client_->get(request("/stall?s=2"), 2, [&](const HttpResult&) { ++calls; });
  // Finished but not yet delivered: cancelling still silences it.
  const HttpRequestId done = client_->get(request("/plain"), 3, [&](const HttpResult&) { ++calls; });
  EXPECT_EQ(client_->active(), 4u);
  std::this_thread::sleep_for(500ms);
  client_->cancel(a);
  client_->cancel_owner(2);
  client_->cancel(done);
  EXPECT_EQ(client_->active(), 0u);
  for (int i = 0; i < 50; ++i) {
    client_->deliver();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(calls, 0);
  // A callback cancelling another request of the same batch silences it.
  // Each cancels the other: the two may finish in either order.
  int first = 0, second = 0;
  HttpRequestId one = 0, other = 0;
  one = client_->get(request("/plain"), 4, [&](const HttpResult&) {
    ++first;
    client_->cancel(other);
  });
  other = client_->get(request("/plain"), 5, [&](const HttpResult&) {
    ++second;
    client_->cancel(one);
  });
  std::this_thread::sleep_for(300ms);  // both finish before delivery
  for (int i = 0; i < 50 && first + second == 0; ++i) {
    client_->deliver();
    std::this_thread::sleep_for(10ms);
  }
  client_->deliver();
  EXPECT_EQ(first + second, 1);
  EXPECT_EQ(client_->active(), 0u);
}

TEST_F(HttpFetch, BodyGoesToTheOutputFileDecoded) {
  test::TempFolder dir("srv");
  HttpRequest r = request("/gzip");
  r.output_path = os::utf8_to_utf16(dir / "out.bin");
  Fetched f = fetch(*client_, r);
  EXPECT_EQ(text8(f.result.error), "");
  EXPECT_FALSE(f.result.has_body);
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "gzip body line\n";
  EXPECT_EQ(test::read_text_file(dir / "out.bin"), expected);

  r.output_path = os::utf8_to_utf16(dir / "missing-folder/out.bin");
  f = fetch(*client_, r);
  EXPECT_EQ(text8(f.result.error), "can't open file");
}

TEST_F(HttpFetch, RefusedConnectionGivesTheSocketErrorText) {
  HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/";
  const Fetched f = fetch(*client_, r);
  ASSERT_EQ(f.calls, 1);
  EXPECT_EQ(f.result.error, os::socket_error_text(err::connection_refused));
  EXPECT_FALSE(f.result.has_body);
}

TEST(HttpProxySettings, ProxyWordsOfTheSettingsBecomeAProxy) {
  NetworkParams p;
  EXPECT_EQ(proxy_from_params(p).type, HttpProxy::Type::none);
  p.proxy_type = 2;
  p.proxy_port = 1080;
  p.proxy_host = u"socks.example";
  const HttpProxy socks = proxy_from_params(p);
  EXPECT_EQ(socks.type, HttpProxy::Type::socks5);
  EXPECT_EQ(socks.host, "socks.example");
  EXPECT_EQ(socks.port, 1080);
  p.proxy_type = 9;  // out of range: no proxy rather than a guess
  EXPECT_EQ(proxy_from_params(p).type, HttpProxy::Type::none);
  p.proxy_type = 4;
  p.proxy_port = 70000;
  EXPECT_EQ(proxy_from_params(p).port, 8000);
}

}  // namespace
}  // namespace vx
