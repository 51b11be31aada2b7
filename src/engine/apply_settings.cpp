/*
 * Turns the stored settings into range-checked values for the engine parts and delivers them.
 * derive_settings is pure: it reads the general, disk and engine blocks into one AppliedSettings,
 * using the small helpers for ports, addresses and rate caps. SettingsApplier::apply runs it with
 * the scheduler state set last and the listen address applied last, keeps the result, then calls
 * the registered hooks in stage order. The rate-limit inputs, GUI refresh period and scheduler
 * cells come from separate functions that apply does not call.
 */
#include "engine/apply_settings.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "config/settings_text.h"
#include "engine/engine_services.h"

namespace vx {

std::optional<uint32_t> parse_ipv4(std::u16string_view text) {
  uint32_t address = 0;
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != u'.') return std::nullopt;
      ++i;
    }
    uint32_t value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
      value = value * 10 + static_cast<uint32_t>(text[i] - u'0');
      // Checked per digit, so the value can never grow large enough to overflow.
      if (++digits > 3 || value > 255) return std::nullopt;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    address = (address << 8) | value;
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

uint16_t checked_port(int64_t value, uint16_t fallback) {
  return value >= 1 && value <= 65535 ? static_cast<uint16_t>(value) : fallback;
}

namespace {

// Negative counts and times from the settings read as 0.
int32_t at_least_zero(int32_t v) { return std::max<int32_t>(v, 0); }

// 0 and negatives give 0. Anything larger is capped at kMaxRateKib so that its byte rate still
// fits in 32 bits.
uint32_t rate_kib(int32_t v) {
  return v <= 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(v), kMaxRateKib);
}

// Proxy kinds offered: SOCKS4, SOCKS5, HTTP CONNECT, HTTP.
constexpr int kProxyKinds = 4;

// The proxy text is split at ':' into host and port. "host:1080" gives port 1080, while a missing
// or out-of-range port falls back to kDefaultProxyPort. An empty proxy setting gives type 0.
// Otherwise the kind index is clamped and shifted up by one, to 1 through 4.
void derive_network(const GeneralSettings& g, NetworkParams& n) {
  n.low_cpu = g.net_low_cpu ? 1 : 0;
  const Split<char16_t> parts = wsplit_at(wtrim(g.proxy), u':');
  n.proxy_host.assign(parts.head);
  n.proxy_port = parts.rest ? checked_port(leading_int(*parts.rest), kDefaultProxyPort) : kDefaultProxyPort;
  n.proxy_type = g.proxy.empty() ? 0 : static_cast<uint32_t>(clamp_index(g.proxy_type, kProxyKinds)) + 1;
}

}  // namespace

AppliedSettings derive_settings(const Settings& s, int scheduler_state,
                                const std::optional<ListenAddress>& in_use) {
  const GeneralSettings& g = s.general;
  AppliedSettings a;
  a.scheduler_state = std::clamp(scheduler_state, kSchedulerNormal, kSchedulerStopped);

  derive_network(g, a.network);

  const uint16_t port = checked_port(g.bind_port, kDefaultListenPort);
  a.listen.ip = parse_ipv4(g.net_bind_ip).value_or(0);
  a.listen.port = port;
  // With no address applied yet, the listen address always counts as changed, so the first
  // application opens a listener.
  a.listen_changed = !in_use || *in_use != a.listen;

  a.dht_port = g.dht ? port : 0;
  a.dht_rate = std::max<uint32_t>(static_cast<uint32_t>(at_least_zero(g.dht_rate)), kDhtMinRate);

  if (g.dir_completed_download_flag) a.folders.completed_download = g.dir_completed_download;
  if (g.dir_completed_torrents_flag) a.folders.completed_torrents = g.dir_completed_torrents;
  if (g.move_if_defdir) a.folders.default_save = g.dir_active_download;

  EngineParams& e = a.engine;
  e.dir_add_label = g.dir_add_label != 0;
  e.resolve_peerips = g.resolve_peerips != 0;
  e.conns_per_torrent = at_least_zero(g.conns_per_torrent);
  // Three quarters of the count, rounded down, and split so that the count is never multiplied by
  // 3 and cannot overflow. For 10: 10 / 4 * 3 = 6, plus 2 * 3 / 4 = 1, giving 7.
  e.outgoing_per_torrent = e.conns_per_torrent / 4 * 3 + e.conns_per_torrent % 4 * 3 / 4;
  e.conns_globally = at_least_zero(g.conns_globally);
  // The setting counts one slot that is not regular, so 2 through 11 become 1 through 10.
  e.upload_slots = std::clamp<int32_t>(g.ul_slots_per_torrent, 2, 11) - 1;
  const bool stopped = a.scheduler_state == kSchedulerStopped;
  // A stopped scheduler forces both active limits to 0, so nothing runs.
  e.max_active_torrent = stopped ? 0 : at_least_zero(g.max_active_torrent);
  e.max_active_downloads = stopped ? 0 : at_least_zero(g.max_active_downloads);
  e.seeds_prioritized = g.seeds_prioritized != 0;
  e.seed_ratio = at_least_zero(g.seed_ratio);
  e.seed_time = at_least_zero(g.seed_time);
  // A limit only applies when its flag is on and the value is not negative. A value of 0 stays 0
  // and stops uploads after the goal, while -1 leaves the rate unchanged.
  e.seed_limit_after_goal = g.seed_prio_limitul_flag && g.seed_prio_limitul >= 0
                                ? static_cast<int32_t>(rate_kib(g.seed_prio_limitul))
                                : -1;
  e.scrape_interval = g.enable_scrape ? kScrapeInterval : 0;
  e.upnp = g.upnp != 0;
  e.prealloc_space = g.prealloc_space != 0;
  e.extra_ulslots = g.extra_ulslots;
  e.max_halfopen = at_least_zero(g.net_max_halfopen);
  e.tracker_ip = parse_ipv4(g.tracker_ip).value_or(0);

  DiskParams& d = a.disk;
  d.sparse_files = s.disk.diskio_sparse_files;
  d.sleep_ms = at_least_zero(s.disk.diskio_sleep);
  d.write_queue_kib = std::max<int32_t>(s.disk.diskio_write_queue_size, -1);
  d.use_partfile = s.disk.diskio_use_partfile;
  d.coalesce_writes = s.disk.diskio_coalesce_writes;
  d.flush_files = s.engine.diskio_flush_files;
  d.compact_allocation = s.engine.bt_compact_allocation;

  a.ip_filter_enable = g.ipfilter_enable;
  if (g.dir_autoload_flag) a.autoload_folder = g.dir_autoload;
  return a;
}

void copy_settings_words(const NetworkParams& from, NetworkParams& into) {
  into.proxy_type = from.proxy_type;
  into.proxy_port = from.proxy_port;
  into.proxy_host = from.proxy_host;
  into.low_cpu = from.low_cpu;
}

void fill_rate_limit_inputs(const Settings& s, int scheduler_state, RateLimitInputs& in) {
  const GeneralSettings& g = s.general;
  // Both the limited and the stopped state switch the limiter to the scheduler rates.
  in.scheduler_limited = scheduler_state == kSchedulerLimited || scheduler_state == kSchedulerStopped;
  in.sched_ul_rate = rate_kib(g.sched_ul_rate);
  in.sched_dl_rate = rate_kib(g.sched_dl_rate);
  in.max_ul_rate = rate_kib(g.max_ul_rate);
  in.max_dl_rate = rate_kib(g.max_dl_rate);
  in.max_ul_rate_seed_flag = g.max_ul_rate_seed_flag;
  in.max_ul_rate_seed = rate_kib(g.max_ul_rate_seed);
  in.ul_rate_download_thres = rate_kib(g.ul_rate_download_thres);
}

uint32_t gui_refresh_period_ms(const GeneralSettings& g) {
  // For example, index 3 gives 2000 ms.
  static constexpr std::array<uint32_t, 6> periods{500, 1000, 1500, 2000, 5000, 10000};
  return periods[clamp_index(g.update_gui_every, periods.size())];
}

int scheduler_cell(const GeneralSettings& g, int day_from_monday, int hour) {
  // The table has 24 cells per day. Tuesday (day 1) at 13:00 reads cell 37. A cell holding an
  // unknown state reads as normal.
  const size_t day = clamp_index(day_from_monday, 7);
  const size_t h = clamp_index(hour, 24);
  const uint8_t cell = g.sched_table[day * 24 + h];
  return cell <= kSchedulerStopped ? cell : kSchedulerNormal;
}

int scheduler_state_at(const GeneralSettings& g, int weekday_from_sunday, int hour) {
  if (!g.sched_enable) return kSchedulerNormal;
  const int weekday = static_cast<int>(clamp_index(weekday_from_sunday, 7));
  // Sunday-based weekdays are shifted to Monday-based ones: Sunday 0 becomes 6, and Monday 1
  // becomes 0.
  return scheduler_cell(g, (weekday + 6) % 7, hour);
}

int SettingsApplier::add_hook(ApplyStage stage, SettingsHook hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Ids start at 1 and are not reset by reset(), so an old id never removes a newer hook.
  const int id = next_id_++;
  hooks_.push_back({id, stage, std::move(hook)});
  return id;
}

void SettingsApplier::remove_hook(int id) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::erase_if(hooks_, [id](const Hook& h) { return h.id == id; });
}

void SettingsApplier::set_scheduler_state(int s) {
  scheduler_state_ = std::clamp(s, kSchedulerNormal, kSchedulerStopped);
}

void SettingsApplier::apply(const Settings& s) {
  // The result is stored before any hook runs. Each hook then receives applied_ itself, and the
  // next call's listen_changed is measured against the address applied here.
  applied_ = derive_settings(s, scheduler_state_, listen_in_use_);
  listen_in_use_ = applied_.listen;

  std::vector<Hook> hooks;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The hooks are copied under the lock and run without it. A hook can then add or remove hooks
    // without blocking on the mutex, and those changes only count from the next application.
    hooks = hooks_;
  }
  // A stable sort keeps registration order within each stage.
  std::stable_sort(hooks.begin(), hooks.end(),
                   [](const Hook& a, const Hook& b) { return a.stage < b.stage; });
  for (const Hook& h : hooks) h.fn(applied_);
}

void SettingsApplier::reset() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    hooks_.clear();
  }
  scheduler_state_ = kSchedulerNormal;
  listen_in_use_.reset();
  applied_ = AppliedSettings{};
}

void apply_settings(EngineServices& engine) {
  // Settings reach the engine only while its lock is held.
  EngineLock::Guard hold(engine.lock);
  engine.applier.apply(settings());
}

}  // namespace vx
