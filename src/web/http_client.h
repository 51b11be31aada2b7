#pragma once
// Fetches http:// and https:// URLs on libcurl: tracker announces and
// scrapes, the update check, torrents added from a URL.
//
// An owner asks for a URL with get(); it is called back exactly once with
// the body, an error text, or both (a reply whose status is not 200 still
// delivers its body, with "HTTP Error %d" as error text), unless it cancels
// first. Progress values (0..100) may arrive before that, about once a
// second.
//
// Threading: one HTTP thread of the client's own drives every transfer with
// curl_multi_poll. Finished transfers and progress values are queued and
// handed out by deliver(), which the network thread calls once per pass
// under the engine lock, so callbacks may touch engine state. get(),
// cancel() and cancel_owner() may be called from any thread holding the
// engine lock (or, without an engine, from the thread that calls deliver()).
// No callback runs inside get() or cancel().
//
// Rules every request follows: only http and https, for the first URL and
// every redirect (at most two redirects); HTTPS certificates are checked
// against the system store plus an optional extra CA file; bodies kept in
// memory are capped; a transfer fails with "offline (timed out)" when no
// body data arrived within the first time-out from its start, or within the
// chunk time-out after the last data; credentials in a URL are never sent to
// a proxy in a request it reads (through an HTTP proxy such a request is
// tunnelled with CONNECT).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/network_params.h"

namespace vx {

inline constexpr char kHttpUserAgent[] = "Vellox/123B";
inline constexpr size_t kHttpMaxBody = size_t(16) << 20;  // 16 MiB

struct HttpProxy {
  // The numbers of NetworkParams::proxy_type.
  enum class Type : uint8_t { none = 0, socks4 = 1, socks5 = 2, http_connect = 3, http = 4 };
  Type type = Type::none;
  std::string host;  // name or numeric address
  uint16_t port = 0;
  // Proxy log-in (SOCKS5 user/password, HTTP proxy basic); empty: none.
  std::string user;
  std::string password;
};

// The proxy the settings name (the proxy words of NetworkParams).
HttpProxy proxy_from_params(const NetworkParams& params);

struct HttpRequest {
  std::string url;  // http:// or https://; user:password@ allowed
  HttpProxy proxy;
  std::string user_agent = kHttpUserAgent;
  // A PEM file of extra certificate authorities trusted beside the system's;
  // empty: the system store only.
  std::u16string ca_file;
  // When set, the body is written to this file (created or truncated)
  // instead of being kept in memory; the completion then carries no body.
  std::u16string output_path;
  // Largest body accepted (after gzip decoding); more fails the request.
  size_t max_body = kHttpMaxBody;
};

struct HttpResult {
  // Empty when the transfer succeeded with status 200. Otherwise "HTTP Error
  // %d" (a reply whose status is not 200: body is still delivered) or the
  // text of the failure: "invalid url", "Too many redirects", "offline (timed
  // out)", "hostname not found", "Proxy error: %s", "Proxy connect error %d",
  // "Proxy reply too small", "Bad proxy reply", "Proxy authentication
  // failed", "cant unzip", "reply too large", "can't open file", "unable to
  // write to file", "invalid http reply", "certificate refused: %s", "TLS
  // error: %s", "HTTP client not running", or the system's text of a socket
  // error.
  std::u16string error;
  bool has_body = false;  // true when body holds a reply (possibly empty)
  std::string body;
  int status = 0;         // HTTP status of the last reply, 0 when none came
  std::string final_url;  // the URL after redirects
};

using HttpCompletion = std::function<void(const HttpResult& result)>;
using HttpProgress = std::function<void(int value)>;  // 0..100
using HttpRequestId = uint64_t;                       // 0 is never used

class HttpClient {
 public:
  struct Options {
    // Inactivity rule: no body data within first_timeout of the start, or
    // within chunk_timeout of the last data, fails the transfer.
    std::chrono::milliseconds first_timeout{30'000};
    std::chrono::milliseconds chunk_timeout{20'000};
    // Called on the HTTP thread when results wait for deliver(), to wake the
    // network thread. May be empty.
    std::function<void()> wake;
  };

  HttpClient();
  explicit HttpClient(Options options);
  // Stops the thread; pending requests end without callbacks.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the HTTP thread. False when libcurl cannot be set up.
  bool start();
  void stop();

  // Starts fetching request.url. done is called exactly once through
  // deliver() (also for a URL that is refused at once, or when the client
  // is not running), unless cancelled.
  // owner is an opaque key for cancel_owner().
  HttpRequestId get(HttpRequest request, uint64_t owner, HttpCompletion done, HttpProgress progress = {});
  // No callback of the request runs after this returns.
  void cancel(HttpRequestId id);
  // Cancels every request of owner.
  void cancel_owner(uint64_t owner);

  // Calls back progress values and finished requests. Network thread,
  // engine lock held.
  void deliver();

  // Requests started and not yet delivered or cancelled.
  size_t active() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx
