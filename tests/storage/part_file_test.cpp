/*
 * Tests the part file that holds the data of skipped files in a multi-file storage. As the header
 * checks show, it starts with a 4-byte little-endian entry per 65536-byte chunk of the torrent.
 * Each entry is 0 for a chunk not stored and otherwise one more than the chunk's slot, and the
 * slots follow the header. part_file_upkeep moves files in and out as priorities change. Reads,
 * writes and hashing go through the part file, so the tests check both the raw file and what the
 * storage returns.
 */
#include "platform/error_codes.h"
#include "storage/storage_fixture.h"

namespace vx::test {
namespace {

class PartFileTest : public StorageTest {
 protected:
  // The uint8_t casts keep chars with the high bit set from sign-extending into the upper bits.
  static uint32_t le32(const std::string& raw, size_t at) {
    return uint32_t(uint8_t(raw[at])) | uint32_t(uint8_t(raw[at + 1])) << 8 | uint32_t(uint8_t(raw[at + 2])) << 16 |
           uint32_t(uint8_t(raw[at + 3])) << 24;
  }
  // Opening with in|out overwrites four bytes in place, where an output-only stream would truncate
  // the file.
  static void put_le32(fs::path p, size_t at, uint32_t v) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(at));
    char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    f.write(b, 4);
  }
  void skip(TorrentStorage& s, std::initializer_list<int> indexes) {
    for (int i : indexes) s.file(size_t(i)).priority = kPrioritySkip;
    ASSERT_EQ(s.part_file_upkeep(), 0);
  }
  void write_all(TorrentStorage& s) {
    for (uint64_t at = 0; at < s.total_size(); at += 16384) {
      // The last write is shorter: for 280001 bytes the final one starts at 278528 and carries
      // 1473 bytes.
      uint32_t n = uint32_t(std::min<uint64_t>(16384, s.total_size() - at));
      ASSERT_EQ(write_str(s, at, pattern(at, n)), 0) << at;
    }
  }
  void expect_all(TorrentStorage& s) {
    std::string got;
    ASSERT_EQ(read_str(s, 0, size_t(s.total_size()), got), 0);
    EXPECT_TRUE(got == pattern(0, size_t(s.total_size())));
    Sha1Digest d;
    // Hashing the whole range checks that hash_range also reads through the part file.
    ASSERT_EQ(hash_range(s, 0, uint32_t(s.total_size()), d), 0);
    EXPECT_EQ(d, digest_of(pattern(0, size_t(s.total_size()))));
  }
};

TEST_F(PartFileTest, HeaderAndSlotLayout) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 50000}, {"b", 50000}}, 32768);
  skip(s, {0, 1});
  EXPECT_TRUE(s.files()[0].in_part_file && s.files()[1].in_part_file);
  // Skipping only records the files as kept in the part file; the folder appears with the first
  // stored bytes.
  EXPECT_FALSE(fs::exists(root_ / "t"));  // nothing stored yet, nothing created
  ASSERT_EQ(write_str(s, 70000, "0123456789"), 0);
  std::string got;
  ASSERT_EQ(read_str(s, 0, 10, got), 0);
  EXPECT_EQ(got, std::string(10, '\0'));
  // Bytes 69998 to 70012 straddle the write, so two unstored zero bytes frame it on each side.
  ASSERT_EQ(read_str(s, 69998, 14, got), 0);
  EXPECT_EQ(got, std::string(2, '\0') + "0123456789" + std::string(2, '\0'));
  s.close_file(-1);
  std::string raw = get_file(root_ / "t" / "~VelloxPartFile_186A0.dat");
  // 100000 bytes make two 65536-byte chunks, hence two entries, and only chunk 1 is stored.
  ASSERT_EQ(raw.size(), 8u + 65536u);  // two entries, one whole slot
  EXPECT_EQ(le32(raw, 0), 0u);
  // Chunk 0 is absent (0), and chunk 1 sits in slot 0, recorded as 1.
  EXPECT_EQ(le32(raw, 4), 1u);
  // Offset 70000 lies 4464 bytes into chunk 1, whose slot starts right after the 8-byte header.
  EXPECT_EQ(raw.substr(8 + 4464, 10), "0123456789");
  EXPECT_FALSE(fs::exists(root_ / "t" / "a"));
  EXPECT_FALSE(fs::exists(root_ / "t" / "b"));
}

TEST_F(PartFileTest, SkippedDataMovesOutIntactWhenWantedAgain) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 100000}, {"sub/b", 150001}, {"c", 30000}}, 65536);
  skip(s, {1});
  write_all(s);
  expect_all(s);
  s.close_file(-1);
  fs::path part = root_ / "t" / "~VelloxPartFile_445C1.dat";
  EXPECT_TRUE(fs::exists(part));
  EXPECT_FALSE(fs::exists(root_ / "t" / "sub"));
  // c starts after 100000 + 150001 bytes, so its file holds the pattern from offset 250001.
  EXPECT_EQ(get_file(root_ / "t" / "c"), pattern(250001, 30000));

  s.file(1).priority = kPriorityHigh;
  ASSERT_EQ(s.part_file_upkeep(), 0);
  EXPECT_FALSE(s.files()[1].in_part_file);
  EXPECT_FALSE(fs::exists(part));  // no file uses it any more
  s.close_file(-1);
  EXPECT_EQ(get_file(root_ / "t" / "sub/b"), pattern(100000, 150001));
  expect_all(s);
}

TEST_F(PartFileTest, UnskippedFileWithoutStoredDataCreatesNoFile) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 200000}, {"b", 200000}}, 65536);
  skip(s, {1});
  // Chunk 0 lies wholly inside a's 200000 bytes, so nothing of b is stored and unskipping b has
  // nothing to move out.
  ASSERT_EQ(write_str(s, 0, pattern(0, 65536)), 0);  // chunk 0: a only
  s.file(1).priority = kPriorityNormal;
  ASSERT_EQ(s.part_file_upkeep(), 0);
  EXPECT_FALSE(fs::exists(root_ / "t" / "b"));
  EXPECT_FALSE(s.files()[1].in_part_file);
}

TEST_F(PartFileTest, SharedChunkKeepsNeighbourData) {
  // a and b share chunk 0; unskipping a must leave b's bytes readable.
  TorrentStorage s;
  make_multi(s, "t", {{"a", 1000}, {"b", 1000}, {"c", 70000}}, 4096);
  skip(s, {0, 1});
  write_all(s);
  s.file(0).priority = kPriorityNormal;
  ASSERT_EQ(s.part_file_upkeep(), 0);
  // b shares chunk 0 with a, so b stays in the part file and that chunk must remain there.
  EXPECT_TRUE(s.files()[1].in_part_file);
  expect_all(s);
  s.close_file(-1);
  EXPECT_EQ(get_file(root_ / "t" / "a"), pattern(0, 1000));
}

TEST_F(PartFileTest, ExistingSkippedFileStaysInItsOwnFile) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 10}, {"b", 10}, {"dir", 10}}, 16);
  put_file(root_ / "t" / "a", pattern(0, 10));
  s.file(0).priority = kPrioritySkip;
  s.file(1).priority = kPrioritySkip;
  ASSERT_EQ(s.part_file_upkeep(), 0);
  // a already exists on disk, so it keeps its own file though skipped; b has no file and goes into
  // the part file.
  EXPECT_FALSE(s.files()[0].in_part_file);
  EXPECT_TRUE(s.files()[1].in_part_file);
  // Any other failure to look at the file ends the job with that error.
  fs::create_directories(root_ / "t" / "dir");
  s.file(2).priority = kPrioritySkip;
  // The folder named dir stands where file dir belongs, so the check fails and the upkeep returns
  // access_denied.
  EXPECT_EQ(s.part_file_upkeep(), err::access_denied);
}

// The upkeep job runs after the writes of its batch: a write that reaches a
// skipped file first still goes to the part file, and a skipped file that
// exists keeps taking its own writes.
TEST_F(PartFileTest, AWriteBeforeTheUpkeepPutsASkippedFileInThePartFile) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 40000}, {"b", 40000}, {"c", 40000}}, 16384);
  put_file(root_ / "t" / "c", std::string(40000, 'x'));
  s.file(1).priority = kPrioritySkip;
  s.file(2).priority = kPrioritySkip;
  write_all(s);
  // b had no file, so write_all put b into the part file before any upkeep ran; c existed and took
  // its own writes.
  EXPECT_TRUE(s.files()[1].in_part_file);
  EXPECT_FALSE(s.files()[2].in_part_file);
  ASSERT_EQ(s.part_file_upkeep(), 0);
  expect_all(s);
  s.close_file(-1);
  EXPECT_FALSE(fs::exists(root_ / "t" / "b"));
  EXPECT_EQ(get_file(root_ / "t" / "c"), pattern(80000, 40000));
}

TEST_F(PartFileTest, OffMeansSkippedFilesKeepTheirOwnFiles) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 10}, {"b", 10}}, 16);
  // With use_partfile off, the upkeep leaves skipped files out of the part file.
  s.config.use_partfile = false;
  s.file(1).priority = kPrioritySkip;
  ASSERT_EQ(s.part_file_upkeep(), 0);
  EXPECT_FALSE(s.files()[1].in_part_file);
}

TEST_F(PartFileTest, DamagedHeaderIsRepairedAndReportedOnce) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 400000}}, 65536);
  skip(s, {0});
  for (uint64_t k = 0; k < 3; ++k) ASSERT_EQ(write_str(s, k * 65536, pattern(k * 65536, 65536)), 0);
  s.close_file(-1);
  fs::path part = root_ / "t" / "~VelloxPartFile_61A80.dat";
  // Entries sit at offset 4 × chunk. Three chunks of 65536 fill slots 0 to 2, so entries 0 to 2
  // hold 1, 2 and 3.
  put_le32(part, 3 * 4, 7);  // beyond the three slots present
  put_le32(part, 4 * 4, 2);  // slot 2 named twice
  std::string got;
  // The first read finds the bad entries, zeroes them and reports invalid_data; later reads
  // succeed.
  EXPECT_EQ(read_str(s, 0, 10, got), err::invalid_data);
  std::string raw = get_file(part);
  EXPECT_EQ(le32(raw, 12), 0u);
  EXPECT_EQ(le32(raw, 16), 0u);
  EXPECT_EQ(le32(raw, 8), 3u);
  ASSERT_EQ(read_str(s, 0, 5 * 65536, got), 0);
  EXPECT_TRUE(got.substr(0, 3 * 65536) == pattern(0, 3 * 65536));
  // Chunks 3 and 4 lost their bad entries and read as zeros.
  EXPECT_EQ(got.substr(3 * 65536), std::string(2 * 65536, '\0'));
  // New chunks go after the highest valid slot.
  ASSERT_EQ(write_str(s, 4 * 65536, "new"), 0);
  s.close_file(-1);
  // Chunk 4 gets slot 3, the one after the highest valid slot 2, recorded as 4.
  EXPECT_EQ(le32(get_file(part), 16), 4u);
}

TEST_F(PartFileTest, HaveDataNeedsThePartFileForFilesKeptThere) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 100}, {"b", 100}}, 100);
  skip(s, {1});
  uint8_t have = 0b10;
  // The bitfield marks b's piece as had, but b is kept in the part file, which holds nothing yet.
  EXPECT_FALSE(s.have_data_is_on_disk({&have, 1}, 100));
  ASSERT_EQ(write_str(s, 100, pattern(100, 100)), 0);
  EXPECT_TRUE(s.have_data_is_on_disk({&have, 1}, 100));
}

}  // namespace
}  // namespace vx::test
