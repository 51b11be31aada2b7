// The queue: which queued torrents run, seed keys and goals, slow torrents,
// renumbering and moves, time left and the tray counts.
#include <gtest/gtest.h>

#include "engine/queue.h"
#include "engine/torrent.h"
#include "tick_fixture.h"

namespace vx {
namespace {

using test::ActionLog;
using test::make_torrent;
using test::queue_up;

// Sets only the two slot limits; every other setting keeps its default.
QueueConfig config(int downloads, int torrents) {
  QueueConfig c;
  c.max_active_downloads = downloads;
  c.max_active_torrent = torrents;
  return c;
}

// Two queued downloads in queue order 8 and 10.
struct TwoDownloads {
  TorrentVector list;
  Torrent* first;
  Torrent* second;
  TwoDownloads() {
    list.push_back(make_torrent(4, 1));
    list.push_back(make_torrent(4, 2));
    // List order opposite to queue order: the queue order decides.
    second = list[0].get();
    first = list[1].get();
    first->queue_order = 8;
    second->queue_order = 10;
    // Both queue orders are set before queueing, since the queue ranks by order and not by list
    // position.
    queue_up(*first);
    queue_up(*second);
  }
};

TEST(Queue, EarlierQueueOrderRunsFirst) {
  TwoDownloads d;
  ActionLog log;
  // One download slot: only the torrent with order 8 starts, and the other stays queued without
  // running.
  run_queue(d.list, config(1, 5), 1000, log.actions());
  EXPECT_TRUE(d.first->has_state(kStateRunning));
  EXPECT_FALSE(d.second->has_state(kStateRunning));
  EXPECT_TRUE(d.second->has_state(kStateQueued));
}

TEST(Queue, SlowDownloadGivesUpItsSlotOnlyWithTheSetting) {
  for (bool dont_count : {true, false}) {
    SCOPED_TRACE(dont_count);
    TwoDownloads d;
    ActionLog log;
    QueueConfig c = config(1, 5);
    c.dont_count_slow_dl = dont_count;
    int64_t now = 1000;
    run_queue(d.list, c, now, log.actions());
    ASSERT_TRUE(d.first->has_state(kStateRunning));
    d.first->download_rate = 999;

    // Every 10 seconds; slow starts at the first run below 1000 B/s and
    // counts once more than 120 seconds have passed.
    int64_t second_started_at = 0;
    // Runs every 10 s up to 200 s, stopping at the first start. With the setting, the first run at
    // 1010 sees 999 B/s and marks it slow; at 1130 only 120 s have passed, at 1140 it is 130 s, so
    // the slot frees and the second starts.
    for (int run = 1; run <= 20 && !second_started_at; ++run) {
      now += 10;
      run_queue(d.list, c, now, log.actions());
      if (d.second->has_state(kStateRunning)) second_started_at = now;
    }
    if (dont_count) {
      EXPECT_EQ(second_started_at, 1000 + 140);  // slow since 1010, 130 s > 120 s
      EXPECT_TRUE(d.first->has_state(kStateRunning));
      // The slow torrent is not stopped; it just no longer counts against the slot.
      EXPECT_TRUE(log.stopped.empty());
    } else {
      // Without the setting, slowness never frees the slot within the 200 s.
      EXPECT_EQ(second_started_at, 0);
    }
  }
}

TEST(Queue, DownloadThatSpeedsUpTakesItsSlotBack) {
  TwoDownloads d;
  ActionLog log;
  QueueConfig c = config(1, 5);
  c.dont_count_slow_dl = true;
  run_queue(d.list, c, 1000, log.actions());
  d.first->download_rate = 10;
  // Slow from 1010; by 1200, 190 s have passed, so the second download gets the slot.
  run_queue(d.list, c, 1010, log.actions());
  run_queue(d.list, c, 1200, log.actions());
  ASSERT_TRUE(d.second->has_state(kStateRunning));
  d.second->download_rate = 5000;

  // Back above 1000 B/s: the first counts again and the second, later in
  // the queue, is stopped but stays queued.
  d.first->download_rate = 1000;
  run_queue(d.list, c, 1210, log.actions());
  // Exactly 1000 B/s no longer counts as slow, and the slow mark is cleared to 0.
  EXPECT_EQ(d.first->slow_since, 0);
  EXPECT_TRUE(d.first->has_state(kStateRunning));
  EXPECT_FALSE(d.second->has_state(kStateRunning));
  EXPECT_TRUE(d.second->has_state(kStateQueued));
  ASSERT_EQ(log.stopped.size(), 1u);
  EXPECT_EQ(log.stopped[0], d.second);
}

TEST(Queue, SlowSeedGivesUpItsSlot) {
  TorrentVector list;
  list.push_back(make_torrent(2, 1, true));
  list.push_back(make_torrent(2, 2, true));
  for (auto& t : list) queue_up(*t);
  ActionLog log;
  // No download slots and one torrent slot, so only one seed may run; which of the two starts
  // first is found out rather than assumed.
  QueueConfig c = config(0, 1);
  c.dont_count_slow_ul = true;
  run_queue(list, c, 1000, log.actions());
  ASSERT_EQ(log.started.size(), 1u);
  Torrent* running = list[0]->has_state(kStateRunning) ? list[0].get() : list[1].get();
  Torrent* waiting = running == list[0].get() ? list[1].get() : list[0].get();
  running->upload_rate = 0;
  run_queue(list, c, 1010, log.actions());
  EXPECT_FALSE(waiting->has_state(kStateRunning));
  // Slow from 1010; at 1131, 121 s have passed, more than 120, so the waiting seed starts while
  // the slow one keeps running.
  run_queue(list, c, 1131, log.actions());
  EXPECT_TRUE(waiting->has_state(kStateRunning));
  EXPECT_TRUE(running->has_state(kStateRunning));
}

TEST(Queue, ForceStartedPausedAndCheckingTorrentsAreLeftAlone) {
  TorrentVector list;
  list.push_back(make_torrent(4, 1));  // force-started: running, not queued
  list.push_back(make_torrent(4, 2));  // queued, paused
  list.push_back(make_torrent(4, 3));  // queued, checking
  list.push_back(make_torrent(4, 4));  // queued
  list[0]->state |= kStateRunning;
  for (int i = 1; i < 4; ++i) {
    list[i]->queue_order = 8 + 2 * i;
    queue_up(*list[i]);
  }
  list[1]->state |= kStatePaused;
  list[2]->state |= kStateChecking;
  ActionLog log;
  // Three slots, but only the plain queued torrent is started: paused and checking ones are
  // skipped, and the forced one is already running outside the queue.
  run_queue(list, config(3, 3), 1000, log.actions());
  ASSERT_EQ(log.started.size(), 1u);
  EXPECT_EQ(log.started[0], list[3].get());
  EXPECT_TRUE(list[0]->has_state(kStateRunning));

  // No slots at all: the forced torrent still runs, queued ones stop.
  run_queue(list, config(0, 0), 1010, log.actions());
  EXPECT_TRUE(list[0]->has_state(kStateRunning));
  EXPECT_FALSE(list[3]->has_state(kStateRunning));
  EXPECT_TRUE(list[3]->has_state(kStateQueued));
}

TEST(Queue, SeedsTakeWhatDownloadsLeaveOfTheTorrentSlots) {
  TorrentVector list;
  list.push_back(make_torrent(4, 1));
  list.push_back(make_torrent(2, 2, true));
  list.push_back(make_torrent(2, 3, true));
  list[0]->queue_order = 8;
  for (auto& t : list) queue_up(*t);
  // The seed with the lower share ratio is more deserving.
  list[1]->downloaded = 1000;
  list[1]->uploaded = 3000;
  list[2]->downloaded = 1000;
  list[2]->uploaded = 500;
  ActionLog log;
  // The download takes one of the two torrent slots and leaves one for the seeds: ratio 0.5 beats
  // ratio 3.0.
  run_queue(list, config(1, 2), 1000, log.actions());
  EXPECT_TRUE(list[0]->has_state(kStateRunning));
  EXPECT_FALSE(list[1]->has_state(kStateRunning));
  EXPECT_TRUE(list[2]->has_state(kStateRunning));
}

TEST(Queue, SeedsBelowTheirGoalsTakeDownloadSlotsWhenPrioritized) {
  for (bool prioritized : {true, false}) {
    SCOPED_TRACE(prioritized);
    TorrentVector list;
    list.push_back(make_torrent(2, 1, true));
    list.push_back(make_torrent(2, 2, true));
    list.push_back(make_torrent(4, 3));
    list[2]->queue_order = 8;
    for (auto& t : list) {
      queue_up(*t);
      t->downloaded = 1000;  // ratio 0, below a goal of 1.0
    }
    // seed_ratio is in thousandths, so 1000 is a goal of ratio 1.0; with two download slots,
    // prioritized seeds below their goal take both and the download does not run.
    QueueConfig c = config(2, 10);
    c.seed_ratio = 1000;
    c.seeds_prioritized = prioritized;
    ActionLog log;
    run_queue(list, c, 1000, log.actions());
    EXPECT_TRUE(list[0]->has_state(kStateRunning));
    EXPECT_TRUE(list[1]->has_state(kStateRunning));
    EXPECT_EQ(list[2]->has_state(kStateRunning), !prioritized);
  }
}

TEST(Queue, SeedReachingItsGoalGetsTheLimitAfterTheGoal) {
  struct Case {
    int32_t limit_after_goal;
    bool still_queued;
    uint32_t upload_limit;
  };
  // limit_after_goal 0 stops and unqueues the seed; 50 keeps it running with an upload limit of 50
  // × 1024 = 51200; -1 keeps it running with no limit.
  for (const Case& k : {Case{0, false, 0}, Case{50, true, 51200}, Case{-1, true, 0}}) {
    SCOPED_TRACE(k.limit_after_goal);
    TorrentVector list;
    list.push_back(make_torrent(2, 1, true));
    Torrent& t = *list[0];
    queue_up(t);
    t.downloaded = 1000;
    // Ratio 0.4 is below the goal of 1.0, so the goal is pending and the seed key sits at or above
    // kSeedKeyGoalPending.
    t.uploaded = 400;
    QueueConfig c = config(0, 5);
    c.seed_ratio = 1000;
    c.limit_after_goal = k.limit_after_goal;
    ActionLog log;
    run_queue(list, c, 1000, log.actions());
    ASSERT_TRUE(t.has_state(kStateRunning));
    EXPECT_TRUE(t.flags2 & kFlag2SeedGoalPending);
    EXPECT_GE(t.seed_key, kSeedKeyGoalPending);

    t.uploaded = 1000;  // ratio 1.0: reached
    run_queue(list, c, 1010, log.actions());
    EXPECT_FALSE(t.flags2 & kFlag2SeedGoalPending);
    EXPECT_EQ(t.has_state(kStateQueued), k.still_queued);
    EXPECT_EQ(t.has_state(kStateRunning), k.still_queued);
    EXPECT_EQ(t.rate_group.upload_limit, k.upload_limit);
    if (!k.still_queued) {
      // A seed taken out of the queue also has its seed key reset to 0.
      EXPECT_EQ(t.seed_key, 0u);
    }

    // Stopped for good: later runs do not start it again.
    run_queue(list, c, 1020, log.actions());
    EXPECT_EQ(t.has_state(kStateRunning), k.still_queued);
  }
}

TEST(Queue, CompleteTorrentOutsideTheQueueHasItsGoalBitRefreshed) {
  TorrentVector list;
  list.push_back(make_torrent(2, 1, true));
  Torrent& t = *list[0];
  t.state |= kStateRunning;  // force-started
  t.downloaded = 1000;
  t.uploaded = 2000;
  QueueConfig c = config(1, 1);
  c.seed_ratio = 1500;
  ActionLog log;
  // Ratio 2.0 meets the 1.5 goal, so the pending bit is cleared; dropping to ratio 1.0 sets it
  // again, and the forced torrent is never started or stopped by the queue.
  run_queue(list, c, 1000, log.actions());
  EXPECT_FALSE(t.flags2 & kFlag2SeedGoalPending);
  t.uploaded = 1000;
  run_queue(list, c, 1010, log.actions());
  EXPECT_TRUE(t.flags2 & kFlag2SeedGoalPending);
  EXPECT_TRUE(log.started.empty());
  EXPECT_TRUE(log.stopped.empty());
}

// Reading the expected keys: 0x100000 marks a goal not reached; 0x80000 a run shorter than the
// switch time (5 min below the goal, 1 min after); the low part is 131070 minus twice the ratio in
// thousandths, capped at 65535, with the started bonus added to the ratio when stopped and 1 added
// when running; one seed with leechers adds 0x20000, plus 0x40000 when running.
TEST(Queue, SeedKeyTerms) {
  struct Case {
    const char* what;
    bool running;
    int64_t started_ago;
    uint64_t uploaded;  // downloaded is 1000
    TrackerCounts reported;
    uint32_t expected;
  };
  // Goal: ratio 2.0. Switch times 1 and 5 minutes, started bonus 100.
  const Case cases[] = {
      {"stopped, below goal", false, 0, 500, {}, 0x100000 + 131070 - 2 * (500 + 100)},
      {"running long, below goal", true, 3600, 500, {}, 0x100000 + 131070 - 1000 + 1},
      {"running recently, below goal", true, 200, 500, {}, 0x100000 + 0x80000 + 131070 - 1000 + 1},
      {"running 2 min, goal reached", true, 120, 3000, {}, 131070 - 6000 + 1},
      {"running 30 s, goal reached", true, 30, 3000, {}, 0x80000 + 131070 - 6000 + 1},
      {"huge ratio", true, 3600, 100000000, {}, 131070 - 2 * 65535 + 1},
      {"leechers, one seed, running", true, 3600, 3000, {1, 5}, 0x40000 + 0x20000 + 131070 - 6000 + 1},
      {"leechers, one seed, stopped", false, 0, 3000, {1, 5}, 0x20000 + 131070 - 2 * 3100},
      {"no leechers", true, 3600, 3000, {0, 0}, 131070 - 6000 + 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto t = make_torrent(2, 1, true);
    queue_up(*t);
    t->downloaded = 1000;
    t->uploaded = k.uploaded;
    if (k.running) t->state |= kStateRunning;
    const int64_t now = 100000;
    t->start_time = now - k.started_ago;
    // At or past the 2.0 goal the pending bit is cleared here, so the key is computed as for a
    // reached goal.
    if (k.uploaded >= 2000) t->flags2 &= uint8_t(~kFlag2SeedGoalPending);
    QueueConfig c = config(1, 1);
    c.seed_ratio = 2000;
    c.switchtime = 1;
    c.switchtime_prio = 5;
    c.started_bonus = 100;
    c.prio_no_seeds = true;
    ActionLog log;
    // The tracker counts reach compute_seed_key through the log's actions.
    log.reported = k.reported;
    EXPECT_EQ(compute_seed_key(*t, c, now, log.actions()), k.expected);
  }
}

TEST(Queue, GoalsFromTheTorrentOrTheSettings) {
  auto t = make_torrent(2, 1, true);
  QueueConfig c;
  c.seed_time = 3600;
  t->wanted_seeding_time = 60;
  t->wanted_ratio = 0;
  t->seeding_time = 100;
  // Without the own-goals flag the global 3600 s applies, and 100 s of seeding falls short.
  EXPECT_TRUE(goal_not_reached(*t, c));  // global 3600 s
  t->flags2 |= kFlag2OwnSeedGoals;
  // With the flag, the torrent's own 60 s applies and 100 s reaches it.
  EXPECT_FALSE(goal_not_reached(*t, c));  // own 60 s
  t->wanted_seeding_time = 0;
  t->wanted_ratio = 0;
  EXPECT_FALSE(goal_not_reached(*t, c));  // both 0: reached
}

TEST(Queue, RenumberGivesIncompleteTorrentsEvenNumbersAndCompleteOnesMinusOne) {
  TorrentVector list;
  list.push_back(make_torrent(4, 1));
  list.push_back(make_torrent(4, 2, true));
  list.push_back(make_torrent(4, 3));
  list.push_back(make_torrent(4, 4));
  list[0]->queue_order = 20;
  list[1]->queue_order = 4;
  list[2]->queue_order = -1;  // new: goes last
  list[3]->queue_order = 9;
  // Incomplete torrents are numbered 8, 10, 12 in order of their old numbers, 9 then 20, and the
  // new -1 last; the complete one gets -1.
  renumber_queue(list);
  EXPECT_EQ(list[3]->queue_order, 8);
  EXPECT_EQ(list[0]->queue_order, 10);
  EXPECT_EQ(list[2]->queue_order, 12);
  EXPECT_EQ(list[1]->queue_order, -1);
}

TEST(Queue, MovesPassExactlyOneNeighbour) {
  struct Case {
    int moved;
    bool up;
    std::vector<int32_t> expected;
  };
  const Case cases[] = {
      {1, true, {10, 8, 12, 14}},   // second up: swaps with the first only
      {0, true, {8, 10, 12, 14}},   // first up: nothing changes
      {2, false, {8, 10, 14, 12}},  // third down
      {3, false, {8, 10, 12, 14}},  // last down: nothing changes
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.moved);
    TorrentVector list;
    for (int i = 0; i < 4; ++i) {
      list.push_back(make_torrent(4, uint8_t(i + 1)));
      list.back()->queue_order = 8 + 2 * i;
    }
    // A move swaps queue numbers with the one neighbour in that direction; at either end nothing
    // changes.
    move_in_queue(list, *list[size_t(k.moved)], k.up);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i]->queue_order, k.expected[i]) << i;
  }
}

TEST(Queue, TimeLeft) {
  QueueConfig none;
  QueueConfig goals;
  goals.seed_time = 1000;
  goals.seed_ratio = 1500;

  struct Case {
    const char* what;
    bool complete;
    const QueueConfig* c;
    uint32_t seeding_time;
    uint64_t uploaded, downloaded;
    uint32_t up_rate, down_rate;
    int64_t expected;
  };
  const uint64_t size = 4 * test::kTestPieceLength;
  // Goals here are 1000 s and ratio 1.5. Traced: 400 s seeded leaves 600 s, and ratio 1.5 of 1000
  // at 1000 B/s takes only 1.5 s, so 600; 100000 downloaded needs 150000 up at 150 B/s, 1000 s,
  // more than the 100 s left; with nothing downloaded the ratio is measured against the total
  // size.
  const Case cases[] = {
      {"seeding without goals", true, &none, 50, 0, 0, 0, 0, 0},
      {"seeding, slow upload", true, &goals, 0, 0, 1000, 127, 0, -1},
      {"seeding, ratio met, time left", true, &goals, 400, 1500, 1000, 1000, 0, 600},
      {"seeding, ratio reached before the time", true, &goals, 400, 0, 1000, 1000, 0, 600},
      {"seeding, ratio needs longer than time", true, &goals, 900, 0, 100000, 150, 0, 1000},
      {"seeding, nothing downloaded: total size", true, &goals, 1000, 0, 0, 1024, 0,
       int64_t(size * 1500 / 1000 / 1024)},
      {"downloading, no rate", false, &none, 0, 0, 0, 0, 0, -1},
      {"downloading", false, &none, 0, 0, 0, 0, 4096, int64_t(size / 4096)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto t = make_torrent(4, 1, k.complete);
    t->seeding_time = k.seeding_time;
    t->uploaded = k.uploaded;
    t->downloaded = k.downloaded;
    t->upload_rate = k.up_rate;
    t->download_rate = k.down_rate;
    EXPECT_EQ(time_left(*t, *k.c), k.expected);
  }
}

TEST(Queue, TimeLeftOfADownloadCountsOnlyWantedMissingBytes) {
  auto t = make_torrent(4, 1);
  t->mark_had(0);
  t->unwanted_bytes = test::kTestPieceLength;
  t->download_rate = 1000;
  QueueConfig c;
  // Four pieces, one had, one unwanted: two pieces to go.
  EXPECT_EQ(time_left(*t, c), int64_t(2 * test::kTestPieceLength / 1000));
}

TEST(Queue, TorrentCounts) {
  TorrentVector list;
  list.push_back(make_torrent(2, 1));        // running download
  list.push_back(make_torrent(2, 2));        // queued download
  list.push_back(make_torrent(2, 3, true));  // running seed
  list.push_back(make_torrent(2, 4, true));  // queued seed
  list.push_back(make_torrent(2, 5, true));  // finished, stopped
  list.push_back(make_torrent(2, 6));        // stopped
  list[0]->state |= kStateRunning;
  queue_up(*list[1]);
  list[2]->state |= kStateRunning | kStateQueued;
  queue_up(*list[3]);
  // Only running torrents count as running; active ones are running or queued, so the
  // finished-and-stopped and the stopped torrents count nowhere.
  const TorrentCounts n = torrent_counts(list);
  EXPECT_EQ(n.running_incomplete, 1u);
  EXPECT_EQ(n.running_complete, 1u);
  EXPECT_EQ(n.active_incomplete, 2u);
  EXPECT_EQ(n.active_complete, 2u);
}

}  // namespace
}  // namespace vx
