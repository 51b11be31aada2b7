// Hashing pieces from the bytes the disk thread writes: the running hash of
// a piece's written prefix, and what a hash job still reads back.
#include <random>

#include "platform/error_codes.h"
#include "storage/disk_fixture.h"
#include "storage/piece_hash_progress.h"

namespace vx::test {
namespace {

// ------------------------------------------------------------- the progress

// A piece of kBlocks blocks on a model disk: every successful write lands
// there, a failed one leaves garbage. Whatever the order of events, the
// running prefix plus a read-back of the rest must hash the model disk.
class ProgressModel {
 public:
  static constexpr uint32_t kBlocks = 6;
  static constexpr uint32_t kSize = 1000;

  ProgressModel() : disk_(kBlocks * kSize, 0) {}

  void write(uint32_t block, uint8_t seed) {
    std::vector<uint8_t> bytes = bytes_at(block * kSize, kSize, seed);
    std::copy(bytes.begin(), bytes.end(), disk_.begin() + block * kSize);
    progress_.written(0, block * kSize, bytes.data(), kSize, read_back());
  }
  void fail(uint32_t block) {
    std::fill(disk_.begin() + block * kSize, disk_.begin() + (block + 1) * kSize, uint8_t(0xEE));
    progress_.failed(0, block * kSize, kSize);
  }
  // The hash job: prefix from the progress, the rest read from the disk.
  Sha1Digest hash_job() {
    Sha1Context ctx;
    ctx.init();
    uint32_t from = 0;
    if (auto prefix = progress_.take(0)) {
      ctx = prefix->ctx;
      from = prefix->hashed;
    }
    if (from < disk_.size()) {
      ctx.update(disk_.data() + from, disk_.size() - from);
      read_bytes_ += disk_.size() - from;
    }
    Sha1Digest d;
    ctx.final(d);
    return d;
  }
  Sha1Digest truth() const { return sha1_hash(disk_.data(), disk_.size()); }
  uint64_t read_bytes() const { return read_bytes_; }
  uint32_t hashed() const { return progress_.hashed(0); }

 private:
  PieceHashProgress::ReadBack read_back() {
    return [this](Sha1Context& ctx, uint32_t begin, uint32_t length) {
      EXPECT_LE(begin + length, disk_.size());
      ctx.update(disk_.data() + begin, length);
      read_bytes_ += length;
      return 0;
    };
  }

  std::vector<uint8_t> disk_;
  PieceHashProgress progress_;
  uint64_t read_bytes_ = 0;
};

TEST(PieceHashProgress, HashOfPrefixAndReadBackMatchesTheDiskAndReadsOnlyWhatWasNotHeld) {
  struct Case {
    const char* name;
    std::vector<int> events;  // block b: write; 10 + b: write other bytes; -1 - b: failed write
    uint64_t read_bytes;      // read back in all, at catch-up and at the hash job
  };
  constexpr uint32_t K = ProgressModel::kSize;
  const Case cases[] = {
      {"in order", {0, 1, 2, 3, 4, 5}, 0},
      {"reverse order: all read back", {5, 4, 3, 2, 1, 0}, 5 * K},
      {"one block early: only it is read back", {3, 0, 1, 2, 4, 5}, K},
      {"two runs beyond a gap", {4, 5, 1, 2, 0, 3}, 4 * K},
      {"hashed block rewritten: the whole piece is read", {0, 1, 2, 11, 3, 4, 5}, 6 * K},
      {"block beyond the prefix rewritten", {0, 1, 14, 4, 2, 3, 5}, K},
      {"block read back to close a gap, then rewritten", {0, 1, 14, 2, 3, 4, 5}, 7 * K},
      {"first block rewritten last", {0, 1, 2, 3, 4, 5, 10}, 5 * K},
      {"failed write in the prefix", {0, 1, 2, -2, 3, 4, 5}, 6 * K},
      {"failed write beyond the prefix, then rewritten", {0, 4, -5, 1, 2, 3, 4, 5}, 0},
      {"failed write beyond the prefix", {0, 1, 4, -5, 2, 3, 5}, 2 * K},
      {"a block never written", {0, 1, 3, 4, 5}, 4 * K},
      {"nothing written", {}, 6 * K},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgressModel m;
    for (int e : c.events) {
      if (e < 0)
        m.fail(uint32_t(-1 - e));
      else
        m.write(uint32_t(e % 10), e >= 10 ? 9 : 3);
    }
    EXPECT_EQ(m.hash_job(), m.truth());
    EXPECT_EQ(m.read_bytes(), c.read_bytes);
  }
}

TEST(PieceHashProgress, RandomEventsNeverHashOtherBytesThanTheDiskHolds) {
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    ProgressModel m;
    const int events = int(random() % 14);
    for (int i = 0; i < events; ++i) {
      const uint32_t block = random() % ProgressModel::kBlocks;
      if (random() % 8 == 0)
        m.fail(block);
      else
        m.write(block, uint8_t(random() % 3));
    }
    ASSERT_EQ(m.hash_job(), m.truth()) << "round " << round;
  }
}

TEST(PieceHashProgress, PiecesBeyondTheLimitDropTheLeastRecentlyWritten) {
  PieceHashProgress p;
  const std::vector<uint8_t> bytes(100, 1);
  for (uint32_t piece = 0; piece < PieceHashProgress::kMaxPieces; ++piece) p.written(piece, 0, bytes.data(), 100, {});
  p.written(0, 100, bytes.data(), 100, {});  // piece 0 is the most recent now
  p.written(PieceHashProgress::kMaxPieces, 0, bytes.data(), 100, {});
  EXPECT_EQ(p.size(), PieceHashProgress::kMaxPieces);
  EXPECT_EQ(p.hashed(0), 200u);
  EXPECT_EQ(p.hashed(1), 0u) << "the oldest went";
  EXPECT_EQ(p.hashed(PieceHashProgress::kMaxPieces), 100u);
}

// ------------------------------------------------------------- through the disk thread

class PieceHashTest : public DiskQueueFixture {
 protected:
  static constexpr uint32_t kPiece = 4 * kBlock;

  void SetUp() override {
    DiskQueueFixture::SetUp();
    DiskConfig config;
    config.write_queue_size_kib = 64 << 10;  // held until a tick forces them
    disk_.set_config(config);
  }
  // Two files, so that piece 1 straddles the boundary.
  TorrentStorage& make() { return storage("t", {{"a", kPiece + 2 * kBlock}, {"b", 2 * kPiece - 2 * kBlock}}, kPiece); }

  void write_block(TorrentStorage& s, uint32_t piece, uint32_t block, std::vector<uint8_t> bytes) {
    auto j = job(DiskJobKind::write, &s, uint64_t(piece) * kPiece + block * kBlock, kBlock);
    j->buffer = make_disk_block(bytes);
    disk_.queue_disk_job(std::move(j));
  }
  void write_block(TorrentStorage& s, uint32_t piece, uint32_t block) {
    const uint64_t at = uint64_t(piece) * kPiece + block * kBlock;
    write_block(s, piece, block, bytes_at(at, kBlock));
  }
  void flush() {
    disk_.disk_tick(true);
    ASSERT_TRUE(disk_.run_pending());
    disk_.deliver_disk_completions();
  }
  // Runs a hash job of the piece; its result and digest.
  std::pair<int, Sha1Digest> hash(TorrentStorage& s, uint32_t piece) {
    std::pair<int, Sha1Digest> out{-1, {}};
    auto j = new_disk_job(DiskJobKind::hash, &s,
                          [&](DiskJob& done) {
                            out.first = done.result;
                            done.sha1.final(out.second);
                          },
                          this);
    j->offset = uint64_t(piece) * kPiece;
    j->length = kPiece;
    disk_.queue_disk_job(std::move(j));
    EXPECT_TRUE(disk_.run_pending());
    disk_.deliver_disk_completions();
    return out;
  }
  static Sha1Digest expected(uint32_t piece) {
    std::vector<uint8_t> bytes = bytes_at(uint64_t(piece) * kPiece, kPiece);
    return sha1_hash(bytes.data(), bytes.size());
  }
};

TEST_F(PieceHashTest, PieceWrittenInOneBatchIsHashedWithoutReadingTheFiles) {
  TorrentStorage& s = make();
  for (uint32_t b : {2u, 0u, 3u, 1u}) write_block(s, 1, b);  // the batch sorts them
  flush();
  const uint64_t reads = s.counters.read_calls.load();
  auto [result, digest] = hash(s, 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(digest, expected(1));
  EXPECT_EQ(s.counters.read_calls.load(), reads) << "no file read";
  EXPECT_EQ(s.counters.hash_bytes_read.load(), 0u);
  EXPECT_EQ(s.counters.hash_bytes_in_memory.load(), kPiece);
}

TEST_F(PieceHashTest, BlockFlushedBeforeTheGapClosedIsTheOnlyOneReadBack) {
  TorrentStorage& s = make();
  write_block(s, 1, 2);
  flush();  // block 2 alone on disk, blocks 0 and 1 not there yet
  for (uint32_t b : {0u, 1u, 3u}) write_block(s, 1, b);
  flush();
  auto [result, digest] = hash(s, 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(digest, expected(1));
  EXPECT_EQ(s.counters.hash_bytes_read.load(), kBlock);
  EXPECT_EQ(s.counters.hash_bytes_in_memory.load(), kPiece);
}

TEST_F(PieceHashTest, CorruptBlockStillFailsTheHash) {
  TorrentStorage& s = make();
  std::vector<uint8_t> bad = bytes_at(kBlock, kBlock);
  bad[100] ^= 1;
  write_block(s, 0, 0);
  write_block(s, 0, 1, bad);
  write_block(s, 0, 2);
  write_block(s, 0, 3);
  flush();
  auto [result, digest] = hash(s, 0);
  EXPECT_EQ(result, 0);
  EXPECT_NE(digest, expected(0));
  EXPECT_EQ(s.counters.hash_bytes_read.load(), 0u);

  // The piece comes again, block 1 right this time: no stale prefix is used.
  for (uint32_t b = 0; b < 4; ++b) write_block(s, 0, b);
  flush();
  EXPECT_EQ(hash(s, 0).second, expected(0));
}

TEST_F(PieceHashTest, BlockRewrittenAfterItWasHashedIsReadFromTheFile) {
  TorrentStorage& s = make();
  std::vector<uint8_t> bad = bytes_at(kBlock, kBlock);
  bad[0] ^= 0xFF;
  for (uint32_t b = 0; b < 4; ++b) write_block(s, 0, b, b == 1 ? bad : bytes_at(b * kBlock, kBlock));
  flush();
  write_block(s, 0, 1);  // the right bytes replace the bad ones on disk
  flush();
  auto [result, digest] = hash(s, 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(digest, expected(0)) << "the hash covers what is on disk now";
  EXPECT_EQ(s.counters.hash_bytes_read.load(), kPiece);
}

TEST_F(PieceHashTest, FailedWriteIsNotHashedFromMemory) {
  TorrentStorage& s = make();
  // File b cannot be opened: the last two blocks of piece 1 fail to write.
  dfs::create_directories(root_ / "t" / "b");
  for (uint32_t b = 0; b < 4; ++b) write_block(s, 1, b);
  flush();
  EXPECT_EQ(s.hashed_prefix(1), 2 * kBlock) << "blocks in file a reached the disk";
  auto [result, digest] = hash(s, 1);
  EXPECT_NE(result, 0) << "the rest is read back, and cannot be";
}

TEST_F(PieceHashTest, DataCheckDropsRunningHashes) {
  TorrentStorage& s = make();
  for (uint32_t b = 0; b < 3; ++b) write_block(s, 2, b);
  flush();
  EXPECT_EQ(s.hashed_prefix(2), 3 * kBlock);
  auto check = job(DiskJobKind::check, &s, 0, kPiece);
  disk_.queue_disk_job(std::move(check));
  ASSERT_TRUE(disk_.run_pending());
  disk_.deliver_disk_completions();
  EXPECT_EQ(s.hashed_prefix(2), 0u);
}

}  // namespace
}  // namespace vx::test
