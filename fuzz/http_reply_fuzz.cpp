// A server's reply, byte for byte, as the HTTP client receives it over
// loopback (from a server that also acts as its proxy): whatever arrives, the owner is called back exactly once, a body
// never exceeds the cap, and a failure carries no body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "web/http_client.h"

namespace {

using namespace std::chrono_literals;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kCap = 4096;

struct Harness {
  int listener = -1;
  uint16_t port = 0;
  vx::HttpClient client;

  static vx::HttpClient::Options options() {
    vx::HttpClient::Options o;
    o.first_timeout = 1500ms;
    o.chunk_timeout = 1500ms;
    return o;
  }

  Harness() : client(options()) {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    check(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    check(listen(listener, 16) == 0);
    check(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) == 0);
    port = ntohs(a.sin_port);
    check(client.start());
  }

  // Answers one connection: reads the request head (bounded), sends the
  // reply and closes.
  void serve_one(const uint8_t* data, size_t size) {
    const int s = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    std::string head;
    char buffer[2048];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{s, POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) break;
      const ssize_t got = recv(s, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      head.append(buffer, size_t(got));
    }
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(s, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += size_t(n);
    }
    shutdown(s, SHUT_WR);
    close(s);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness* h = new Harness;
  int calls = 0;
  vx::HttpResult seen;
  vx::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(h->port) + "/announce?x=1";
  r.max_body = kCap;
  // Everything goes through the harness as a proxy, so that a redirect to
  // any other host still ends here and nothing leaves the machine.
  r.proxy.type = vx::HttpProxy::Type::http;
  r.proxy.host = "127.0.0.1";
  r.proxy.port = h->port;
  h->client.get(r, 1, [&](const vx::HttpResult& result) {
    ++calls;
    seen = result;
  });
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (calls == 0 && std::chrono::steady_clock::now() < end) {
    pollfd p{h->listener, POLLIN, 0};
    if (poll(&p, 1, 2) > 0) h->serve_one(data, size);  // redirects and retries come back here
    h->client.deliver();
  }
  check(calls == 1);
  for (int i = 0; i < 3; ++i) h->client.deliver();
  check(calls == 1);
  check(seen.body.size() <= kCap);
  if (!seen.has_body) check(seen.body.empty());
  if (seen.has_body && seen.status == 200) check(seen.error.empty());
  if (seen.error.empty()) check(seen.has_body && seen.status == 200);
  return 0;
}
