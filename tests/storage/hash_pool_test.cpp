// The hashing pool, and data checks hashed on it: the digests match a plain
// hash, read errors stay with their piece, and pieces too long for the
// shared buffers are still checked.
#include "storage/hash_pool.h"

#include <fstream>

#include "platform/error_codes.h"
#include "storage/disk_fixture.h"

namespace vx::test {
namespace {

Sha1Digest digest_of(const std::vector<uint8_t>& bytes) {
  return sha1_hash(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST(HashPool, EveryTaskGetsTheDigestOfAPlainHashWhateverTheThreadCount) {
  const size_t sizes[] = {0, 1, 63, 64, 65, 16384, (1 << 20) + 3};
  for (unsigned threads : {1u, 2u, 4u}) {
    SCOPED_TRACE(threads);
    HashPool pool(threads);
    std::vector<std::vector<uint8_t>> data;
    for (size_t i = 0; i < std::size(sizes); ++i) data.push_back(bytes_at(i * 7, sizes[i]));
    std::vector<Sha1Context> contexts(data.size());
    std::vector<HashTask> tasks(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
      contexts[i].init();
      tasks[i] = HashTask{&contexts[i], data[i].data(), data[i].size()};
      pool.submit(tasks[i]);
    }
    // Waited for out of order: each wait is for its own task.
    for (size_t i = data.size(); i-- > 0;) {
      pool.wait(tasks[i]);
      Sha1Digest d;
      contexts[i].final(d);
      EXPECT_EQ(d, digest_of(data[i])) << sizes[i];
    }
  }
}

class PooledCheckTest : public DiskQueueFixture {
 protected:
  void write_file(const dfs::path& path, uint64_t offset, size_t size) {
    dfs::create_directories(path.parent_path());
    const std::vector<uint8_t> bytes = bytes_at(offset, size);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size));
  }

  struct Checked {
    int result = -1;
    Sha1Digest digest;
  };

  // Queues a check job per piece, runs the batch, and gives each piece's outcome.
  std::vector<Checked> check_all(TorrentStorage& s) {
    std::vector<Checked> out(s.piece_count);
    for (uint32_t p = 0; p < s.piece_count; ++p) {
      auto j = new_disk_job(
          DiskJobKind::check, &s,
          [&out, p](DiskJob& job) {
            out[p].result = job.result;
            if (job.result == 0) job.sha1.final(out[p].digest);
          },
          this);
      j->offset = uint64_t(p) * s.piece_length;
      j->length = s.piece_size(p);
      disk_.queue_disk_job(std::move(j));
    }
    while (disk_.run_pending()) {
    }
    disk_.deliver_disk_completions();
    return out;
  }
};

TEST_F(PooledCheckTest, PiecesAcrossFilesVerifyAndAMissingFileFailsOnlyItsPieces) {
  constexpr uint32_t kPiece = 32 * 1024;
  // a [0, 70000), b [70000, 120000) missing, c [120000, 200000): pieces
  // 0-1 lie in a, 2 straddles a and b, 3 straddles b and c, 4-5 lie in c,
  // 6 is the short last one.
  TorrentStorage& s = storage("t", {{"a", 70'000}, {"sub/b", 50'000}, {"c", 80'000}}, kPiece);
  write_file(root_ / "t" / "a", 0, 70'000);
  write_file(root_ / "t" / "c", 120'000, 80'000);
  const std::vector<Checked> got = check_all(s);

  const std::vector<uint8_t> all = bytes_at(0, 200'000);
  ASSERT_EQ(got.size(), 7u);
  for (uint32_t p = 0; p < 7; ++p) {
    SCOPED_TRACE(p);
    const bool touches_b = p == 2 || p == 3;
    if (touches_b) {
      EXPECT_TRUE(got[p].result == err::file_not_found || got[p].result == err::path_not_found) << got[p].result;
      continue;
    }
    ASSERT_EQ(got[p].result, 0);
    const size_t begin = size_t(p) * kPiece, end = std::min<size_t>(begin + kPiece, all.size());
    EXPECT_EQ(got[p].digest, digest_of(std::vector<uint8_t>(all.begin() + long(begin), all.begin() + long(end))));
  }
  EXPECT_EQ(s.pending_jobs.load(), 0);
}

TEST_F(PooledCheckTest, APieceLongerThanTheSharedBuffersIsCheckedAsWellAsTheShortOnes) {
  const uint32_t piece = kMaxPooledCheck + 16 * 1024;
  const uint64_t size = uint64_t(piece) * 2 + 5000;
  TorrentStorage& s = storage("big", {{"f", size}}, piece);
  write_file(root_ / "big" / "f", 0, size_t(size));
  const std::vector<Checked> got = check_all(s);
  const std::vector<uint8_t> all = bytes_at(0, size_t(size));
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    ASSERT_EQ(got[p].result, 0);
    const size_t begin = size_t(p) * piece, end = std::min<size_t>(begin + piece, all.size());
    EXPECT_EQ(got[p].digest, digest_of(std::vector<uint8_t>(all.begin() + long(begin), all.begin() + long(end))));
  }
}

}  // namespace
}  // namespace vx::test
