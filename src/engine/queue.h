#pragma once
// The queue: which of the torrents started normally may run. Downloads take
// slots in queue order, seeds by a key that favours those below their
// seeding goal, recently started ones and poorly seeded swarms. Torrents
// that stay slow may give up their slot without stopping. Force-started
// torrents are outside the queue. Everything here runs under the engine lock.
#include <cstdint>
#include <functional>

#include "engine/torrent_list.h"

namespace vx {

class Torrent;
struct EngineParams;
struct EngineServices;
struct EngineSettings;

// Below this rate (bytes per second) a running torrent may count as slow.
inline constexpr uint32_t kSlowRate = 1000;
// Slow for longer than this (seconds) and it no longer takes a slot.
inline constexpr int64_t kSlowSeconds = 120;
// Once-a-second steps between two queue runs.
inline constexpr int kQueuePeriod = 10;

// Seed key parts.
inline constexpr uint32_t kSeedKeyGoalPending = 0x100000;
inline constexpr uint32_t kSeedKeyRecentStart = 0x80000;
inline constexpr uint32_t kSeedKeyFewSeeds = 0x40000;
inline constexpr uint32_t kSeedKeyHasLeechers = 0x20000;

// The settings the queue reads.
struct QueueConfig {
  int32_t max_active_downloads = 0;  // 0 while the scheduler stops everything
  int32_t max_active_torrent = 0;
  bool seeds_prioritized = false;
  uint32_t seed_time = 0;   // global goals: seconds
  uint32_t seed_ratio = 0;  // thousandths
  int32_t limit_after_goal = -1;  // KiB/s once the goal is reached; 0 stops; -1 no change
  bool dont_count_slow_dl = false;
  bool dont_count_slow_ul = false;
  bool prio_no_seeds = false;
  int32_t switchtime = 60;        // minutes
  int32_t switchtime_prio = 300;  // minutes, while the goal is not reached
  int32_t started_bonus = 0;      // added to a stopped seed's ratio
};

QueueConfig make_queue_config(const EngineParams& applied, const EngineSettings& engine);
// From the applied settings and settings().engine.
QueueConfig current_queue_config(const EngineServices& engine);

// The highest seed and leecher counts a torrent's trackers reported.
struct TrackerCounts {
  uint32_t seeds = 0;
  uint32_t leechers = 0;
};

// What the queue does to torrents. Unset members fall back to the torrent
// hooks (run, stop) and to no tracker counts.
struct QueueActions {
  std::function<void(Torrent&)> start;
  std::function<void(Torrent&)> stop;
  std::function<TrackerCounts(const Torrent&)> tracker_counts;
};

// Seeding goals: the torrent's own when it has them, else the global ones.
uint32_t seed_time_goal(const Torrent& t, const QueueConfig& c);
uint32_t seed_ratio_goal(const Torrent& t, const QueueConfig& c);
bool goal_not_reached(const Torrent& t, const QueueConfig& c);

// Slow detection with the torrent's slow-since time: a rate below kSlowRate
// starts the clock, one at or above it stops it; slow once the clock ran
// for more than kSlowSeconds.
bool is_slow(Torrent& t, uint32_t rate, int64_t now);

// The key of a queued seed (higher is more deserving). Refreshes the goal
// bit; a seed that just reached its goal gets its upload limit, or is
// stopped (and leaves the queue, key 0) when that limit is 0.
uint32_t compute_seed_key(Torrent& t, const QueueConfig& c, int64_t now, const QueueActions& a);

// One queue run over `list`.
void run_queue(const TorrentVector& list, const QueueConfig& c, int64_t now, const QueueActions& a);

// Torrents lacking wanted pieces get 8, 10, 12, ... in their current queue
// order (compared as unsigned numbers, so -1 is last); complete ones -1.
void renumber_queue(const TorrentVector& list);
// Moves a torrent one place up or down and renumbers.
void move_in_queue(const TorrentVector& list, Torrent& t, bool up);


// Seconds until the torrent finishes downloading, or (when complete) until
// it reaches its seeding goals; -1 when it cannot be told.
int64_t time_left(const Torrent& t, const QueueConfig& c);

// For the tray tooltip.
struct TorrentCounts {
  uint32_t running_incomplete = 0;
  uint32_t running_complete = 0;
  uint32_t active_incomplete = 0;  // running or queued
  uint32_t active_complete = 0;
};
TorrentCounts torrent_counts(const TorrentVector& list);

}  // namespace vx
