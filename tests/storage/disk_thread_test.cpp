// The real disk thread: jobs from several threads, delivery on another, and
// a stop that lets no held write go unwritten. Waits are bounded.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "storage/disk_fixture.h"

namespace vx::test {
namespace {

// The real thread runs here, so the fake clock is removed and a notifier wakes deliver_until when
// completions are ready. The fixture's sleep hook still records pauses instead of sleeping, unless
// a test clears it.
class DiskThreadTest : public DiskQueueFixture {
 protected:
  void SetUp() override {
    DiskQueueFixture::SetUp();
    disk_.set_clock_hook(nullptr);  // real time for the real thread
    // The notifier runs on the disk thread. It counts and notifies under mutex_, so a waiting
    // deliver_until wakes up.
    disk_.set_completion_notifier([this] {
      std::lock_guard guard(mutex_);
      ++notified_;
      cv_.notify_all();
    });
  }

  // Delivers until `count` callbacks ran or ten seconds passed.
  size_t deliver_until(size_t count) {
    // Each round delivers and then waits at most 50 ms, so a missed notification only costs one
    // round. The final call after the loop also counts callbacks that became ready at the
    // deadline.
    size_t total = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (total < count && std::chrono::steady_clock::now() < deadline) {
      total += disk_.deliver_disk_completions();
      std::unique_lock guard(mutex_);
      cv_.wait_for(guard, std::chrono::milliseconds(50), [this] { return disk_.completions_waiting(); });
    }
    return total + disk_.deliver_disk_completions();
  }

  // Starts the thread with the real minute-long pause, writes the first two
  // blocks of `s` as one batch and returns once the thread is in the pause
  // after it.
  void pause_after_a_write_batch(TorrentStorage& s) {
    // Without the hook the thread really sleeps 60 s after a write batch. The tests below expect
    // their job back within 5 s, so the job has to end that pause.
    disk_.set_sleep_hook(nullptr);
    DiskConfig config;
    config.sleep_ms = 60'000;
    disk_.set_config(config);
    ASSERT_TRUE(disk_.start());
    queue_write(s, 0);
    queue_write(s, kBlock);
    disk_.disk_tick(true);
    ASSERT_EQ(deliver_until(2), 2u);
    // The 100 ms wait gives the thread time to enter the pause after the two callbacks are
    // delivered; it is a timing allowance, not a guarantee.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int notified_ = 0;
};

// Two producers queue interleaved blocks: 256 × 16 KiB = 4 MiB, spread over a (3 MiB) and b (1
// MiB). After both threads are joined, a forced tick releases the rest, and a and b together must
// equal the stream.
TEST_F(DiskThreadTest, WritesFromSeveralThreadsAllLandAndComeBack) {
  constexpr uint32_t blocks = 256;  // 4 MiB: crosses the 1 MiB threshold several times
  TorrentStorage& s = storage("t", {{"a", 3u << 20}, {"b", blocks * kBlock - (3u << 20)}}, 1 << 20);
  ASSERT_TRUE(disk_.start());
  std::atomic<int> callbacks{0};
  auto producer = [&](uint32_t first) {
    for (uint32_t i = first; i < blocks; i += 2) {
      // Callbacks run on the thread that delivers, which is this test thread inside deliver_until;
      // the counter is atomic all the same.
      auto j = new_disk_job(DiskJobKind::write, &s, [&](DiskJob& done) {
        EXPECT_EQ(done.result, 0);
        ++callbacks;
      }, this);
      j->offset = uint64_t(i) * kBlock;
      j->length = kBlock;
      j->buffer = make_disk_block(bytes_at(j->offset, kBlock));
      disk_.queue_disk_job(std::move(j));
    }
  };
  std::thread even(producer, 0), odd(producer, 1);
  even.join();
  odd.join();
  disk_.disk_tick(true);  // whatever is still held goes out
  EXPECT_EQ(deliver_until(blocks), blocks);
  EXPECT_EQ(callbacks.load(), int(blocks));
  EXPECT_EQ(s.pending_jobs.load(), 0);
  // stop returns true when the thread ended within the given number of milliseconds.
  ASSERT_TRUE(disk_.stop(10'000));
  std::vector<uint8_t> all = file_bytes(root_ / "t" / "a");
  std::vector<uint8_t> b = file_bytes(root_ / "t" / "b");
  all.insert(all.end(), b.begin(), b.end());
  EXPECT_TRUE(all == bytes_at(0, size_t(blocks) * kBlock));
}

// stop writes the four held blocks itself, but their callbacks wait for the caller's delivery.
TEST_F(DiskThreadTest, StopWritesHeldBlocksWithoutAnyTick) {
  TorrentStorage& s = storage("t", {{"a", 4 * kBlock}}, kBlock);
  ASSERT_TRUE(disk_.start());
  for (uint64_t at = 0; at < 4 * kBlock; at += kBlock) queue_write(s, at);
  EXPECT_EQ(disk_.held_write_count(), 4u);
  ASSERT_TRUE(disk_.stop(10'000));
  EXPECT_FALSE(disk_.running());
  EXPECT_EQ(disk_.held_write_count(), 0u);
  EXPECT_TRUE(file_bytes(root_ / "t" / "a") == bytes_at(0, 4 * kBlock));
  EXPECT_EQ(disk_.deliver_disk_completions(), 4u);
  EXPECT_EQ(s.pending_jobs.load(), 0);
  // Stopping twice is harmless, and the thread can start again.
  EXPECT_TRUE(disk_.stop(0));
  ASSERT_TRUE(disk_.start());
  disk_.queue_disk_job(job(DiskJobKind::none, &s, 0, 0));
  EXPECT_EQ(deliver_until(1), 1u);
  EXPECT_TRUE(disk_.stop(10'000));
}

// The observer holds the thread inside a job until the gate opens, so stop(20) runs out of time
// and returns false. Once the gate opens, a second stop succeeds and the job's completion is
// delivered.
TEST_F(DiskThreadTest, StopGivesUpAfterItsTimeOutWhileAJobRunsThenFinishes) {
  TorrentStorage& s = storage("t", {{"a", kBlock}}, kBlock);
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false, inside = false;
  disk_.set_work_observer([&](const DiskJob&, uint32_t) {
    std::unique_lock guard(gate_mutex);
    inside = true;
    gate_cv.notify_all();
    // The wait is bounded at ten seconds, so a failing test cannot hang the thread.
    gate_cv.wait_for(guard, std::chrono::seconds(10), [&] { return open; });
  });
  ASSERT_TRUE(disk_.start());
  disk_.queue_disk_job(job(DiskJobKind::none, &s, 0, 0));
  {
    std::unique_lock guard(gate_mutex);
    ASSERT_TRUE(gate_cv.wait_for(guard, std::chrono::seconds(10), [&] { return inside; }));
  }
  EXPECT_TRUE(disk_.busy());
  EXPECT_FALSE(disk_.stop(20)) << "the job is still running";
  {
    std::lock_guard guard(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(disk_.stop(10'000));
  EXPECT_EQ(disk_.deliver_disk_completions(), 1u);
}

// The read is queued during the minute-long pause. It must come back within 5 s, and its note
// shows offset 16384 with a zero result.
TEST_F(DiskThreadTest, ReadQueuedDuringThePauseAfterAWriteBatchEndsIt) {
  TorrentStorage& s = storage("t", {{"a", 2 * kBlock}}, kBlock);
  ASSERT_NO_FATAL_FAILURE(pause_after_a_write_batch(s));
  const auto queued = std::chrono::steady_clock::now();
  disk_.queue_disk_job(job(DiskJobKind::read, &s, kBlock, kBlock));
  ASSERT_EQ(deliver_until(1), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::seconds(5));
  EXPECT_EQ(delivered_.back(), "0@16384:0");
  EXPECT_TRUE(disk_.stop(10'000));
}

// The block marked flush_writes is written during the pause, so the file holds all three blocks
// within 5 s.
TEST_F(DiskThreadTest, APiecesLastBlockQueuedDuringThePauseAfterAWriteBatchIsWrittenAtOnce) {
  TorrentStorage& s = storage("t", {{"a", 3 * kBlock}}, kBlock);
  ASSERT_NO_FATAL_FAILURE(pause_after_a_write_batch(s));
  const auto queued = std::chrono::steady_clock::now();
  auto last = job(DiskJobKind::write, &s, 2 * kBlock, kBlock);
  last->buffer = make_disk_block(bytes_at(2 * kBlock, kBlock));
  last->flush_writes = true;
  disk_.queue_disk_job(std::move(last));
  ASSERT_EQ(deliver_until(1), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - queued, std::chrono::seconds(5));
  EXPECT_TRUE(file_bytes(root_ / "t" / "a") == bytes_at(0, 3 * kBlock));
  EXPECT_TRUE(disk_.stop(10'000));
}

// This test uses its own DiskThread with none of the fixture's hooks, so it has no completion
// notifier. It polls pending_jobs every 5 ms instead, for at most ten seconds.
TEST_F(DiskThreadTest, AWriteForcedOutByACloseReachesTheFile) {
  TorrentStorage& s = storage("t", {{"a", kBlock}}, kBlock);
  DiskThread disk;
  ASSERT_TRUE(disk.start());
  bool called = false;
  auto j = new_disk_job(DiskJobKind::write, &s, [&](DiskJob& done) { called = done.result == 0; }, this);
  j->length = kBlock;
  j->buffer = make_disk_block(bytes_at(0, kBlock));
  disk.queue_disk_job(std::move(j));
  disk.queue_close_file(&s, kCloseAllForcingWrites);  // forces the write out
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (s.pending_jobs.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    disk.deliver_disk_completions();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(called);
  EXPECT_EQ(s.pending_jobs.load(), 0);
  EXPECT_FALSE(disk.disk_overloaded());
  disk.disk_tick(false);
  EXPECT_TRUE(disk.stop(10'000));
  EXPECT_TRUE(file_bytes(root_ / "t" / "a") == bytes_at(0, kBlock));
}

}  // namespace
}  // namespace vx::test
