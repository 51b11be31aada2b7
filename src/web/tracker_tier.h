#pragma once
// One tier of a torrent's trackers: alternative URLs tried in turn, the
// timing of its announces and scrapes, and what the last reply said.
// Touched only on the network thread under the engine lock (or by a thread
// holding that lock). A tier is shared: the torrent lists it, and every
// request in flight keeps it alive until its completion has run.
#include <cstdint>
#include <string>
#include <vector>

namespace vx {

class Torrent;

// Events of an announce, as tiers store them.
inline constexpr uint8_t kEventNone = 0;
inline constexpr uint8_t kEventStarted = 1;
inline constexpr uint8_t kEventCompleted = 2;
inline constexpr uint8_t kEventStopped = 3;

// Scrape states.
inline constexpr uint8_t kScrapeAllowed = 0;
inline constexpr uint8_t kScrapeInFlight = 1;
inline constexpr uint8_t kScrapeUnsupported = 2;  // never scraped again

// Seconds between announces of a new tier or after an unusable reply.
inline constexpr int32_t kDefaultAnnounceInterval = 180;

struct TrackerTier {
  std::vector<std::u16string> urls;  // trimmed of spaces and tabs
  uint32_t current_url = 0;          // the URL the next request uses
  uint32_t request_url = 0;          // the URL of the request in flight or last sent
  int32_t interval = kDefaultAnnounceInterval;
  int32_t min_interval = 0;  // the tracker's "min interval", 0 when none
  uint32_t failure_rounds = 0;
  int64_t last_announce = 0;  // 0 before the first
  int64_t last_scrape = 0;
  Torrent* torrent = nullptr;  // null once the torrent no longer lists the tier
  std::u16string status;
  std::u16string warning;  // the tracker's last "warning message"
  bool failed = false;     // a reply is being handled, or the last one was bad
  uint8_t last_event = kEventStopped;
  uint8_t scrape_state = kScrapeAllowed;
  bool busy = false;  // an announce is in flight
  bool many_new_peers = false;
  uint16_t seeds = 0;
  uint16_t leechers = 0;
  uint32_t peers_reported = 0;  // other peers in the last good announce reply
};

}  // namespace vx
