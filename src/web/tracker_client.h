#pragma once
// The tracker client: announces each torrent to its tiers of trackers
// (http://, https:// and udp:// alike), reads the replies, merges the peers
// they list into the torrent's peer entries, keeps the intervals, the
// back-off over failing URLs and the status texts, scrapes for seed and
// leecher counts, and says "stopped" when a torrent stops, is removed or
// the program exits.
//
// One per engine, owned by whoever wires the engine (src/app). Everything
// runs on the network thread under the engine lock (or on a thread holding
// that lock): the engine tick's hooks, the operations' hooks, and the
// transports' completions. The transports are given as services: an HTTP
// fetcher and a UDP tracker client; tests replace them with fakes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/sha1.h"
#include "engine/engine_tick.h"
#include "web/tracker_reply.h"
#include "web/tracker_tier.h"
#include "web/tracker_url.h"

namespace vx {

class Torrent;
class UdpTrackerClient;
struct UdpTrackerResult;

// HTTP(S) GETs for the tracker client.
class TrackerHttp {
 public:
  // error: none on a 200 reply; otherwise the text to show ("HTTP Error
  // 404", a time-out, ...), whatever body came with it.
  using Done = std::function<void(std::optional<std::u16string> error, std::string body)>;
  virtual ~TrackerHttp() = default;
  // The completion runs once, later, on the network thread under the engine
  // lock (or from inside get when the request cannot start).
  virtual void get(const std::string& url, Done done) = 0;
};

inline constexpr std::u16string_view kNoHttpText = u"HTTP trackers are not available";
inline constexpr std::u16string_view kUnsupportedUrlText = u"Unsupported tracker URL";
inline constexpr std::u16string_view kHttp404Text = u"HTTP Error 404";

// Scrapes follow a good announce at most this often (seconds).
inline constexpr int64_t kScrapeAfterAnnounce = 300;
// Interval limits applied to what trackers ask for (seconds).
inline constexpr int32_t kMinAnnounceInterval = 60;
inline constexpr int32_t kMaxAnnounceInterval = 3600;
// A reply that brings this many new entries lets the tracker be asked sooner.
inline constexpr uint32_t kManyNewPeers = 25;
// Left to download reported while every byte is in but a hash is pending.
inline constexpr uint64_t kLeftWhileChecking = 16384;

class TrackerClient {
 public:
  struct Services {
    TrackerHttp* http = nullptr;         // null: http(s) URLs fail
    UdpTrackerClient* udp = nullptr;     // null: udp URLs fail
    std::function<int64_t()> now;        // unset: now_seconds()
    std::function<uint32_t()> random;    // unset: random_u32()
    std::function<uint16_t()> port;      // the announced port (unset: 0)
    std::function<uint32_t()> tracker_ip;        // the engine's tracker_ip (unset: none)
    std::function<int32_t()> scrape_interval;    // the engine's (unset: no scrapes)
    // Whether a torrent is still alive (listed or waiting to be freed);
    // unset: always.
    std::function<bool(const Torrent*)> alive;
  };

  TrackerClient(Services services, const Sha1Digest& peer_id, uint32_t key);
  TrackerClient(const TrackerClient&) = delete;
  TrackerClient& operator=(const TrackerClient&) = delete;

  // Points the engine tick's tracker hooks at this client.
  void install(EngineTickHooks& hooks);

  // ---- what the engine tick and the operations call ----
  // The running torrent's current tier: announce when due.
  void announce_due(Torrent& t);
  // "stopped" on every idle tier that has not sent it.
  void announce_stopped(Torrent& t);
  // The current tier, when its last scrape is `interval` seconds old.
  void scrape_due(Torrent& t, int32_t interval);
  void announce_sooner(Torrent& t);
  // Sends what is owed; true once every tier is idle and knows it stopped.
  bool all_stopped_sent(Torrent& t);
  TrackerCounts tracker_counts(const Torrent& t) const;
  // Update Tracker: announce at each tier's next visit; when not running,
  // scrape at the next chance too.
  void update_tracker(Torrent& t, bool running);
  // Makes the torrent's tier records follow its tracker_urls (new tiers,
  // new URLs, the order chosen at start).
  void sync_tiers(Torrent& t);

  // ---- single steps ----
  void announce(Torrent& t, const std::shared_ptr<TrackerTier>& tier, uint8_t event);
  void scrape(Torrent& t, const std::shared_ptr<TrackerTier>& tier);
  // 3 not running, 2 complete and not yet acknowledged, 1 "started" not yet
  // acknowledged, else 0.
  static uint8_t event_due(const Torrent& t);

  const Sha1Digest& peer_id() const { return peer_id_; }
  uint32_t key() const { return key_; }

 private:
  int64_t now() const;
  uint32_t random() const;
  uint16_t port() const;
  Torrent* attached(const TrackerTier& tier) const;
  AnnounceParams params_for(const Torrent& t, uint8_t event) const;

  void http_announced(const std::shared_ptr<TrackerTier>& tier, std::optional<std::u16string> error,
                      const std::string& body);
  void udp_announced(const std::shared_ptr<TrackerTier>& tier, const UdpTrackerResult& result);
  // A reply that parsed (whatever it said).
  void handle_reply(Torrent& t, const std::shared_ptr<TrackerTier>& tier, const AnnounceReply& reply);
  void fail(TrackerTier& tier, std::u16string text);
  void promote_current_url(Torrent& t, TrackerTier& tier);
  void scraped(const std::shared_ptr<TrackerTier>& tier, std::optional<std::u16string> error,
               std::optional<ScrapeCounts> counts);

  Services services_;
  Sha1Digest peer_id_;
  uint32_t key_ = 0;
};

// The torrent's trackers in a few words for a progress line: "working with
// N peers" when a tier works, else the latest problem, "announcing" while
// the first request runs; empty without trackers.
std::u16string tracker_summary(const Torrent& t);

}  // namespace vx
