// What a batch does: its order, merged writes, each kind's work on a real
// storage, results, completion order, pending counts and cancelling.
#include <cstring>

#include "net/buffer_chain.h"
#include "platform/error_codes.h"
#include "storage/disk_fixture.h"

namespace vx::test {
namespace {

class DiskBatchTest : public DiskQueueFixture {
 protected:
  // Writes the pattern straight through the storage (set-up, not a job).
  void fill(TorrentStorage& s) {
    // One buffer spans the whole storage. total_size is narrowed to size_t and the length to
    // uint32_t, which suits the small storages made here.
    std::vector<uint8_t> all = bytes_at(0, size_t(s.total_size()));
    ASSERT_EQ(s.io(IoKind::write, all.data(), 0, uint32_t(all.size())), 0);
    s.close_file(-1);
  }
};

TEST_F(DiskBatchTest, FileWorkSortedByStorageAndOffsetThenOtherKindsInQueueOrder) {
  TorrentStorage& a = storage("a", {{"f", 4 * kBlock}}, kBlock);
  TorrentStorage& b = storage("b", {{"f", 4 * kBlock}}, kBlock);
  fill(a);
  fill(b);
  // Records work as storage letter, kind number, @offset+length. a's read at 0, hash at kBlock,
  // held write at 2*kBlock and read at 3*kBlock show as A0, A2, A1 and A0.
  observe(true);
  queue_write(a, 2 * kBlock);  // held until the close below
  disk_.queue_disk_job(job(DiskJobKind::read, &b, 3 * kBlock, kBlock));
  disk_.queue_disk_job(job(DiskJobKind::hash, &a, kBlock, kBlock));
  disk_.queue_disk_job(job(DiskJobKind(9), &b, 0, 0));
  disk_.queue_disk_job(job(DiskJobKind::check, &b, 0, kBlock));
  disk_.queue_disk_job(job(DiskJobKind::allocate, &a, 0, 0));
  disk_.queue_disk_job(job(DiskJobKind::read, &a, 3 * kBlock, kBlock));
  disk_.queue_disk_job(job(DiskJobKind::read, &a, 0, kBlock));
  disk_.queue_close_file(&b, kCloseAllForcingWrites);
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_FALSE(disk_.run_pending()) << "everything went in one batch";

  // std::less orders the storages; name them by that order.
  bool a_first = std::less<TorrentStorage*>()(&a, &b);
  // Within one storage, file work runs by offset whatever the queue order, and a's jobs run ahead
  // of b's only if a's address is lower.
  std::vector<std::string> a_io = {"A0@0+16384", "A2@16384+16384", "A1@32768+16384", "A0@49152+16384"};
  // b's check at 0 comes before its read at 3*kBlock, so checks count as file work too.
  std::vector<std::string> b_io = {"B3@0+16384", "B0@49152+16384"};
  std::vector<std::string> expected = a_first ? a_io : b_io;
  for (auto& s : a_first ? b_io : a_io) expected.push_back(s);
  // The unknown kind 9, the allocate and the close come last, in the order they were queued,
  // whatever their storage.
  for (auto s : {"B9@0+0", "A6@0+0", "B5@0+0"}) expected.push_back(s);
  EXPECT_EQ(work_, expected);

  disk_.deliver_disk_completions();
  // Eight jobs had callbacks; the close appears in work_ but delivers nothing.
  ASSERT_EQ(delivered_.size(), 8u) << "the close job has no callback";
  // The close ran after the allocate, so the allocate is the newest completion with a callback.
  EXPECT_EQ(delivered_.front(), "6@0:0") << "the last finished comes back first";
  // Counts fall to zero only once delivery is done.
  EXPECT_EQ(a.pending_jobs.load() + b.pending_jobs.load(), 0);
}

TEST_F(DiskBatchTest, AdjacentWritesMergeWhenCoalescingWithoutCompactSlots) {
  struct Case {
    const char* name;
    bool coalesce;
    bool compact;
    std::vector<std::string> work;
  };
  // Blocks 0-2 and 4-5 form two runs with a gap at block 3. Merged, they show as one write of
  // 49152 bytes and one of 32768. With compact slots every block stays separate, as with
  // coalescing off, though still in offset order.
  const Case cases[] = {
      {"merged", true, false, {"1@0+49152", "1@65536+32768"}},
      {"coalescing off", false, false,
       {"1@0+16384", "1@16384+16384", "1@32768+16384", "1@65536+16384", "1@81920+16384"}},
      {"compact slots", true, true,
       {"1@0+16384", "1@16384+16384", "1@32768+16384", "1@65536+16384", "1@81920+16384"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // File x (50'000 bytes) ends inside block 3, which no write touches, so the first run lies in
    // x and the second in y.
    TorrentStorage& s = storage("t" + std::to_string(n++), {{"x", 50'000}, {"y", 100'000}}, 4 * kBlock);
    if (c.compact) {
      s.config.compact = true;
      ASSERT_TRUE(s.create_empty_maps());
    }
    DiskConfig config;
    config.coalesce_writes = c.coalesce;
    // The config is set before queuing so it governs this case's batch.
    disk_.set_config(config);
    observe();
    work_.clear();
    delivered_.clear();
    // Runs of three and two blocks, arriving out of order, with a gap between.
    for (uint64_t at : {2 * kBlock, 5 * kBlock, 0u, 4 * kBlock, 1 * kBlock}) queue_write(s, at);
    // Queued writes are held. Each write test ticks before run_pending so they join the batch.
    disk_.disk_tick(true);
    ASSERT_TRUE(disk_.run_pending());
    EXPECT_EQ(work_, c.work);
    // Merging changes only the file calls: all five jobs are still delivered, each with result 0.
    EXPECT_EQ(disk_.deliver_disk_completions(), 5u);
    for (const std::string& d : delivered_) EXPECT_EQ(d.substr(d.find(':')), ":0") << d;

    std::vector<uint8_t> got(3 * kBlock);
    // Read back straight through the storage, not through the queue.
    ASSERT_EQ(s.io(IoKind::read, got.data(), 0, 3 * kBlock), 0);
    EXPECT_TRUE(got == bytes_at(0, 3 * kBlock));
    got.resize(2 * kBlock);
    ASSERT_EQ(s.io(IoKind::read, got.data(), 4 * kBlock, 2 * kBlock), 0);
    EXPECT_TRUE(got == bytes_at(4 * kBlock, 2 * kBlock));
  }
}

TEST_F(DiskBatchTest, AdjacentWritesAndReadsReachTheFilesInOneCallPerFile) {
  struct Case {
    const char* name;
    bool coalesce;
    DiskJobKind kind;
    std::vector<uint64_t> blocks;  // block numbers queued
    uint64_t calls;                // file calls they take
  };
  // File x ends inside block 3: a run over it is one call in each file.
  const Case cases[] = {
      {"writes in one file", true, DiskJobKind::write, {2, 0, 1}, 1},
      {"writes across the file boundary", true, DiskJobKind::write, {1, 2, 3, 4, 5}, 2},
      {"writes with a gap", true, DiskJobKind::write, {0, 1, 5, 6}, 2},
      {"writes without coalescing", false, DiskJobKind::write, {0, 1, 2}, 3},
      {"reads in one file", false, DiskJobKind::read, {0, 1, 2}, 1},
      {"reads across the file boundary", false, DiskJobKind::read, {2, 3, 4, 5}, 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // x is 3*kBlock+5000 bytes, so block 3 straddles x and y and higher blocks lie in y. The run
    // 1-5 is one call in x and one in y. In {0, 1, 5, 6}, the run 0-1 is in x and 5-6 is in y.
    TorrentStorage& s = storage("t" + std::to_string(n++), {{"x", 3 * kBlock + 5000}, {"y", 5 * kBlock}}, 4 * kBlock);
    // Reads need the pattern on disk; writes start from empty files.
    if (c.kind == DiskJobKind::read) fill(s);
    DiskConfig config;
    config.coalesce_writes = c.coalesce;
    disk_.set_config(config);
    std::vector<std::vector<uint8_t>> got(c.blocks.size());
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const uint64_t at = c.blocks[i] * kBlock;
      if (c.kind == DiskJobKind::write) {
        queue_write(s, at);
        continue;
      }
      auto j = new_disk_job(DiskJobKind::read, &s,
                            [&got, i](DiskJob& done) {
                              EXPECT_EQ(done.result, 0);
                              if (done.result == 0) got[i] = done.buffer->to_vector();
                            },
                            this);
      j->offset = at;
      j->length = kBlock;
      if (i == 0) j->buffer = make_disk_block(10);  // too short: replaced
      disk_.queue_disk_job(std::move(j));
    }
    // Counters are taken after queuing, so the difference counts only the batch's file calls.
    const uint64_t before = c.kind == DiskJobKind::write ? s.counters.write_calls.load() : s.counters.read_calls.load();
    disk_.disk_tick(true);
    ASSERT_TRUE(disk_.run_pending());
    EXPECT_EQ(disk_.deliver_disk_completions(), c.blocks.size());
    const uint64_t after = c.kind == DiskJobKind::write ? s.counters.write_calls.load() : s.counters.read_calls.load();
    // The read cases run with coalescing off and still take one call per file, so adjacent reads
    // merge regardless of coalesce_writes.
    EXPECT_EQ(after - before, c.calls);
    for (size_t i = 0; i < c.blocks.size(); ++i) {
      const uint64_t at = c.blocks[i] * kBlock;
      std::vector<uint8_t> on_disk(kBlock);
      ASSERT_EQ(s.io(IoKind::read, on_disk.data(), at, kBlock), 0);
      EXPECT_TRUE(on_disk == bytes_at(at, kBlock)) << "block " << c.blocks[i];
      // The block handed in too short for job 0 still ends with the full block's bytes.
      if (c.kind == DiskJobKind::read) EXPECT_TRUE(got[i] == bytes_at(at, kBlock)) << "block " << c.blocks[i];
    }
  }
}

TEST_F(DiskBatchTest, ReadRunWithAFailingPartGivesEachReadItsOwnResult) {
  TorrentStorage& s = storage("t", {{"x", 2 * kBlock}, {"y", 2 * kBlock}}, kBlock);
  fill(s);
  // Both of y's blocks reach past its 100 bytes.
  dfs::resize_file(root_ / "t" / "y", 100);  // block 3 is not on disk
  observe();
  for (uint64_t b = 0; b < 4; ++b) disk_.queue_disk_job(job(DiskJobKind::read, &s, b * kBlock, kBlock));
  ASSERT_TRUE(disk_.run_pending());
  // All four reads are one run covering 65536 bytes.
  EXPECT_EQ(work_, (std::vector<std::string>{"0@0+65536"})) << "one run";
  disk_.deliver_disk_completions();
  // Sorted because this test checks results, not delivery order.
  std::sort(delivered_.begin(), delivered_.end());
  // The run's failure is not spread: x's two blocks get 0 and each of y's blocks gets the same
  // nonzero result.
  EXPECT_EQ(delivered_, (std::vector<std::string>{"0@0:0", "0@16384:0", "0@32768:1168", "0@49152:1168"}));
}

TEST_F(DiskBatchTest, LongRunsAreMergedInPiecesOfBoundedSize) {
  // One block more than a merged write may hold, all in one file under a 1 MiB piece, so the only
  // split comes from the bound.
  constexpr uint32_t blocks = kMaxMergedWrite / kBlock + 1;
  TorrentStorage& s = storage("t", {{"x", uint64_t(blocks) * kBlock}}, 1 << 20);
  DiskConfig config;
  config.coalesce_writes = true;
  // 64 << 10 KiB is 64 MiB.
  config.write_queue_size_kib = 64 << 10;  // hold all of them
  disk_.set_config(config);
  observe();
  for (uint32_t i = 0; i < blocks; ++i) queue_write(s, uint64_t(i) * kBlock);
  disk_.disk_tick(true);
  ASSERT_TRUE(disk_.run_pending());
  // The run splits into one write of the full bound and one of the single leftover block.
  EXPECT_EQ(work_, (std::vector<std::string>{"1@0+" + std::to_string(kMaxMergedWrite),
                                             "1@" + std::to_string(kMaxMergedWrite) + "+16384"}));
  EXPECT_EQ(disk_.deliver_disk_completions(), blocks);
  EXPECT_TRUE(file_bytes(root_ / "t" / "x") == bytes_at(0, size_t(blocks) * kBlock));
}

TEST_F(DiskBatchTest, MergedWriteFailureReachesEveryJobOfTheRun) {
  TorrentStorage& s = storage("t", {{"x", 3 * kBlock}, {"y", kBlock}}, kBlock);
  // A folder where file x belongs: opening it for writing fails.
  dfs::create_directories(root_ / "t" / "x");
  DiskConfig config;
  config.coalesce_writes = true;
  disk_.set_config(config);
  // Four adjacent blocks, three in x and one in y, form one merged run.
  for (uint64_t at = 0; at < 4 * kBlock; at += kBlock) queue_write(s, at);
  disk_.disk_tick(true);
  ASSERT_TRUE(disk_.run_pending());
  disk_.deliver_disk_completions();
  ASSERT_EQ(delivered_.size(), 4u);
  // Every job of the run, y's block included, gets the same result although only x could not be
  // opened.
  for (const std::string& d : delivered_) EXPECT_EQ(d.substr(d.find(':')), ":5") << d;
  // A file after the failure point was never reached by the merged write.
  EXPECT_FALSE(dfs::exists(root_ / "t" / "y"));
}

TEST_F(DiskBatchTest, EachKindDoesItsWorkAndErrorsDoNotStopTheBatch) {
  // One 65536-byte piece over a (40'000) and b (60'000), so hashing and checking piece 0 read
  // across the file boundary.
  TorrentStorage& s = storage("t", {{"a", 40'000}, {"b", 60'000}}, 65536);
  fill(s);
  Sha1Digest piece0 = sha1_hash(std::string_view(reinterpret_cast<const char*>(bytes_at(0, 65536).data()), 65536));
  TorrentStorage& missing = storage("gone", {{"m", 1000}}, 65536);
  // The folder exists but file m does not.
  dfs::create_directories(root_ / "gone");

  std::vector<uint8_t> read_bytes;
  Sha1Digest hashed, checked;
  // -1 marks a job whose callback never ran.
  std::vector<int> results(9, -1);
  auto keep = [&](int slot, auto extra) {
    // The callback copies slot and extra and records the result before running extra; results and
    // the other locals are captured by reference and outlive delivery.
    return [&, slot, extra](DiskJob& j) {
      results[slot] = j.result;
      extra(j);
    };
  };
  auto none = [](DiskJob&) {};
  auto queue = [&](DiskJobKind kind, TorrentStorage* st, uint64_t off, uint32_t len, DiskCallback cb) {
    auto j = new_disk_job(kind, st, std::move(cb), this);
    j->offset = off;
    j->length = len;
    disk_.queue_disk_job(std::move(j));
  };
  // 30'000 to 50'000 crosses from a into b, with no buffer given.
  queue(DiskJobKind::read, &s, 30'000, 20'000, keep(0, [&](DiskJob& j) { read_bytes = j.buffer->to_vector(); }));
  queue(DiskJobKind::hash, &s, 0, 65536, keep(1, [&](DiskJob& j) { j.sha1.final(hashed); }));
  queue(DiskJobKind::check, &s, 0, 65536, keep(2, [&](DiskJob& j) { j.sha1.final(checked); }));
  queue(DiskJobKind::read, &missing, 0, 1000, keep(3, none));
  // A job with no storage fails on its own, like the short write below.
  queue(DiskJobKind::read, nullptr, 0, 10, keep(4, none));
  {
    // A write whose buffer is shorter than its length must not write at all.
    auto j = new_disk_job(DiskJobKind::write, &s, keep(5, none), this);
    j->length = 100;
    j->buffer = make_disk_block(std::vector<uint8_t>(10, 0xEE));
    disk_.queue_disk_job(std::move(j));
  }
  // Allocate on the missing storage creates m at its full size and reports 0.
  queue(DiskJobKind::allocate, &missing, 0, 0, keep(6, none));
  queue(DiskJobKind::part_file_upkeep, &s, 0, 0, keep(7, none));
  // An unknown kind completes with 0 and does not fail the batch.
  queue(DiskJobKind(200), &s, 0, 0, keep(8, none));
  disk_.disk_tick(true);
  ASSERT_TRUE(disk_.run_pending());
  disk_.deliver_disk_completions();

  // Failures in jobs 3 to 5 leave every other job's result at 0.
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, err::file_not_found, err::invalid_data, err::invalid_data, 0, 0, 0}));
  EXPECT_TRUE(read_bytes == bytes_at(30'000, 20'000)) << "a read without a buffer gets one of its length";
  EXPECT_EQ(hashed, piece0);
  EXPECT_EQ(checked, piece0);
  EXPECT_EQ(dfs::file_size(root_ / "gone" / "m"), 1000u) << "allocate gives the file its size";
  EXPECT_TRUE(file_bytes(root_ / "t" / "a") == bytes_at(0, 40'000)) << "the short write wrote nothing";
  EXPECT_EQ(s.pending_jobs.load(), 0);
  EXPECT_EQ(missing.pending_jobs.load(), 0);
}

TEST_F(DiskBatchTest, ReadIntoAnUnfilledBlockGivesTheFileBytesOrAnErrorNeverStaleBytes) {
  // Blocks come unfilled: freed blocks full of 0xEE make reused memory show.
  for (int i = 0; i < 8; ++i) {
    DiskBlock stale = make_disk_block(kBlock);
    std::memset(stale->data(), 0xEE, stale->size());
  }
  TorrentStorage& s = storage("t", {{"a", 2 * kBlock}, {"b", 2 * kBlock}}, kBlock);
  fill(s);
  // File b holds only its first 1000 bytes: a read beyond them is short.
  dfs::resize_file(root_ / "t" / "b", 1000);
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t length;
    size_t given;  // size of a buffer handed in with the job, 0 for none
    int result;
  };
  // From 2*kBlock-500, 1400 bytes reach 900 bytes into b, inside its 1000. From 2*kBlock+500, 1000
  // bytes end at b's byte 1500. From kBlock, 2*kBlock bytes need all of b's first block. Both of
  // those last two reads fail.
  const Case cases[] = {
      {"inside one file", 100, kBlock, 0, 0},
      {"across the file boundary", 2 * kBlock - 500, 1400, 0, 0},
      {"given buffer too short", kBlock, kBlock, 10, 0},
      {"given buffer of its size", 0, kBlock, kBlock, 0},
      {"past the bytes on disk", 2 * kBlock + 500, 1000, 0, err::not_found},
      {"file b ends inside the range", kBlock, 2 * kBlock, 0, err::not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int result = -1;
    std::vector<uint8_t> got;
    auto j = new_disk_job(DiskJobKind::read, &s,
                          [&](DiskJob& done) {
                            result = done.result;
                            if (done.result == 0) {
                              ASSERT_TRUE(done.buffer);
                              // The buffer may be larger than the length; only the first length
                              // bytes are compared.
                              ASSERT_GE(done.buffer->size(), c.length);
                              got.assign(done.buffer->data(), done.buffer->data() + c.length);
                            }
                          },
                          this);
    j->offset = c.offset;
    j->length = c.length;
    // A given buffer of 10 bytes is too short and is replaced; one of kBlock is used as it is.
    if (c.given) j->buffer = make_disk_block(c.given);
    disk_.queue_disk_job(std::move(j));
    ASSERT_TRUE(disk_.run_pending());
    ASSERT_EQ(disk_.deliver_disk_completions(), 1u);
    EXPECT_EQ(result, c.result);
    // A failed read's buffer is never inspected.
    if (c.result == 0) EXPECT_TRUE(got == bytes_at(c.offset, c.length));
  }
}

TEST_F(DiskBatchTest, ReadBlockLinksIntoSendChainWithoutCopy) {
  TorrentStorage& s = storage("t", {{"a", 4 * kBlock}}, kBlock);
  fill(s);
  BufferPool pool;
  BufferChain chain(pool);
  auto j = new_disk_job(DiskJobKind::read, &s,
                        [&](DiskJob& done) {
                          ASSERT_EQ(done.result, 0);
                          // append_block links the job's buffer into the chain rather than copying
                          // its bytes.
                          chain.append_block(done.buffer, done.buffer->data(), done.length);
                          EXPECT_EQ(chain.last()->data, done.buffer->data()) << "linked, not copied";
                        },
                        this);
  j->offset = kBlock;
  j->length = kBlock;
  disk_.queue_disk_job(std::move(j));
  ASSERT_TRUE(disk_.run_pending());
  ASSERT_EQ(disk_.deliver_disk_completions(), 1u);
  // The job record is gone; the chain keeps the block alive.
  EXPECT_TRUE(chain.snapshot() == bytes_at(kBlock, kBlock));
  chain.clear();
}

TEST_F(DiskBatchTest, PendingCountFallsBeforeEachCallbackInDeliveryOrder) {
  TorrentStorage& s = storage("t", {{"a", 4 * kBlock}}, kBlock);
  fill(s);
  std::vector<std::pair<uint64_t, int>> seen;  // (offset, pending count inside the callback)
  for (uint64_t at : {3 * kBlock, 0u, 2 * kBlock}) {
    auto j = new_disk_job(DiskJobKind::read, &s,
                          [&](DiskJob& done) { seen.emplace_back(done.offset, s.pending_jobs.load()); }, this);
    j->offset = at;
    j->length = kBlock;
    disk_.queue_disk_job(std::move(j));
  }
  // Jobs count as pending from the moment they are queued.
  EXPECT_EQ(s.pending_jobs.load(), 3);
  ASSERT_TRUE(disk_.run_pending());
  // Finishing alone does not lower the count; delivery does.
  EXPECT_EQ(s.pending_jobs.load(), 3) << "finished but not yet delivered";
  EXPECT_EQ(disk_.deliver_disk_completions(), 3u);
  // Run in offset order, delivered most recent first.
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, int>>{{3 * kBlock, 2}, {2 * kBlock, 1}, {0, 0}}));
  // A second delivery finds nothing left.
  EXPECT_EQ(disk_.deliver_disk_completions(), 0u);
}

TEST_F(DiskBatchTest, CancelledJobStillRunsButOnlyFreesItsBuffer) {
  TorrentStorage& s = storage("t", {{"a", 4 * kBlock}}, kBlock);
  int called = 0;
  std::weak_ptr<BlockBytes> block;
  // Kept so the job can be cancelled after the queue owns it; it stays valid until delivery frees
  // the job.
  DiskJob* raw = nullptr;
  {
    auto j = new_disk_job(DiskJobKind::write, &s, [&](DiskJob&) { ++called; }, this);
    j->offset = 0;
    j->length = kBlock;
    j->buffer = make_disk_block(bytes_at(0, kBlock));
    block = j->buffer;
    raw = j.get();
    disk_.queue_disk_job(std::move(j));
  }
  // A job that is not cancelled shows delivery still runs other callbacks.
  auto kept = new_disk_job(DiskJobKind::none, &s, [&](DiskJob&) { called += 10; }, this);
  disk_.queue_disk_job(std::move(kept));
  raw->cancel();  // the requester goes away
  disk_.disk_tick(true);
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_TRUE(file_bytes(root_ / "t" / "a").size() == 4 * kBlock) << "jobs are never taken out of the queue";
  // After the run the finished job still holds the buffer until delivery.
  EXPECT_FALSE(block.expired());
  EXPECT_EQ(disk_.deliver_disk_completions(), 2u);
  // Only the kept job's callback ran: 10, not 11.
  EXPECT_EQ(called, 10);
  // Delivering the cancelled job released its buffer.
  EXPECT_TRUE(block.expired());
  // The cancelled job still counts until delivered, then falls with the rest.
  EXPECT_EQ(s.pending_jobs.load(), 0);
}

TEST_F(DiskBatchTest, OneWakeUpPerDeliveryHoweverManyJobsFinish) {
  TorrentStorage& s = storage("t", {{"f", 8 * kBlock}}, kBlock);
  fill(s);
  int wake_ups = 0;
  // Counts each time the engine is woken to take completions.
  disk_.set_completion_notifier([&] { ++wake_ups; });
  for (uint64_t at = 0; at < 8 * kBlock; at += kBlock) disk_.queue_disk_job(job(DiskJobKind::read, &s, at, kBlock));
  ASSERT_TRUE(disk_.run_pending());
  // A wake-up comes when the completion list goes from empty to non-empty, as
  // CompletionStack::push reports.
  EXPECT_EQ(wake_ups, 1) << "eight reads, nothing delivered in between";

  // Finished jobs still waiting for delivery need no second wake-up.
  disk_.queue_disk_job(job(DiskJobKind::hash, &s, 0, kBlock));
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(wake_ups, 1);

  // Once the engine took them, the next finished job wakes it again.
  EXPECT_EQ(disk_.deliver_disk_completions(), 9u);
  disk_.queue_disk_job(job(DiskJobKind::hash, &s, kBlock, kBlock));
  ASSERT_TRUE(disk_.run_pending());
  EXPECT_EQ(wake_ups, 2);
  disk_.deliver_disk_completions();
}

TEST_F(DiskBatchTest, EngineTakingCompletionsMidBatchGetsOneWakeUpPerBatchOrPerFewMilliseconds) {
  TorrentStorage& s = storage("t", {{"f", 8 * kBlock}}, kBlock);
  fill(s);
  int wake_ups = 0;
  size_t taken = 0;
  uint64_t step_ms = 0;
  disk_.set_completion_notifier([&] { ++wake_ups; });
  // The engine takes whatever finished before each job runs, as a busy
  // engine thread would; each job takes step_ms.
  disk_.set_work_observer([&](const DiskJob&, uint32_t) {
    taken += disk_.deliver_disk_completions();
    clock_.advance_ms(step_ms);
  });
  struct Case {
    uint64_t step_ms;
    int wake_ups;
  };
  // Eight jobs (gaps between them keep them apart): with no time passing,
  // one wake-up at the end; at 1 ms per job, one once the first owed
  // wake-up is 2 ms old (after jobs 3 and 6) and one at the end.
  for (Case c : {Case{0, 1}, Case{1, 3}}) {
    SCOPED_TRACE(c.step_ms);
    wake_ups = 0;
    taken = 0;
    step_ms = c.step_ms;
    for (uint64_t at = 0; at < 8 * kBlock; at += kBlock) {
      auto j = job(DiskJobKind::hash, &s, at, kBlock / 2);
      disk_.queue_disk_job(std::move(j));
    }
    ASSERT_TRUE(disk_.run_pending());
    taken += disk_.deliver_disk_completions();
    // Every completion reached the engine, either mid-batch or in the final take.
    EXPECT_EQ(taken, 8u);
    EXPECT_EQ(wake_ups, c.wake_ups);
  }
}

TEST(CompletionStackTest, PushSaysWhetherTheStackWasEmpty) {
  CompletionStack stack;
  // push returns true only when the stack was empty.
  EXPECT_TRUE(stack.push(std::make_unique<DiskJob>()));
  EXPECT_FALSE(stack.push(std::make_unique<DiskJob>()));
  EXPECT_EQ(stack.take_all().size(), 2u);
  // After take_all empties the stack, the next push reports it empty again.
  EXPECT_TRUE(stack.push(std::make_unique<DiskJob>()));
  stack.take_all();
}

TEST(CompletionStackTest, TakesEverythingNewestFirst) {
  CompletionStack stack;
  // Taking from an empty stack gives an empty list.
  EXPECT_TRUE(stack.take_all().empty());
  for (uint64_t i = 0; i < 3; ++i) {
    auto j = std::make_unique<DiskJob>();
    j->offset = i;
    stack.push(std::move(j));
  }
  auto all = stack.take_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]->offset, 2u);
  EXPECT_EQ(all[2]->offset, 0u);
  // The jobs are linked through next, and the oldest ends the list.
  EXPECT_EQ(all[2]->next, nullptr);
  EXPECT_TRUE(stack.empty());
}

TEST(CompletionStackTest, NothingLostBetweenOneProducerAndOneConsumer) {
  CompletionStack stack;
  constexpr uint64_t count = 100'000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (uint64_t i = 0; i < count; ++i) {
      auto j = std::make_unique<DiskJob>();
      j->offset = i;
      stack.push(std::move(j));
    }
    done = true;
  });
  std::vector<bool> seen(count, false);
  uint64_t taken = 0;
  // Bounded: the producer finishes; a final take collects the rest.
  for (;;) {
    // done is read before taking. If it was already true, every push happened before this take, so
    // breaking afterwards loses nothing.
    bool finished = done.load();
    uint64_t last = UINT64_MAX;
    for (auto& j : stack.take_all()) {
      ASSERT_LT(j->offset, count);
      EXPECT_FALSE(seen[j->offset]);
      seen[j->offset] = true;
      // Within one take, newest first.
      EXPECT_LT(j->offset, last);
      last = j->offset;
      ++taken;
    }
    if (finished) break;
  }
  producer.join();
  // Marks and counts anything left after the join.
  for (auto& j : stack.take_all()) seen[j->offset] = true, ++taken;
  // Each pushed job was taken exactly once.
  EXPECT_EQ(taken, count);
}

TEST_F(DiskBatchTest, ASyncTakesHeldWritesOutFirstAndReachesClosedAndDeletedFiles) {
  TorrentStorage& a = storage("a", {{"f", 2 * kBlock}, {"g", 2 * kBlock}}, kBlock);
  observe();
  queue_write(a, 0);          // held: below the write threshold
  queue_write(a, 2 * kBlock);  // the second file
  disk_.queue_disk_job(job(DiskJobKind::sync, &a, 0, 0));
  ASSERT_TRUE(disk_.run_pending());
  // The sync first sends out both held writes in offset order (f at 0, g at 2*kBlock), then runs
  // itself.
  EXPECT_EQ(work_, (std::vector<std::string>{"1@0+16384", "1@32768+16384", "8@0+0"}));
  disk_.deliver_disk_completions();
  // The sync finished last and completed with 0.
  EXPECT_EQ(delivered_.front(), "8@0:0");

  // Written, then closed: a sync reopens it; written, then deleted: nothing
  // is left to sync and that is no failure.
  std::vector<uint8_t> bytes = bytes_at(0, kBlock);
  ASSERT_EQ(a.io(IoKind::write, bytes.data(), 0, kBlock), 0);
  ASSERT_EQ(a.io(IoKind::write, bytes.data(), 2 * kBlock, kBlock), 0);
  // Both files are written and then closed, so the sync below must reopen f.
  a.close_file(-1);
  const std::u16string second = a.file_path(1);
  ASSERT_FALSE(second.empty());
  std::filesystem::remove(std::string(second.begin(), second.end()));
  // Syncing with f closed and g deleted returns 0, and a second call returns 0 as well.
  EXPECT_EQ(a.sync_written_files(), 0);
  EXPECT_EQ(a.sync_written_files(), 0);
}

}  // namespace
}  // namespace vx::test
