// Write-back timing, wake-ups, flushing and the overload signal, driven by
// disk_tick and run_pending without a thread and without sleeping.
#include "platform/error_codes.h"
#include "storage/disk_fixture.h"

namespace vx::test {
namespace {

// Adds nothing to the fixture; it only gives these tests their own suite name.
class DiskQueueTest : public DiskQueueFixture {};

constexpr uint32_t MiB = 1 << 20;

// The cases pin down the rule. A negative setting makes the threshold ten times the download rate,
// clamped to [1 MiB, 20 MiB]: 200,000 bytes/s gives 2,000,000, and 3,000,000 bytes/s gives
// 30,000,000, which is cut to 20 MiB. A setting of zero or more is taken as KiB, so 256 gives
// 262,144 whatever the rate.
TEST_F(DiskQueueTest, ThresholdFromRateOrSetting) {
  struct Case {
    int32_t setting_kib;
    uint32_t rate;
    uint32_t expected;
  };
  const Case cases[] = {
      {-1, 0, MiB},                   // no traffic: the floor
      {-1, 50'000, MiB},              // 500,000 is below the floor
      {-1, 200'000, 2'000'000},       // ten seconds of download
      {-1, 3'000'000, 20 * MiB},      // the ceiling
      {-1, 0xFFFFFFFFu, 20 * MiB},    // ten times the rate does not wrap
      {256, 50'000'000, 256 * 1024},  // the setting ignores the rate
      {0, 0, 0},
      {0x7FFFFFFF, 0, 0xFFFFFFFFu},   // KiB x 1024 saturates instead of wrapping
  };
  for (const Case& c : cases) {
    DiskConfig config;
    config.write_queue_size_kib = c.setting_kib;
    // Both the configuration and the rate are set before each query, because write_threshold reads
    // the rate through the hook installed in SetUp.
    disk_.set_config(config);
    rate_ = c.rate;
    EXPECT_EQ(disk_.write_threshold(), c.expected) << c.setting_kib << " " << c.rate;
  }
}

// At 50,000 bytes/s the threshold is the 1 MiB floor, 1,048,576 bytes. 63 blocks of 16 KiB make
// 1,032,192 bytes, one block short, so they stay held. The 64th brings the total to exactly 1 MiB,
// and all 64 go out as one batch.
TEST_F(DiskQueueTest, WritesHeldUntilThresholdThenAllGoOut) {
  TorrentStorage& s = storage("t", {{"data", 2 * MiB}}, MiB);
  rate_ = 50'000;  // threshold 1 MiB
  for (uint32_t i = 0; i < 63; ++i) queue_write(s, uint64_t(i) * kBlock);
  EXPECT_FALSE(disk_.run_pending()) << "63 blocks must not wake the thread";
  EXPECT_EQ(disk_.held_write_bytes(), 63u * kBlock);
  // Held writes have not touched the disk yet; the file has not even been created.
  EXPECT_FALSE(dfs::exists(root_ / "t" / "data"));
  // pending_jobs counts held jobs as well, from queuing until delivery.
  EXPECT_EQ(s.pending_jobs.load(), 63);

  queue_write(s, 63u * kBlock);
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(disk_.held_write_bytes(), 0u);
  EXPECT_EQ(disk_.last_batch_size(), 64);
  std::vector<uint8_t> on_disk = file_bytes(root_ / "t" / "data");
  // The file already has its full 2 MiB length after only its first MiB was written, so only that
  // first MiB is compared with the stream.
  ASSERT_EQ(on_disk.size(), 2u * MiB);
  on_disk.resize(MiB);
  EXPECT_TRUE(on_disk == bytes_at(0, MiB));
  // deliver_disk_completions returns the number of callbacks it ran, and pending_jobs reaches zero
  // only after delivery.
  EXPECT_EQ(disk_.deliver_disk_completions(), 64u);
  EXPECT_EQ(s.pending_jobs.load(), 0);
  // Every note ends in ":0", so every write reported a zero result.
  for (const std::string& d : delivered_) EXPECT_EQ(d.substr(d.find(':')), ":0");
}

// With no rate and the default setting, the threshold is 1 MiB, so one block stays held. Ticks one
// to five leave it held, and only the sixth tick lets it go out.
TEST_F(DiskQueueTest, SingleWriteGoesOutAtSixthTick) {
  TorrentStorage& s = storage("t", {{"data", MiB}}, MiB);
  queue_write(s, 0);
  for (int tick = 1; tick <= 5; ++tick) {
    disk_.disk_tick(false);
    EXPECT_FALSE(disk_.run_pending()) << "tick " << tick;
  }
  EXPECT_FALSE(dfs::exists(root_ / "t" / "data"));
  disk_.disk_tick(false);
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(disk_.held_write_count(), 0u);
  EXPECT_TRUE(dfs::exists(root_ / "t" / "data"));
}

// A fresh write each tick keeps the quiet countdown from running out. The batch is therefore
// forced on tick 31 by the countdown started with the first held write. 31 blocks, 507,904 bytes,
// stay under the 1 MiB threshold the whole time.
TEST_F(DiskQueueTest, SteadyTrickleGoesOutAtThirtyFirstTickAfterFirstWrite) {
  TorrentStorage& s = storage("t", {{"data", MiB}}, MiB);
  for (int tick = 1; tick <= 31; ++tick) {
    queue_write(s, uint64_t(tick - 1) * kBlock);  // one block a second keeps the quiet countdown up
    disk_.disk_tick(false);
    bool flushed = disk_.run_pending();
    EXPECT_EQ(flushed, tick == 31) << "tick " << tick;
  }
  EXPECT_EQ(disk_.deliver_disk_completions(), 31u);
  // The next write starts both countdowns afresh.
  queue_write(s, 40u * kBlock);
  // After the flush a lone write is again released at the sixth tick, just as in
  // SingleWriteGoesOutAtSixthTick.
  for (int tick = 1; tick <= 5; ++tick) disk_.disk_tick(false);
  EXPECT_FALSE(disk_.run_pending());
  disk_.disk_tick(false);
  EXPECT_TRUE(disk_.run_pending());
}

// A forced tick with nothing held queues no work, so run_pending has nothing to run. With one
// write held, the same tick sends it out at once.
TEST_F(DiskQueueTest, ForcedTickFlushesHeldWritesOnly) {
  TorrentStorage& s = storage("t", {{"data", MiB}}, MiB);
  disk_.disk_tick(true);
  EXPECT_FALSE(disk_.run_pending()) << "nothing held, nothing to wake for";
  queue_write(s, 0);
  disk_.disk_tick(true);
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(disk_.held_write_count(), 0u);
  EXPECT_EQ(disk_.deliver_disk_completions(), 1u);
}

// Only kCloseAllForcingWrites puts the held write (kind 1 in the notes) into the batch ahead of
// the close (kind 5). kCloseAll and a file index of 0 run the close alone and leave the write held
// until a forced tick.
TEST_F(DiskQueueTest, CloseOfEveryHandleForcesWritesOnlyWithMinusOne) {
  struct Case {
    int index;
    bool forces;
  };
  for (Case c : {Case{kCloseAllForcingWrites, true}, Case{kCloseAll, false}, Case{0, false}}) {
    SCOPED_TRACE(c.index);
    TorrentStorage& s = storage("t" + std::to_string(c.index + 2), {{"data", MiB}}, MiB);
    // Each case clears the record and sets up the observer again, so each expectation sees only
    // the work of its own case.
    work_.clear();
    observe();
    queue_write(s, kBlock);
    disk_.queue_close_file(&s, c.index);
    ASSERT_TRUE(disk_.run_pending());
    if (c.forces) {
      EXPECT_EQ(work_, (std::vector<std::string>{"1@16384+16384", "5@0+0"}));
    } else {
      EXPECT_EQ(work_, (std::vector<std::string>{"5@0+0"}));
      EXPECT_EQ(disk_.held_write_count(), 1u);
      disk_.disk_tick(true);
      ASSERT_TRUE(disk_.run_pending());
    }
    EXPECT_EQ(disk_.held_write_count(), 0u);
    disk_.deliver_disk_completions();
    EXPECT_EQ(s.pending_jobs.load(), 0) << "close jobs count as pending too";
  }
}

// The writes are queued at 20,000 and then at 0, yet the observer sees offset 0 first, then
// 20,000, then the move (kind 4). The held writes are thus ordered by offset and finish before the
// move that follows them in the same batch. Both the top-level file and the nested one arrive
// under the new base path.
TEST_F(DiskQueueTest, MoveRunsAfterTheHeldWritesInTheSameBatch) {
  TorrentStorage& s = storage("t", {{"a", 20'000}, {"sub/b", 20'000}}, 16384);
  observe();
  queue_write(s, 20'000, 20'000);
  queue_write(s, 0, 20'000);
  auto move = job(DiskJobKind::move, &s, 0, 0);
  move->new_base_path = os::utf8_to_utf16((root_ / "moved" / "t").string());
  disk_.queue_disk_job(std::move(move));
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(work_, (std::vector<std::string>{"1@0+20000", "1@20000+20000", "4@0+0"}));
  EXPECT_FALSE(dfs::exists(root_ / "t"));
  EXPECT_TRUE(file_bytes(root_ / "moved" / "t" / "a") == bytes_at(0, 20'000));
  EXPECT_TRUE(file_bytes(root_ / "moved" / "t" / "sub" / "b") == bytes_at(20'000, 20'000));
  disk_.deliver_disk_completions();
  // Most recently finished first.
  EXPECT_EQ(delivered_, (std::vector<std::string>{"4@0:0", "1@20000:0", "1@0:0"}));
}

// Two conditions must both hold: the writes have to arrive while busy() is true, and they have to
// reach twice the threshold. 128 blocks are 2,097,152 bytes, twice the 1 MiB floor. With a 4096
// KiB setting the mark is 8 MiB, which is 512 blocks.
TEST_F(DiskQueueTest, OverloadOnlyWhileBusyAndTwiceTheThresholdHeld) {
  struct Case {
    int32_t setting_kib;
    uint32_t blocks_queued_while_busy;
    bool overloaded;
  };
  const Case cases[] = {
      {-1, 127, false},   // 2 MiB - 16 KiB
      {-1, 128, true},    // 2 x 1 MiB
      {512, 127, false},  // 2 x max(512 KiB, 1 MiB) still applies
      {512, 128, true},
      {4096, 511, false},
      {4096, 512, true},  // 2 x 4 MiB
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.setting_kib << " " << c.blocks_queued_while_busy);
    TorrentStorage& s = storage("t" + std::to_string(n++), {{"data", 16 * MiB}}, MiB);
    DiskConfig config;
    config.write_queue_size_kib = c.setting_kib;
    disk_.set_config(config);
    // queued makes the observer add its writes only once, on the first piece of work. saw_busy
    // records what busy() reported at that moment.
    bool queued = false;
    bool saw_busy = false;
    // The writes arrive while the disk thread works on a batch.
    disk_.set_work_observer([&](const DiskJob&, uint32_t) {
      if (queued) return;
      queued = true;
      saw_busy = disk_.busy();
      for (uint32_t i = 0; i < c.blocks_queued_while_busy; ++i) queue_write(s, uint64_t(i) * kBlock);
    });
    // A job of kind none gives the thread a batch to be busy with while the writes arrive.
    disk_.queue_disk_job(job(DiskJobKind::none, &s, 0, 0));
    ASSERT_TRUE(disk_.run_pending());
    EXPECT_TRUE(saw_busy);
    EXPECT_FALSE(disk_.busy());
    EXPECT_EQ(disk_.disk_overloaded(), c.overloaded);
    // Drain and let the countdown run out before the next case.
    disk_.disk_tick(true);
    while (disk_.run_pending()) {
    }
    for (int i = 0; i < kOverloadSeconds; ++i) disk_.disk_tick(false);
    disk_.deliver_disk_completions();
    EXPECT_EQ(s.pending_jobs.load(), 0);
  }
}

// The signal is raised when the batch ends and lasts through nine ticks. It clears on the tenth,
// and after one more tick the countdown reads 0.
TEST_F(DiskQueueTest, OverloadLastsTenTicks) {
  TorrentStorage& s = storage("t", {{"data", 4 * MiB}}, MiB);
  bool queued = false;
  disk_.set_work_observer([&](const DiskJob&, uint32_t) {
    if (std::exchange(queued, true)) return;
    for (uint32_t i = 0; i < 128; ++i) queue_write(s, uint64_t(i) * kBlock);
  });
  // A none job needs no storage, so a null storage is enough to make the thread busy.
  disk_.queue_disk_job(job(DiskJobKind::none, nullptr, 0, 0));
  ASSERT_TRUE(disk_.run_pending());
  ASSERT_TRUE(disk_.disk_overloaded());
  // The held writes go out meanwhile; the signal stays for its ten seconds.
  ASSERT_TRUE(disk_.run_pending());
  for (int tick = 1; tick <= 9; ++tick) {
    disk_.disk_tick(false);
    EXPECT_TRUE(disk_.disk_overloaded()) << tick;
  }
  disk_.disk_tick(false);
  EXPECT_FALSE(disk_.disk_overloaded());
  disk_.disk_tick(false);
  EXPECT_EQ(disk_.overload_countdown(), 0);
}

// 256 blocks, 4 MiB, are four times the threshold, but none of them came in while a batch ran. So
// no overload is signalled, and all 256 go out as one batch.
TEST_F(DiskQueueTest, NoOverloadWhenIdleHoweverMuchIsQueued) {
  TorrentStorage& s = storage("t", {{"data", 8 * MiB}}, MiB);
  for (uint32_t i = 0; i < 256; ++i) queue_write(s, uint64_t(i) * kBlock);
  EXPECT_FALSE(disk_.disk_overloaded());
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(disk_.last_batch_size(), 256);
}

// After a batch that wrote, the sleep hook is called with sleep_ms minus the batch time: 500 − 120
// = 380. Reads or hashes, alone or mixed with writes, neither cause a pause nor prevent one. A
// check anywhere in the batch prevents it, as do a batch lasting at least sleep_ms and a sleep_ms
// of 0.
TEST_F(DiskQueueTest, PauseFollowsOnlyBatchesThatWrote) {
  struct Case {
    const char* name;
    uint32_t sleep_ms;
    uint32_t batch_ms;
    std::vector<DiskJobKind> kinds;
    std::vector<uint32_t> pauses;
  };
  using K = DiskJobKind;
  const Case cases[] = {
      {"writes taking 120 ms", 500, 120, {K::write, K::write, K::write}, {380}},
      {"reads", 500, 120, {K::read, K::read, K::read}, {}},
      {"hashes", 500, 120, {K::hash, K::hash, K::hash}, {}},
      {"checks", 500, 120, {K::check, K::check, K::check}, {}},
      {"writes with a read", 500, 120, {K::write, K::read, K::write}, {380}},
      {"writes with a hash", 500, 120, {K::write, K::hash, K::write}, {380}},
      {"writes with a check", 500, 120, {K::write, K::check, K::write}, {}},
      {"writes as long as the pause", 500, 500, {K::write, K::write}, {}},
      {"writes longer than the pause", 500, 600, {K::write, K::write}, {}},
      {"pause switched off", 0, 0, {K::write, K::write}, {}},
  };
  // The data is written straight through s.io beforehand, so the reads, hashes and checks in the
  // cases find real bytes.
  TorrentStorage& s = storage("t", {{"data", 3 * kBlock}}, kBlock);
  for (uint64_t at = 0; at < 3 * kBlock; at += kBlock) {
    std::vector<uint8_t> b = bytes_at(at, kBlock);
    ASSERT_EQ(s.io(IoKind::write, b.data(), at, kBlock), 0);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskConfig config;
    config.sleep_ms = c.sleep_ms;
    disk_.set_config(config);
    bool first = true;
    // The fake clock moves once, at the first piece of work, so the whole batch appears to take
    // batch_ms.
    disk_.set_work_observer([&](const DiskJob&, uint32_t) {
      if (std::exchange(first, false)) clock_.advance_ms(c.batch_ms);
    });
    // The pauses are cleared so that each case compares only its own sleep hook calls.
    pauses_.clear();
    for (size_t i = 0; i < c.kinds.size(); ++i) {
      const uint64_t at = uint64_t(i) * kBlock;
      if (c.kinds[i] == K::write)
        queue_write(s, at);
      else
        disk_.queue_disk_job(job(c.kinds[i], &s, at, kBlock));
    }
    disk_.disk_tick(true);  // held writes join the batch
    ASSERT_TRUE(disk_.run_pending());
    EXPECT_EQ(disk_.last_batch_size(), int(c.kinds.size()));
    EXPECT_EQ(pauses_, c.pauses);
  }
}

// The batch wrote, yet no pause is recorded, because a read arrived while the batch ran. That read
// then runs on the next call as a batch of one.
TEST_F(DiskQueueTest, ReadQueuedAfterTheBatchWasTakenSkipsItsPause) {
  TorrentStorage& s = storage("t", {{"data", 2 * kBlock}}, kBlock);
  bool queued = false;
  disk_.set_work_observer([&](const DiskJob&, uint32_t) {
    // An upload asks for a block while the write batch runs.
    if (!std::exchange(queued, true)) disk_.queue_disk_job(job(DiskJobKind::read, &s, 0, kBlock));
  });
  queue_write(s, 0);
  queue_write(s, kBlock);
  disk_.disk_tick(true);
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_TRUE(pauses_.empty());
  ASSERT_TRUE(disk_.run_pending());  // the read, without waiting
  EXPECT_EQ(disk_.last_batch_size(), 1);
}

// Setting flush_writes on the piece's last block pulls the three held blocks into the same batch.
// The batch has four jobs, nothing stays held, and the file holds all 64 KiB in order.
TEST_F(DiskQueueTest, LastBlockOfAPieceTakesTheHeldWritesAtOnce) {
  TorrentStorage& s = storage("t", {{"data", 4 * kBlock}}, 4 * kBlock);
  for (uint32_t i = 0; i < 3; ++i) queue_write(s, uint64_t(i) * kBlock);
  EXPECT_FALSE(disk_.run_pending());  // below the 1 MiB threshold: held
  EXPECT_EQ(disk_.held_write_count(), 3u);
  auto last = job(DiskJobKind::write, &s, 3 * kBlock, kBlock);
  last->buffer = make_disk_block(bytes_at(3 * kBlock, kBlock));
  last->flush_writes = true;
  disk_.queue_disk_job(std::move(last));
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(disk_.last_batch_size(), 4);
  EXPECT_EQ(disk_.held_write_bytes(), 0u);
  EXPECT_TRUE(file_bytes(root_ / "t" / "data") == bytes_at(0, 4 * kBlock));
}

// pending_write_bytes counts both held writes and batch writes that have not returned yet. When
// the first write is observed it reads 64 blocks, and the observer then adds 10. After k writes
// have returned it reads 64 − k + 10 blocks, so seen[1] is 73 blocks and seen[63] is 11.
TEST_F(DiskQueueTest, PendingWriteBytesCountHeldAndBatchWritesUntilEachReturns) {
  TorrentStorage& s = storage("t", {{"data", 4 * MiB}}, MiB);
  rate_ = 50'000;  // threshold 1 MiB
  for (uint32_t i = 0; i < 63; ++i) queue_write(s, uint64_t(i) * kBlock);
  EXPECT_EQ(disk_.pending_write_bytes(), 63u * kBlock);

  // Ten more arrive while the batch is written: the count holds the rest
  // of the batch plus those, and falls by one block per write done.
  std::vector<uint64_t> seen;
  disk_.set_work_observer([&](const DiskJob& job, uint32_t) {
    if (job.kind != DiskJobKind::write) return;
    seen.push_back(disk_.pending_write_bytes());
    if (seen.size() == 1)
      for (uint32_t i = 0; i < 10; ++i) queue_write(s, 2 * MiB + uint64_t(i) * kBlock);
  });
  queue_write(s, 63u * kBlock);
  EXPECT_EQ(disk_.pending_write_bytes(), 64u * kBlock);
  ASSERT_TRUE(disk_.run_pending());
  ASSERT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen[0], 64u * kBlock);
  for (size_t k = 1; k < seen.size(); ++k) EXPECT_EQ(seen[k], (64u - k + 10u) * kBlock) << k;
  // Written but not yet delivered: no longer counted.
  EXPECT_EQ(disk_.pending_write_bytes(), 10u * kBlock);
  EXPECT_EQ(disk_.held_write_bytes(), 10u * kBlock);

  // A write that fails returns too, and counts off like the others.
  auto broken = job(DiskJobKind::write, &s, 3 * MiB, kBlock);  // no bytes given
  // The write without a buffer fails with err::invalid_data, but it still takes its block off the
  // count.
  disk_.queue_disk_job(std::move(broken));
  disk_.disk_tick(true);
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(disk_.pending_write_bytes(), 0u);
  // The total is 64 + 10 + 1 = 75 callbacks. The failed write finished last, so it is delivered
  // first.
  EXPECT_EQ(disk_.deliver_disk_completions(), 75u);
  EXPECT_EQ(delivered_.front(), "1@" + std::to_string(3 * MiB) + ":" + std::to_string(err::invalid_data));
}

// The text reports the size of the latest batch and reads 0 before any batch has run.
TEST_F(DiskQueueTest, StatisticsTextShowsLatestBatchSize) {
  EXPECT_EQ(disk_.statistics_text(), "Size of disk queue: 0");
  for (int i = 0; i < 3; ++i) disk_.queue_disk_job(job(DiskJobKind::none, nullptr, 0, 0));
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(disk_.statistics_text(), "Size of disk queue: 3");
}

}  // namespace
}  // namespace vx::test
