/*
 * Drives one engine on each pass of its network thread, under the engine lock. EngineTicker::tick
 * delivers disk completions, frees removed torrents once their disk jobs are done, runs the queue
 * when asked, and then ticks every torrent. On whole seconds it also applies UPnP, scheduler and
 * rate-limit changes, and every sixty seconds it does peer housekeeping. Dialling is paced by
 * per-entry attempt counts, retry waits and the room left under the limits. Time and chance come
 * from EngineEnv when tests set them.
 */
#include "engine/engine_tick.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include "base/random.h"
#include "config/settings.h"
#include "engine/add_peer.h"
#include "engine/apply_settings.h"
#include "engine/block_transfer.h"
#include "engine/engine_services.h"
#include "engine/network_thread.h"
#include "engine/magnet_torrent.h"
#include "engine/peer_connection.h"
#include "engine/torrent.h"
#include "net/net_clock.h"
#include "net/peer_counters.h"
#include "net/rate_limiter.h"
#include "platform/clock.h"
#include "storage/disk_thread.h"

namespace vx {

namespace {

// The connections that completed their handshake, copied: work on one may
// close it, which reorders the torrent's list.
std::vector<PeerConnection*> handshaken(const Torrent& t) {
  std::vector<PeerConnection*> out;
  out.reserve(t.connections.size());
  for (PeerConnection* c : t.connections)
    if (c->handshake_completed) out.push_back(c);
  return out;
}

// An entry the torrent may dial at all, its retry wait aside.
bool may_dial(const PeerEntry& e, bool complete) {
  // Skips entries that already have a connection or are banned, and entries that used up their
  // attempts unless the user named them; a torrent with all it wants also skips known seeds.
  if (e.connection || e.banned || (e.attempts >= kMaxConnectAttempts && !e.user_named)) return false;
  if (e.port == kUnknownPeerPort || e.port == 0) return false;
  if (e.address == 0 && !e.host_name) return false;
  return !(complete && e.is_seed);
}

}  // namespace

// Named entries step through kNamedRetryWait, stay on its last value and add jitter modulo 4: 3
// attempts with jitter 7 give 20 + 3 = 23. Other entries add the whole jitter: 2 attempts with
// jitter 7 give 240 + 7 = 247.
int64_t retry_wait(const PeerEntry& e) {
  if (e.user_named) {
    constexpr size_t n = std::size(kNamedRetryWait);
    return kNamedRetryWait[std::min<size_t>(e.attempts, n - 1)] + e.retry_jitter % 4;
  }
  return kRetryWait[std::min<size_t>(e.attempts, kMaxConnectAttempts - 1)] + e.retry_jitter;
}

namespace {

void advance_tier(Torrent& t) {
  const size_t tiers = t.tracker_tiers.size();
  // Rotates through the tiers: with 3 tiers, tier 2 goes to 0; with no tiers the index is set to
  // 0.
  t.current_tier = tiers ? uint32_t((t.current_tier + 1) % tiers) : 0;
}

}  // namespace

// ---------------------------------------------------------------- time

LocalHour local_hour_of(int64_t unix_seconds) {
  // "Wed Jun 30 21:49:08 1993"
  static constexpr const char* kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Reads the ctime text: its first three characters name the weekday and characters 11 and 12
  // hold the hour, so the example above gives weekday 3 and hour 21.
  const std::string text = os::local_ctime(unix_seconds);
  LocalHour out;
  // Text too short to hold the hour keeps the defaults, Monday at hour 0.
  if (text.size() < 13) return out;
  for (int d = 0; d < 7; ++d)
    if (text.compare(0, 3, kDays[d]) == 0) out.weekday = d;
  const char h1 = text[11], h2 = text[12];
  if (h1 >= '0' && h1 <= '9' && h2 >= '0' && h2 <= '9') out.hour = (h1 - '0') * 10 + (h2 - '0');
  return out;
}

// ---------------------------------------------------------------- ticker

TorrentVector& EngineTicker::torrent_list_ref() { return engine_.torrents; }
TorrentVector& EngineTicker::removed_list_ref() { return engine_.removed; }

// Each falls back when its EngineEnv function is unset; local_hour is derived from now(), so a
// test clock also drives the scheduler.
int64_t EngineTicker::now() const { return env.now ? env.now() : now_seconds(); }
uint32_t EngineTicker::random() const { return env.random ? env.random() : random_u32(); }
LocalHour EngineTicker::local_hour() const { return env.local_hour ? env.local_hour() : local_hour_of(now()); }

ChokerConfig EngineTicker::choker_config() const {
  ChokerConfig c = current_choker_config(engine_);
  if (limiter) {
    c.global_upload_limit = limiter->params.upload_limit;
    c.global_upload_rate = limiter->upload_rate();
  }
  return c;
}

QueueConfig EngineTicker::queue_config() const { return current_queue_config(engine_); }

QueueActions EngineTicker::queue_actions() const {
  QueueActions a;
  a.tracker_counts = hooks.tracker_counts;
  return a;
}

void EngineTicker::tick(uint32_t elapsed_ms, bool second) {
  (void)elapsed_ms;
  // Completions are delivered first, even while shutting down, so this pass works with finished
  // disk jobs.
  DiskThread& disk = engine_.disk_thread();
  disk.deliver_disk_completions();

  if (second) {
    disk.disk_tick(shutting_down_);
    free_removed();
  }
  // During shutdown nothing past this point runs.
  if (shutting_down_) return;
  // Asked for since the last pass (an add, the end of a check, a start).
  if (queue_countdown_ >= kQueuePeriod) run_queue_now();

  // By index: a torrent tick never adds or removes torrents, but stay
  // within bounds whatever a hook does.
  TorrentVector& list = torrent_list_ref();
  // Torrent ticks run on every pass; inside torrent_tick only the per-second steps check `second`.
  for (size_t i = 0; i < list.size(); ++i) torrent_tick(*list[i], second);

  if (!second) return;
  const bool upnp = engine_.applied().engine.upnp;
  // The hook is called only when the applied setting differs from the last value passed; that
  // value starts false, so the first tick with UPnP on starts the mapping.
  if (upnp_applied_ != upnp) {
    upnp_applied_ = upnp;
    if (hooks.upnp_apply) hooks.upnp_apply(upnp);
  }
  if (hooks.dht_tick) hooks.dht_tick();
  if (follow_scheduler) update_scheduler_state();
  // Counts whole seconds toward kQueuePeriod; schedule_queue sets the count straight to
  // kQueuePeriod so that the next pass runs the queue.
  if (++queue_countdown_ >= kQueuePeriod) run_queue_now();
  apply_rate_limits();
  if (++minute_counter_ >= 60) {
    minute_counter_ = 0;
    minute_housekeeping();
  }
}

void EngineTicker::free_removed() {
  TorrentVector& removed_list = removed_list_ref();
  // Swap-and-pop: i is not advanced after a removal, so the entry moved into slot i is checked as
  // well; list order is not kept.
  for (size_t i = 0; i < removed_list.size();) {
    Torrent& t = *removed_list[i];
    const bool told = hooks.all_stopped_sent ? hooks.all_stopped_sent(t) : true;
    // Disk completions still call back into the torrent.
    if (!told || t.storage->pending_jobs.load() != 0) {
      ++i;
      continue;
    }
    // The rate group leaves the limiter before the entry is dropped from the list.
    if (limiter) limiter->remove_group(&t.rate_group);
    removed_list[i] = std::move(removed_list.back());
    removed_list.pop_back();
  }
}

void EngineTicker::resume_held_requests(Torrent& t) {
  // The disk caught up: connections that held back their requests ask now,
  // not at their next block (none is coming) or their next second.
  if (!t.requests_held_back || t.bytes_writing >= kMaxBytesWriting || disk_writes_behind(engine_)) return;
  t.requests_held_back = false;
  for (PeerConnection* c : handshaken(t))
    if (c->torrent == &t && c->may_request_more()) c->fill_requests();
}

void EngineTicker::resume_held_requests() {
  // By index: asking may close a connection, never a torrent.
  TorrentVector& list = torrent_list_ref();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i]->has_state(kStateRunning)) resume_held_requests(*list[i]);
}

void EngineTicker::torrent_tick(Torrent& t, bool second) {
  if (!t.has_state(kStateRunning)) {
    if (!second) return;
    if (hooks.announce_stopped) hooks.announce_stopped(t);
    if (t.has_state(kStateQueued) || settings().engine.bt_scrape_stopped) {
      const int32_t interval = engine_.applied().engine.scrape_interval;
      // A scrape interval of zero or less turns scraping off, but the tier still rotates.
      if (interval > 0 && hooks.scrape) hooks.scrape(t, interval);
      advance_tier(t);
    }
    t.download_rate = 0;
    t.upload_rate = 0;
    return;
  }

  if (second) {
    // A paused torrent skips metadata, choking, dialling and DHT, but it still announces and
    // counts its running and seeding time.
    if (!t.has_state(kStatePaused)) {
      metadata_second(t);
      choker_second(t, peer_views(t), choker_config(), [this] { return random(); });
      connection_attempts(t);
      dht_step(t);
    }
    // While UPnP work runs the announce is skipped, but the tier still advances.
    const bool upnp_busy = hooks.upnp_busy && hooks.upnp_busy();
    if (!upnp_busy && hooks.announce) hooks.announce(t);
    advance_tier(t);
    ++t.running_time;
    if (t.has_all_wanted()) {
      ++t.seeding_time;
      // Completion actions are tried each second of seeding for as long as kFlag2CompletionDone is
      // not set.
      if (!(t.flags2 & kFlag2CompletionDone)) {
        const AppliedSettings& applied = engine_.applied();
        t.run_completion_actions(applied.folders, applied.engine.dir_add_label);
      }
    }
  }

  // Started since the last attempts: the peers are tried at this pass, not
  // at the next whole second.
  if (!second && t.attempts_round < t.start_time && !t.has_state(kStatePaused)) connection_attempts(t);
  // A plain dial refused since the last pass: its encrypted retry goes now.
  if (t.retry_soon && !t.has_state(kStatePaused)) prompt_retries(t);

  // The flag is consumed here, so each change makes every handshaken connection of this torrent
  // reconsider its interest once.
  if (t.requestable_changed) {
    t.requestable_changed = false;
    for (PeerConnection* c : handshaken(t))
      if (c->torrent == &t) c->update_interest();
  }
  resume_held_requests(t);

  // The read-ahead is weighed again at every pass: the send chain that held
  // it back may have drained since the last block was read, and nothing
  // else would ask before the peer's next second.
  for (size_t i = 0; i < t.connections.size(); ++i) {
    PeerConnection* c = t.connections[i];
    if (c->handshake_completed && !c->uploads.empty()) run_read_ahead(*c);
  }

  if (!second) return;
  for (PeerConnection* c : handshaken(t))
    if (c->torrent == &t && c->handshake_completed) c->peer_tick();
  // Rates are summed over all connections, handshaken or not, and clipped to 32 bits:
  // 3,000,000,000 and 2,000,000,000 bytes per second record 4,294,967,295.
  uint64_t down = 0, up = 0;
  for (PeerConnection* c : t.connections) {
    down += c->rate.download_average;
    up += c->rate.upload_average;
  }
  t.download_rate = uint32_t(std::min<uint64_t>(down, UINT32_MAX));
  t.upload_rate = uint32_t(std::min<uint64_t>(up, UINT32_MAX));
}

int64_t EngineTicker::dial_room(const Torrent& t) const {
  const EngineParams& p = engine_.applied().engine;
  // Takes the smallest of three headrooms, which can be zero or negative; callers treat that as no
  // room. Example: 8 half-open allowed with 5 open gives 3, 50 per torrent with 48 connected gives
  // 2, and 200 globally with 100 open gives 100, so the result is 2.
  int64_t n = int64_t(p.max_halfopen) - engine_.counters.half_open.load();
  n = std::min<int64_t>(n, int64_t(p.outgoing_per_torrent) - int64_t(t.connections.size()));
  return std::min<int64_t>(n, int64_t(p.conns_globally) - engine_.counters.connections.load());
}

void EngineTicker::dial(Torrent& t, PeerEntry& e, int64_t now_s) {
  // The count stops at UINT16_MAX instead of wrapping back to 0, which would bring back the
  // shortest wait.
  if (e.attempts < UINT16_MAX) ++e.attempts;
  e.last_attempt = now_s;
  // The jitter is 0 to 31 seconds: retry_wait adds all of it for ordinary entries and only the
  // remainder modulo 4 for named ones.
  e.retry_jitter = uint8_t(random() % 32);
  e.retry_soon = false;
  // The hook takes precedence over the table. With neither set, the attempt is still counted and
  // stamped.
  if (hooks.connect)
    hooks.connect(t, e);
  else if (table)
    open_peer_connection(*table, t, e);
}

void EngineTicker::connection_attempts(Torrent& t) {
  const uint32_t r = random();
  const int64_t now_s = now();
  // The stamp is set before any early return, so torrent_tick sees this round as done once the
  // torrent has started.
  t.attempts_round = now_s;
  // A torrent that just started tries its known peers at once, whatever the
  // draw; later, half of the seconds only, a random few at a time.
  const bool just_started = now_s - t.start_time <= 1;
  // The low byte of one draw decides whether the round runs (128 to 255 skip it), and the next
  // bits size it. Example: r = 0x0A40 has low byte 64, so the round runs, and (r / 256) % 16
  // allows at most 10 dials.
  if (!just_started && (r & 0xFF) >= 128) return;
  const int64_t n = std::min<int64_t>(dial_room(t), just_started ? 15 : (r / 256) % 16);
  if (n <= 0) return;

  const bool complete = t.has_all_wanted();
  std::vector<PeerEntry*> candidates;
  for (auto& owned : t.peer_entries) {
    PeerEntry& e = *owned;
    if (!may_dial(e, complete)) continue;
    // A prompt retry its pass had no room for goes without the wait too.
    if (!e.retry_soon && now_s - e.last_attempt < retry_wait(e)) continue;
    candidates.push_back(&e);
  }

  int64_t left = n;
  while (left > 0 && !candidates.empty()) {
    // Picks at random without replacement: the last candidate fills the slot that was taken.
    const size_t pick = random() % candidates.size();
    PeerEntry& e = *candidates[pick];
    candidates[pick] = candidates.back();
    candidates.pop_back();
    --left;
    // A blocked address uses up one dial of the round without being dialled.
    if (e.address != 0 && hooks.ip_blocked && hooks.ip_blocked(e.address)) continue;
    dial(t, e, now_s);
  }
  // The tracker is nudged only when the candidates ran out with two or more dials unused.
  if (candidates.empty() && left >= 2 && hooks.announce_sooner) hooks.announce_sooner(t);
}

void EngineTicker::prompt_retries(Torrent& t) {
  // The torrent's flag is cleared first; entries left flagged for lack of room are picked up by
  // connection_attempts, which skips their retry wait.
  t.retry_soon = false;
  const bool complete = t.has_all_wanted();
  const int64_t now_s = now();
  int64_t room = dial_room(t);
  // By index: a connect hook may touch the list's storage, never its length.
  for (size_t i = 0; i < t.peer_entries.size(); ++i) {
    PeerEntry& e = *t.peer_entries[i];
    if (!e.retry_soon) continue;
    // Entries that may not be dialled, or whose address is blocked, lose their flag instead of
    // waiting for room.
    const bool blocked = e.address != 0 && hooks.ip_blocked && hooks.ip_blocked(e.address);
    if (!may_dial(e, complete) || blocked) {
      e.retry_soon = false;
      continue;
    }
    // Without room now it stays flagged, for the rounds of attempts.
    if (room <= 0) continue;
    --room;
    dial(t, e, now_s);
  }
}

void EngineTicker::dht_step(Torrent& t) {
  // The countdown stays at zero until a lookup is accepted, so a torrent that is refused or not
  // allowed is checked again each second.
  if (t.dht_countdown > 0) --t.dht_countdown;
  if (t.dht_countdown > 0) return;
  if (!(t.dht_flags & kDhtAllowed) || (t.dht_flags & kDhtPrivate)) return;
  // Refused lookups are asked for again the next second.
  if (!hooks.dht_announce || !hooks.dht_announce(t)) return;
  t.dht_lookup_running = true;
  // Schedules the next lookup 1200 to 1499 seconds away.
  t.dht_countdown = kDhtLookupBase + random() % kDhtLookupSpread;
}

void EngineTicker::run_queue_now() {
  run_queue(torrent_list_ref(), queue_config(), now(), queue_actions());
  queue_countdown_ = 0;
}

void EngineTicker::apply_rate_limits() {
  if (!limiter) return;
  RateLimitInputs in;
  // If any running torrent still lacks a wanted piece, that flag is set for the whole engine; disk
  // overload is read anew each second.
  fill_rate_limit_inputs(settings(), engine_.applied().scheduler_state, in);
  for (const auto& t : torrent_list_ref())
    if (t->has_state(kStateRunning) && !t->has_all_wanted()) in.lacks_wanted_piece = true;
  in.disk_overloaded = engine_.disk_thread().disk_overloaded();
  limiter->apply_rate_limits(in);
}

void EngineTicker::minute_housekeeping() {
  if (hooks.tracker_housekeeping) hooks.tracker_housekeeping();
  TorrentVector& list = torrent_list_ref();
  // Rate estimates are taken before any idle connection is closed, so every handshaken
  // connection's minute of announced bytes is counted.
  for (const auto& t : list)
    for (PeerConnection* c : handshaken(*t)) update_peer_rate_estimate(*c);

  const AppliedSettings& applied = engine_.applied();
  const EngineSettings& es = settings().engine;
  const int64_t now_s = now();
  for (const auto& owned : list) {
    Torrent& t = *owned;
    forget_old_peer_entries(t, now_s);
    // Idle connections are closed only when the torrent knows at least as many peers as its
    // outgoing limit, and never while super seeding.
    if (es.peer_disconnect_inactive && !(t.flags2 & kFlag2SuperSeeding) &&
        int64_t(t.peer_entries.size()) >= applied.engine.outgoing_per_torrent)
      close_inactive_connections(t, now_s, es.peer_disconnect_inactive_interval);
    if (applied.disk.flush_files && t.has_state(kStateRunning) && t.storage->queue_close)
      t.storage->queue_close(-2);
  }
}

int EngineTicker::update_scheduler_state() {
  const LocalHour lh = local_hour();
  const int state = scheduler_state_at(settings().general, lh.weekday, lh.hour);
  if (state != engine_.applier.scheduler_state()) {
    engine_.applier.set_scheduler_state(state);
    apply_settings(engine_);
    schedule_queue();
  }
  return state;
}

// ---------------------------------------------------------------- wiring

void install_engine_hooks(EngineServices& engine) {
  // The hooks keep the services pointer, so they must not be called after this EngineServices is
  // gone.
  EngineServices* e = &engine;
  engine.peer_hooks.interest_changed = [e](Torrent& t, PeerConnection& c) {
    EngineTicker& k = e->ticker;
    // Rechokes with the changed connection passed in, taking chance from the ticker so that a
    // test's random function applies.
    rechoke(t, peer_views(t), &c, k.choker_config(), [&k] { return k.random(); });
  };
  engine.torrent_hooks.renumber_queue = [e] { renumber_queue(e->torrents); };
  // New limits (or the scheduler's) are looked at by the queue at once.
  engine.applier.add_hook(ApplyStage::queue, [e](const AppliedSettings&) { e->ticker.schedule_queue(); });
}

void install_engine_tick(NetworkThread& net, EngineTicker& ticker) {
  // The ticker keeps raw pointers into the network thread, which must outlive any later tick.
  ticker.table = &net.table();
  ticker.limiter = &net.limiter();
  EngineTicker* k = &ticker;
  net.hooks.engine_tick = [k](uint32_t elapsed_ms, bool second) { k->tick(elapsed_ms, second); };
  install_engine_hooks(ticker.engine());
}

int64_t time_left(const Torrent& t) { return time_left(t, current_queue_config(t.services())); }

void dht_peers_found(EngineServices& engine, const Sha1Digest& info_hash, std::span<const uint8_t> compact_peers) {
  EngineTicker& k = engine.ticker;
  // Only the first torrent with the hash is touched: an empty list clears its lookup flag;
  // otherwise the count add_compact_peers returns is added to dht_peers.
  for (const auto& owned : k.torrent_list_ref()) {
    Torrent& t = *owned;
    if (t.info_hash != info_hash) continue;
    if (compact_peers.empty()) {
      t.dht_lookup_running = false;
      return;
    }
    t.dht_peers += add_compact_peers(t, compact_peers, true, k.now());
    return;
  }
}

// ---------------------------------------------------------------- minute work

void update_peer_rate_estimate(PeerConnection& c) {
  // A minute of announced bytes becomes bytes per second. The first two samples replace the
  // estimate, and later samples weigh one third: an estimate of 300 with 6000 bytes gives a sample
  // of 100 and 100/3 + 200 ≈ 233.3.
  const float sample = float(c.announced_bytes) / 60.0f;
  if (c.estimate_count < 2)
    c.peer_rate_estimate = sample;
  else
    c.peer_rate_estimate = sample / 3.0f + 2.0f * c.peer_rate_estimate / 3.0f;
  // The count stops at 255, so it cannot wrap back below 2 and restart the averaging.
  if (c.estimate_count < 255) ++c.estimate_count;
  c.announced_bytes = 0;
}

void forget_old_peer_entries(Torrent& t, int64_t now) {
  auto& entries = t.peer_entries;
  for (size_t i = 0; i < entries.size();) {
    const PeerEntry& e = *entries[i];
    // An entry is dropped only after more than kForgetPeerSeconds unseen, with no references, no
    // connection and no user naming it. Removal is swap-and-pop, so order changes and i stays
    // where it is.
    if (now - e.last_seen > kForgetPeerSeconds && e.references == 0 && !e.connection && !e.user_named) {
      entries[i] = std::move(entries.back());
      entries.pop_back();
    } else {
      ++i;
    }
  }
}

void close_inactive_connections(Torrent& t, int64_t now, int64_t interval) {
  // The interval is raised to at least kMinInactiveSeconds, so 120 becomes 300.
  const int64_t limit = std::max(interval, kMinInactiveSeconds);
  // Works on a copy because close_peer reorders the live list; the torrent check skips connections
  // that are no longer attached to t.
  for (PeerConnection* c : handshaken(t))
    if (c->torrent == &t && now - c->last_activity >= limit) c->close_peer();
}

}  // namespace vx
