#pragma once
// The engine's heartbeat. The network thread calls the tick on every pass
// of its loop (about ten times a second) with the engine lock held, saying
// whether a whole second has passed. The tick delivers disk completions,
// drives every torrent (choking, connection attempts, DHT lookups, tracker
// announces, statistics, completion actions), frees removed torrents, runs
// the queue when a change asked for it, and once a second the rate limits,
// every tenth second the queue and once a minute the housekeeping of peers
// and files.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/sha1.h"
#include "engine/choker.h"
#include "engine/queue.h"
#include "engine/torrent_list.h"

namespace vx {

class DiskThread;
struct EngineServices;
class NetworkThread;
class PeerConnection;
class RateLimiter;
class SocketTable;
class Torrent;
struct PeerEntry;

// Connection attempts an entry may use up, and the wait before each retry
// (seconds) by the attempts made so far.
inline constexpr uint16_t kMaxConnectAttempts = 6;
inline constexpr int64_t kRetryWait[kMaxConnectAttempts] = {60, 120, 240, 480, 480, 960};
// Contacts the user named ("Add Peer", --peer) are never given up: retried
// after these waits by the attempts made so far, the last one from then on.
inline constexpr int64_t kNamedRetryWait[] = {5, 5, 10, 20, 30};
// The wait before the next dial of an entry, its jitter included.
int64_t retry_wait(const PeerEntry& e);
// Peer entries unseen for longer than this (and unused) are forgotten.
inline constexpr int64_t kForgetPeerSeconds = 3600;
// The shortest inactivity that closes a connection.
inline constexpr int64_t kMinInactiveSeconds = 300;
// Seconds between DHT lookups of a torrent: the base plus a random spread.
inline constexpr uint32_t kDhtLookupBase = 1200;
inline constexpr uint32_t kDhtLookupSpread = 300;

// A local time as the scheduler's table needs it.
struct LocalHour {
  int weekday = 1;  // 0 = Sunday
  int hour = 0;
};
// The local weekday and hour of a time in seconds since 1970.
LocalHour local_hour_of(int64_t unix_seconds);

// Time and chance as the engine sees them; tests replace them.
struct EngineEnv {
  std::function<int64_t()> now;           // unset: now_seconds()
  std::function<LocalHour()> local_hour;  // unset: the local time of now
  std::function<uint32_t()> random;       // unset: random_u32()
};

// What the tick asks of parts that live elsewhere. An unset hook does
// nothing, or what its comment says.
struct EngineTickHooks {
  // Trackers. The running torrent's announce decision for its current tier.
  std::function<void(Torrent&)> announce;
  // A torrent not running: "stopped" on every tier that has not sent it.
  std::function<void(Torrent&)> announce_stopped;
  // Scrape the current tier when its last scrape is `interval` seconds old.
  std::function<void(Torrent&, int32_t interval)> scrape;
  // Connection candidates ran out: the tracker may be asked sooner.
  std::function<void(Torrent&)> announce_sooner;
  // Whether every tier of a removed torrent knows it stopped (unset: yes).
  std::function<bool(Torrent&)> all_stopped_sent;
  // Highest seed and leecher counts the trackers reported (unset: none).
  std::function<TrackerCounts(const Torrent&)> tracker_counts;
  // Update Tracker: announce at each tier's next visit, scrape too when not
  // running.
  std::function<void(Torrent&, bool running)> update_tracker;
  // The torrent's tracker_urls gained URLs (a duplicate's trackers merged).
  std::function<void(Torrent&)> trackers_changed;

  // DHT: accepts (true) or refuses a lookup for the torrent.
  std::function<bool(Torrent&)> dht_announce;
  std::function<void()> dht_tick;

  // UPnP: start (true) or remove (false) the port mapping; while the work
  // runs (upnp_busy), no announces are sent.
  std::function<void(bool on)> upnp_apply;
  std::function<bool()> upnp_busy;

  // The embedded tracker's housekeeping, once a minute.
  std::function<void()> tracker_housekeeping;
  // An HTTP request arrived on the listening port: the embedded tracker
  // takes the connection over (unset: it is closed).
  std::function<void(PeerConnection&)> tracker_accept;

  // The IP filter: true blocks the address.
  std::function<bool(uint32_t address)> ip_blocked;

  // Opens an outgoing connection to an entry (unset: a PeerConnection in
  // the ticker's socket table).
  std::function<PeerConnection*(Torrent&, PeerEntry&)> connect;
};

// The engine-wide state of the tick. Each engine has one (in its
// EngineServices) and works on that engine's torrents, disk and hooks.
class EngineTicker {
 public:
  explicit EngineTicker(EngineServices& engine) : engine_(engine) {}
  EngineTicker(const EngineTicker&) = delete;
  EngineTicker& operator=(const EngineTicker&) = delete;

  // Without a table no connection is opened; without a limiter no rate
  // limit is applied.
  SocketTable* table = nullptr;
  RateLimiter* limiter = nullptr;

  EngineEnv env;
  EngineTickHooks hooks;
  // Check the scheduler's table once a second (the window's timer does it
  // when there is a window).
  bool follow_scheduler = false;

  // One call of the tick.
  void tick(uint32_t elapsed_ms, bool second);

  // The queue runs at the next pass, before the torrents' turn, so that a
  // torrent it starts tries its peers in that same pass.
  void schedule_queue() { queue_countdown_ = kQueuePeriod; }
  // While shutting down only disk completions, forced writes and removed
  // torrents are looked after.
  void set_shutting_down(bool value) { shutting_down_ = value; }
  bool shutting_down() const { return shutting_down_; }

  EngineServices& engine() const { return engine_; }
  TorrentVector& torrent_list_ref();
  TorrentVector& removed_list_ref();

  int64_t now() const;
  uint32_t random() const;
  LocalHour local_hour() const;

  // The choker settings with the limiter's global upload limit and rate.
  ChokerConfig choker_config() const;
  QueueConfig queue_config() const;
  QueueActions queue_actions() const;

  // ---- the tick's steps, one by one (tests drive them directly) ----
  void torrent_tick(Torrent& t, bool second);
  // Connections that held back their requests for the disk ask now, in the
  // torrents whose backlog (and the disk thread's) has shrunk below the
  // marks. Every pass, and right after disk completions are delivered.
  void resume_held_requests();
  void resume_held_requests(Torrent& t);
  void connection_attempts(Torrent& t);
  // Entries whose plain dial was just refused (PeerEntry::retry_soon) are
  // dialled again, now encrypted, without waiting for the retry wait or the
  // next round of attempts; each such dial still counts as an attempt.
  // Every pass while one is flagged (Torrent::retry_soon).
  void prompt_retries(Torrent& t);
  void run_queue_now();
  void apply_rate_limits();
  void minute_housekeeping();
  // Compares the scheduler's cell for the local hour with the stored state;
  // on a change stores it and applies the settings. Returns the state.
  int update_scheduler_state();

  int queue_countdown() const { return queue_countdown_; }
  int minute_counter() const { return minute_counter_; }

 private:
  EngineServices& engine_;

  void free_removed();
  void dht_step(Torrent& t);
  // How many more connections the torrent may open now: half-open, per
  // torrent and global limits.
  int64_t dial_room(const Torrent& t) const;
  // One attempt: counted, stamped, given its jitter, then opened.
  void dial(Torrent& t, PeerEntry& e, int64_t now_s);

  int queue_countdown_ = 0;
  int minute_counter_ = 0;
  bool shutting_down_ = false;
  bool upnp_applied_ = false;  // no mapping is in place at first
};

// Connections whose peer's interest or snubbing changed go to the choker's
// event form; torrents renumber the queue through the engine's ticker;
// every application of the settings schedules the queue. Once per engine,
// before its threads start.
void install_engine_hooks(EngineServices& engine);
// For a bare network thread: the ticker gets its table and limiter, the
// thread's engine hook ticks it, and its engine's hooks are installed.
void install_engine_tick(NetworkThread& net, EngineTicker& ticker);

// The seconds a torrent needs (see time_left in queue.h) with its engine's
// settings.
int64_t time_left(const Torrent& t);

// Peers found by a DHT lookup for the torrent with that info hash (6 bytes
// each: IPv4 address and port, big-endian); an empty list means the lookup
// ended. A hash of no torrent listed in `engine` is ignored.
void dht_peers_found(EngineServices& engine, const Sha1Digest& info_hash, std::span<const uint8_t> compact_peers);

// Peer-rate estimate from one minute of announced bytes.
void update_peer_rate_estimate(PeerConnection& c);
// Forgets entries unseen for over an hour that nothing refers to.
void forget_old_peer_entries(Torrent& t, int64_t now);
// Closes handshaken connections idle for at least the given seconds
// (raised to kMinInactiveSeconds).
void close_inactive_connections(Torrent& t, int64_t now, int64_t interval);

}  // namespace vx
