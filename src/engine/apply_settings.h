#pragma once
// The one place where settings reach an engine. apply_settings() derives
// every value the engine parts use from the settings (range-checked), keeps
// them as that engine's applied state, and hands them to the parts that
// registered a hook with it, stage by stage in a fixed order.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "net/network_params.h"
#include "net/rate_limiter.h"

namespace vx {

// Scheduler cells and states.
inline constexpr int kSchedulerNormal = 0;
inline constexpr int kSchedulerLimited = 1;
inline constexpr int kSchedulerStopped = 2;

// A listening address (host order) and port.
struct ListenAddress {
  uint32_t ip = 0;  // 0 = any
  uint16_t port = 0;
  bool operator==(const ListenAddress&) const = default;
};

// Folders the completion actions and torrent adding use; empty = none.
struct EngineFolders {
  std::u16string completed_download;  // dir_completed_download when its flag is on
  std::u16string completed_torrents;  // dir_completed_torrents when its flag is on
  std::u16string default_save;        // dir_active_download when move_if_defdir is on
  bool operator==(const EngineFolders&) const = default;
};

// Copies and derived values for the engine; counts are never negative.
struct EngineParams {
  bool dir_add_label = false;
  bool resolve_peerips = false;
  int32_t conns_per_torrent = 0;
  int32_t outgoing_per_torrent = 0;  // three quarters of conns_per_torrent
  int32_t conns_globally = 0;
  int32_t upload_slots = 1;          // regular slots per torrent, 1 to 10
  int32_t max_active_torrent = 0;    // 0 while the scheduler stops everything
  int32_t max_active_downloads = 0;
  bool seeds_prioritized = false;
  int32_t seed_ratio = 0;            // thousandths, 0 = none
  int32_t seed_time = 0;             // seconds, 0 = none
  int32_t seed_limit_after_goal = -1;  // KiB/s after the goal; 0 stops; -1 = no change
  int32_t scrape_interval = 0;       // seconds, 0 = no scrapes
  bool upnp = false;
  bool prealloc_space = false;
  bool extra_ulslots = false;
  int32_t max_halfopen = 0;
  uint32_t tracker_ip = 0;           // host order, 0 = none
  bool operator==(const EngineParams&) const = default;
};

// The disk thread's block, checked: the pause is never negative and the
// write queue size is -1 (automatic) or a size in KiB.
struct DiskParams {
  bool sparse_files = false;
  int32_t sleep_ms = 500;
  int32_t write_queue_kib = -1;
  bool use_partfile = true;
  bool coalesce_writes = false;
  bool flush_files = true;
  bool compact_allocation = false;  // "bt.compact_allocation": each storage keeps a copy
  bool operator==(const DiskParams&) const = default;
};

inline constexpr uint32_t kDefaultProxyPort = 8000;
inline constexpr uint16_t kDefaultListenPort = 32459;
inline constexpr uint32_t kDhtMinRate = 1024;
inline constexpr int32_t kScrapeInterval = 1800;
// Largest rate limit in KiB/s; its byte rate still fits 32 bits.
inline constexpr uint32_t kMaxRateKib = 0x3FFFFF;

// Everything one application of the settings hands out.
struct AppliedSettings {
  // The proxy words and the low-CPU flag; the limiter's own words keep
  // their defaults here (copy_settings_words moves only ours).
  NetworkParams network;
  ListenAddress listen;
  bool listen_changed = false;  // differs from the address last applied (or first time)
  uint16_t dht_port = 0;        // 0 = DHT stopped
  uint32_t dht_rate = kDhtMinRate;  // bytes per second
  EngineFolders folders;
  EngineParams engine;
  DiskParams disk;
  bool ip_filter_enable = false;
  std::u16string autoload_folder;  // dir_autoload when its flag is on, else empty
  int scheduler_state = kSchedulerNormal;
  bool operator==(const AppliedSettings&) const = default;
};

// --- Derived values (pure) ----------------------------------------------------

// Dotted IPv4 text to a host-order address; nothing for anything else.
std::optional<uint32_t> parse_ipv4(std::u16string_view text);

// A port from a setting: 1 to 65535 as it is, anything else `fallback`.
uint16_t checked_port(int64_t value, uint16_t fallback);

// All derived values for the given scheduler state. `in_use` is the address
// last applied (nothing before the first application).
AppliedSettings derive_settings(const Settings& s, int scheduler_state,
                                const std::optional<ListenAddress>& in_use);

// Copies the words the settings own (proxy kind, port and host, low CPU)
// into live network parameters, leaving the limiter's words alone.
void copy_settings_words(const NetworkParams& from, NetworkParams& into);

// The limiter's setting inputs (KiB/s, negative read as 0, capped at
// kMaxRateKib). The fields that are not settings stay as they are.
void fill_rate_limit_inputs(const Settings& s, int scheduler_state, RateLimitInputs& in);

// Main window refresh period in ms: update_gui_every indexes 500, 1000,
// 1500, 2000, 5000, 10000 (clamped).
uint32_t gui_refresh_period_ms(const GeneralSettings& g);

// The sched_table cell of an hour of the week (day 0 = Monday, hour 0-23,
// both clamped); a cell above 2 reads as 0 (normal).
int scheduler_cell(const GeneralSettings& g, int day_from_monday, int hour);
// The scheduler's state at a local time (weekday 0 = Sunday): the cell
// when sched_enable is on, else normal.
int scheduler_state_at(const GeneralSettings& g, int weekday_from_sunday, int hour);

// --- Applying -----------------------------------------------------------------

// Stages in the order hooks run.
enum class ApplyStage {
  network,    // proxy and low-CPU words (network parameters)
  dht,        // DHT port and budget
  engine,     // folders, copies and the disk thread's block
  listen,     // (re)open the listener when listen_changed or none exists
  queue,      // ask the queue to re-evaluate at the next tick
  upnp,       // start or remove the port mapping when `upnp` changed
  ip_filter,  // load or clear the IP filter
  desktop,    // the auto-load folder watch
  window,     // refresh the main window
};
inline constexpr int kApplyStages = 9;

using SettingsHook = std::function<void(const AppliedSettings&)>;

struct EngineServices;

// One engine's applied state: what the last application derived, the
// scheduler state the next one uses, and the hooks its parts registered.
// Used under the engine's lock; registering is also safe from any thread.
class SettingsApplier {
 public:
  // Registers a hook for a stage; hooks of one stage run in registration
  // order. Returns an id for remove_hook (never 0).
  int add_hook(ApplyStage stage, SettingsHook hook);
  void remove_hook(int id);

  // The scheduler state the next application uses (the main window stores
  // it when the hour's cell changes).
  void set_scheduler_state(int state);
  int scheduler_state() const { return scheduler_state_; }

  // Derives from `s`, keeps the result as the applied state and runs every
  // hook (hooks added or removed meanwhile count from the next application).
  void apply(const Settings& s);

  // The state of the last application (defaults before the first).
  const AppliedSettings& applied() const { return applied_; }

  // Forgets the applied state and every hook.
  void reset();

 private:
  struct Hook {
    int id;
    ApplyStage stage;
    SettingsHook fn;
  };
  std::mutex mutex_;  // guards hooks_ and next_id_ against registration from any thread
  std::vector<Hook> hooks_;
  int next_id_ = 1;
  int scheduler_state_ = kSchedulerNormal;
  std::optional<ListenAddress> listen_in_use_;
  AppliedSettings applied_;
};

// Under the engine's lock: applies settings() to the engine.
void apply_settings(EngineServices& engine);

}  // namespace vx
