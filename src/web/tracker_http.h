#pragma once
// The tracker client's HTTP(S) GETs through the program's HTTP client, with
// the proxy the settings name. Network thread, engine lock held; the
// completions arrive through the HTTP client's deliver() on that thread.
#include <cstdint>
#include <functional>
#include <string>

#include "web/http_client.h"
#include "web/tracker_client.h"

namespace vx {

class HttpTrackerFetch : public TrackerHttp {
 public:
  // `proxy` is asked for every request (unset: no proxy).
  HttpTrackerFetch(HttpClient& http, std::function<HttpProxy()> proxy = {});
  // Pending requests end without completions.
  ~HttpTrackerFetch() override;
  HttpTrackerFetch(const HttpTrackerFetch&) = delete;
  HttpTrackerFetch& operator=(const HttpTrackerFetch&) = delete;

  void get(const std::string& url, Done done) override;
  // Drops every pending request without completions.
  void cancel_all();

 private:
  uint64_t owner() const { return reinterpret_cast<uintptr_t>(this); }

  HttpClient& http_;
  std::function<HttpProxy()> proxy_;
};

}  // namespace vx
