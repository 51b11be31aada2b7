#pragma once
// The URLs of announces and scrapes, and which protocol a tracker URL
// speaks. Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/sha1.h"

namespace vx {

struct AnnounceParams {
  Sha1Digest info_hash;
  Sha1Digest peer_id;
  uint16_t port = 0;
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint64_t left = 0;
  uint32_t key = 0;
  uint8_t event = 0;     // kEvent*
  int32_t numwant = 200;
  uint32_t ip = 0;       // host order; 0: the tracker takes the sender's
};

enum class TrackerScheme : uint8_t { http, https, udp, unsupported };
TrackerScheme tracker_scheme(std::u16string_view url);

// A URL as 8-bit text: ASCII stays, anything else goes out as UTF-8 with
// percent escapes.
std::string url_text(std::u16string_view url);

// The announce URL of an HTTP tracker.
std::string announce_url(std::u16string_view url, const AnnounceParams& p);

// The scrape URL: the last path element must begin with "announce"
// (without case), which becomes "scrape". Nothing when it does not.
std::optional<std::string> scrape_url(std::u16string_view url, const Sha1Digest& info_hash);

// "udp://host:port[/anything]". Nothing without a host or a port in 1-65535.
struct UdpEndpoint {
  std::string host;
  uint16_t port = 0;
};
std::optional<UdpEndpoint> parse_udp_url(std::u16string_view url);

}  // namespace vx
