/*
 * Decides which queued torrents run. run_queue splits queued torrents into incomplete downloads,
 * keyed by inverted queue order, and complete seeds, keyed by compute_seed_key. It sorts both
 * highest first, hands out download slots, then the remaining torrent slots. It starts or stops
 * torrents through QueueActions, else the torrent hooks, else local fallbacks. The goal-pending
 * flag and slow-since time live on each Torrent and carry over between runs; renumber_queue keeps
 * queue_order spaced for incomplete torrents.
 */
#include "engine/queue.h"

#include <algorithm>
#include <vector>

#include "config/settings.h"
#include "engine/engine_services.h"
#include "engine/torrent.h"
#include "net/net_clock.h"

namespace vx {

namespace {

// kStateChecked is not among these, so a stopped torrent keeps it.
constexpr uint8_t kStopClears =
    kStateRunning | kStateChecking | kStateStartAfterCheck | kStatePaused | kStateQueued;

// Running a torrent when no operation layer installed its own.
void fallback_run(Torrent& t) {
  // Counters and the upload and download baselines restart here, so this run's figures start now;
  // of the old state bits only kStateQueued survives.
  t.start_time = now_seconds();
  t.choke_counter = 0;
  t.optimistic_counter = 0;
  t.flags2 = uint8_t((t.flags2 & ~kFlag2EndGame) | kFlag2SeedGoalPending);
  t.state = uint8_t((t.state & kStateQueued) | kStateRunning | kStateChecked);
  t.uploaded_at_start = t.uploaded;
  t.downloaded_at_start = t.downloaded;
  // A complete torrent gets kTrackerCompletedAcked unless its mode is kTrackerStartedAcked; every
  // other case gets 0.
  t.tracker_mode = t.has_all_wanted() && t.tracker_mode != kTrackerStartedAcked ? kTrackerCompletedAcked : 0;
}

void fallback_stop(Torrent& t) {
  if (t.has_state(kStateRunning)) {
    // close_peer takes the connection out of the list.
    TorrentPeers* peers = t.has_services() ? t.peers() : nullptr;
    while (!t.connections.empty() && peers) {
      const size_t before = t.connections.size();
      peers->close_peer(*t.connections.back());
      // Stops when close_peer does not shrink the list; otherwise the loop would repeat on the
      // same connection forever.
      if (t.connections.size() == before) break;
    }
  }
  if (t.has_state(kStateRunning | kStateChecking) && t.storage->queue_close) t.storage->queue_close(-1);
  t.state &= uint8_t(~kStopClears);
}

void do_start(Torrent& t, const QueueActions& a) {
  if (a.start)
    a.start(t);
  else if (t.has_services() && t.hooks().run)
    t.hooks().run(t);
  else
    fallback_run(t);
}

void do_stop(Torrent& t, const QueueActions& a) {
  if (a.stop)
    a.stop(t);
  else if (t.has_services() && t.hooks().stop)
    t.hooks().stop(t);
  else
    fallback_stop(t);
}

struct Keyed {
  uint32_t key;
  Torrent* t;
};

void sort_by_key(std::vector<Keyed>& v) {
  // Stable, so that equal keys keep list order and runs are repeatable.
  std::stable_sort(v.begin(), v.end(), [](const Keyed& a, const Keyed& b) { return a.key > b.key; });
}

// A paused torrent still uses a slot in run_queue but is not started.
bool startable(const Torrent& t) { return !t.has_state(kStateRunning | kStateChecking | kStatePaused); }

}  // namespace

QueueConfig make_queue_config(const EngineParams& p, const EngineSettings& e) {
  QueueConfig c;
  c.max_active_downloads = p.max_active_downloads;
  c.max_active_torrent = p.max_active_torrent;
  c.seeds_prioritized = p.seeds_prioritized;
  // Negative goals become 0, which goal_not_reached treats as no goal.
  c.seed_time = uint32_t(std::max(0, p.seed_time));
  c.seed_ratio = uint32_t(std::max(0, p.seed_ratio));
  c.limit_after_goal = p.seed_limit_after_goal;
  c.dont_count_slow_dl = e.queue_dont_count_slow_dl;
  c.dont_count_slow_ul = e.queue_dont_count_slow_ul;
  c.prio_no_seeds = e.queue_prio_no_seeds;
  c.switchtime = e.queue_switchtime;
  c.switchtime_prio = e.queue_switchtime_prio;
  c.started_bonus = e.queue_started_bonus;
  return c;
}

QueueConfig current_queue_config(const EngineServices& engine) {
  return make_queue_config(engine.applied().engine, settings().engine);
}

uint32_t seed_time_goal(const Torrent& t, const QueueConfig& c) {
  return (t.flags2 & kFlag2OwnSeedGoals) ? t.wanted_seeding_time : c.seed_time;
}

uint32_t seed_ratio_goal(const Torrent& t, const QueueConfig& c) {
  return (t.flags2 & kFlag2OwnSeedGoals) ? t.wanted_ratio : c.seed_ratio;
}

// The goal is not reached while either nonzero goal is unmet; with both goals 0 it counts as
// reached.
bool goal_not_reached(const Torrent& t, const QueueConfig& c) {
  const uint32_t time_goal = seed_time_goal(t, c);
  if (time_goal != 0 && t.seeding_time < time_goal) return true;
  const uint32_t ratio_goal = seed_ratio_goal(t, c);
  return ratio_goal != 0 && t.share_ratio() < ratio_goal;
}

bool is_slow(Torrent& t, uint32_t rate, int64_t now) {
  if (rate >= kSlowRate) {
    t.slow_since = 0;
    return false;
  }
  if (t.slow_since == 0) {
    t.slow_since = now;
    return false;
  }
  // Example: a rate of 500 at now=1000 starts the clock; the torrent is slow at 1121 but not at
  // 1120.
  return now - t.slow_since > kSlowSeconds;
}

uint32_t compute_seed_key(Torrent& t, const QueueConfig& c, int64_t now, const QueueActions& a) {
  uint32_t key = 0;
  if (goal_not_reached(t, c)) {
    t.flags2 |= kFlag2SeedGoalPending;
    key += kSeedKeyGoalPending;
  } else if (t.flags2 & kFlag2SeedGoalPending) {
    t.flags2 &= uint8_t(~kFlag2SeedGoalPending);
    // With a limit of 0 the seed stops and leaves the queue; run_queue sees kStateQueued cleared
    // and skips it.
    if (c.limit_after_goal == 0) {
      do_stop(t, a);
      t.state &= uint8_t(~kStateQueued);
      return 0;
    }
    // KiB/s to bytes/s: 50 becomes 51200.
    if (c.limit_after_goal > 0) t.rate_group.upload_limit = uint32_t(c.limit_after_goal) * 1024u;
  }

  const bool running = t.has_state(kStateRunning);
  int64_t q = t.share_ratio();
  if (!running) q += c.started_bonus;

  const int64_t switch_minutes = (t.flags2 & kFlag2SeedGoalPending) ? c.switchtime_prio : c.switchtime;
  if (running && now - t.start_time < switch_minutes * 60) key += kSeedKeyRecentStart;

  // The ratio part is at most 131071, below the smallest flag 0x20000 (131072), so any flag
  // outranks any ratio difference. Example: a running seed at ratio 500 with no flags gets 131070
  // - 1000 + 1 = 130071.
  key += uint32_t(131070 - 2 * std::clamp<int64_t>(q, 0, 65535));
  if (running) key += 1;

  if (c.prio_no_seeds) {
    const TrackerCounts reported = a.tracker_counts ? a.tracker_counts(t) : TrackerCounts{};
    // A running seed still counts as poorly seeded with one reported seed; a stopped one only with
    // none.
    const uint32_t few_seeds = running ? 1 : 0;
    if (reported.leechers > 0 && reported.seeds <= few_seeds) key += kSeedKeyFewSeeds;
    if (uint64_t(reported.leechers) + t.peer_counts().connected_peers > 0) key += kSeedKeyHasLeechers;
  }
  return key;
}

void run_queue(const TorrentVector& list, const QueueConfig& c, int64_t now, const QueueActions& a) {
  int64_t downloads_left = c.max_active_downloads;
  int64_t torrents_left = c.max_active_torrent;

  std::vector<Keyed> downloads;
  std::vector<Keyed> seeds;
  for (const auto& owned : list) {
    Torrent& t = *owned;
    // A slow-since time left from an earlier run would make a restarted
    // torrent slow at once.
    if (!t.has_state(kStateRunning)) t.slow_since = 0;
    const bool complete = t.has_all_wanted();
    if (!t.has_state(kStateQueued)) {
      if (complete) {
        if (goal_not_reached(t, c))
          t.flags2 |= kFlag2SeedGoalPending;
        else
          t.flags2 &= uint8_t(~kFlag2SeedGoalPending);
      }
      continue;
    }
    if (!complete) {
      // Inverting makes a smaller queue_order the larger key, so the descending sort puts the
      // front of the queue first: 8 becomes 0xFFFFFFF7 and 10 becomes 0xFFFFFFF5.
      downloads.push_back({~uint32_t(t.queue_order), &t});
      continue;
    }
    t.seed_key = compute_seed_key(t, c, now, a);
    // Stopped for good by its goal: it left the queue.
    if (!t.has_state(kStateQueued)) continue;
    // Each such seed takes one slot away from downloads.
    if (c.seeds_prioritized && (t.flags2 & kFlag2SeedGoalPending)) --downloads_left;
    seeds.push_back({t.seed_key, &t});
  }
  sort_by_key(downloads);
  sort_by_key(seeds);

  for (const Keyed& k : downloads) {
    Torrent& t = *k.t;
    const bool running = t.has_state(kStateRunning);
    // A slow running download keeps running but uses no slot.
    if (running && c.dont_count_slow_dl && is_slow(t, t.download_rate, now)) continue;
    if (--downloads_left < 0) {
      if (running && !t.has_state(kStatePaused)) {
        do_stop(t, a);
        t.state |= kStateQueued;
      }
    } else {
      // Downloads given a slot also use torrent slots, so seeds only get what is left.
      --torrents_left;
      if (startable(t)) do_start(t, a);
    }
  }

  for (const Keyed& k : seeds) {
    Torrent& t = *k.t;
    const bool running = t.has_state(kStateRunning);
    if (running && c.dont_count_slow_ul && is_slow(t, t.upload_rate, now)) continue;
    if (--torrents_left >= 0) {
      if (startable(t)) do_start(t, a);
    } else if (running && !t.has_state(kStatePaused)) {
      do_stop(t, a);
      t.state |= kStateQueued;
    }
  }
}

void renumber_queue(const TorrentVector& list) {
  std::vector<Torrent*> order;
  order.reserve(list.size());
  for (const auto& t : list) order.push_back(t.get());
  // Comparing as unsigned puts -1 last. Example: orders 8, -1 and 11 sort to 8, 11, -1, so the two
  // incomplete torrents become 8 and 10.
  std::stable_sort(order.begin(), order.end(), [](const Torrent* a, const Torrent* b) {
    return uint32_t(a->queue_order) < uint32_t(b->queue_order);
  });
  int32_t next = 8;
  for (Torrent* t : order) {
    if (t->has_all_wanted()) {
      t->queue_order = -1;
    } else {
      t->queue_order = next;
      next += 2;
    }
  }
}

void move_in_queue(const TorrentVector& list, Torrent& t, bool up) {
  // Spacing is 2, so a shift of 3 passes exactly one neighbour: moving 10 up gives 7, which sorts
  // before 8, and renumbering gives it 8 and the old 8 becomes 10.
  t.queue_order += up ? -3 : 3;
  renumber_queue(list);
}

int64_t time_left(const Torrent& t, const QueueConfig& c) {
  if (t.has_all_wanted()) {
    const int64_t goal = seed_time_goal(t, c);
    const int64_t by_time = goal > t.seeding_time ? goal - t.seeding_time : 0;
    const uint64_t ratio = seed_ratio_goal(t, c);
    if (ratio == 0) return by_time;
    // Ratio is in thousandths: ratio 1500 with 2,000,000 bytes downloaded gives a target of
    // 3,000,000. Total size stands in when nothing was downloaded.
    const uint64_t base = t.downloaded ? t.downloaded : t.total_size();
    const uint64_t target = ratio * base / 1000;
    // Below 128 bytes/s this returns -1, even when the ratio target is already met.
    if (t.upload_rate < 128) return -1;
    if (t.uploaded >= target) return by_time;
    return std::max<int64_t>(by_time, int64_t((target - t.uploaded) / t.upload_rate));
  }
  if (t.download_rate == 0) return -1;
  // Both subtractions clamp at zero.
  const uint64_t wanted = t.total_size() - std::min(t.total_size(), t.unwanted_bytes);
  const uint64_t missing = wanted - std::min(wanted, t.bytes_had);
  return int64_t(missing / t.download_rate);
}

TorrentCounts torrent_counts(const TorrentVector& list) {
  TorrentCounts n;
  for (const auto& owned : list) {
    const Torrent& t = *owned;
    const bool complete = t.has_all_wanted();
    const bool running = t.has_state(kStateRunning);
    // Queued but not running counts as active only.
    const bool active = running || t.has_state(kStateQueued);
    if (running) ++(complete ? n.running_complete : n.running_incomplete);
    if (active) ++(complete ? n.active_complete : n.active_incomplete);
  }
  return n;
}

}  // namespace vx
