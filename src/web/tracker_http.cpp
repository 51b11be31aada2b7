/*
 * Adapts the program's HTTP client to the tracker GET service, tagging each request with this
 * object's address so cancel_all drops only its own requests.
 */
#include "web/tracker_http.h"

#include <optional>

namespace vx {

HttpTrackerFetch::HttpTrackerFetch(HttpClient& http, std::function<HttpProxy()> proxy)
    : http_(http), proxy_(std::move(proxy)) {}

HttpTrackerFetch::~HttpTrackerFetch() { cancel_all(); }

void HttpTrackerFetch::cancel_all() { http_.cancel_owner(owner()); }

void HttpTrackerFetch::get(const std::string& url, Done done) {
  HttpRequest request;
  request.url = url;
  if (proxy_) request.proxy = proxy_();
  // Announce replies are small; a tracker sending more is not one.
  request.max_body = size_t(4) << 20;
  http_.get(std::move(request), owner(), [done = std::move(done)](const HttpResult& r) {
    std::optional<std::u16string> error;
    // An empty error text from the HTTP client counts as success; the body is passed on either
    // way.
    if (!r.error.empty()) error = r.error;
    done(std::move(error), r.body);
  });
}

}  // namespace vx
