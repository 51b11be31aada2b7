/*
 * Checks how TorrentStorage lays one byte stream over a list of files: reads, writes and hashes
 * that cross file boundaries and pass over empty files, offsets past 4 GiB and the part file, how
 * files are created, sized and preallocated, the program's error numbers, and how save paths,
 * names and existing data are judged. Each test builds a storage under the fixture's root folder,
 * usually with make_multi. It compares what comes back with pattern(offset, n), the bytes the test
 * wrote or expects.
 */
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "platform/error_codes.h"
#include "platform/fs.h"
#include "storage/storage_fixture.h"

namespace vx::test {
namespace {

using Layout = std::vector<std::pair<std::string, uint64_t>>;

class LayoutTest : public StorageTest {};

// a covers [0,10), the empty file sits at 10, and c covers [10,30). A read of 20 bytes from 5
// takes 5 from a and 15 from c.
TEST_F(LayoutTest, RangeSkipsEmptyFileAndSplitsAcrossFiles) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 10}, {"empty", 0}, {"c", 20}}, 16);
  fs::path base = root_ / "t";
  put_file(base / "a", pattern(0, 10));
  put_file(base / "empty", "");
  put_file(base / "c", pattern(10, 20));
  std::string got;
  ASSERT_EQ(read_str(s, 5, 20, got), 0);
  EXPECT_EQ(got, pattern(5, 20));
  // Starting exactly at the empty file's place: it is passed over, so its
  // absence does not matter.
  fs::remove(base / "empty");
  // Closing every handle makes the next reads open the files again, where a missing empty file
  // would be noticed.
  s.close_file(-1);
  ASSERT_EQ(read_str(s, 10, 15, got), 0);
  EXPECT_EQ(got, pattern(10, 15));
  ASSERT_EQ(read_str(s, 5, 20, got), 0);
  EXPECT_EQ(got, pattern(5, 20));
}

// 100 + 0 + 50 + 0 + 300 + 7 + 0 = 457 bytes. Pieces of 128 give 4, the last one 457 − 384 = 73
// bytes long.
TEST_F(LayoutTest, WriteReadHashRoundTripOverManyFiles) {
  // Pieces of 128 bytes span several files, some of them empty, one nested.
  Layout layout = {{"a", 100}, {"z0", 0}, {"b", 50}, {"sub/z1", 0}, {"sub/deeper/e", 300},
                   {"f", 7},   {"z2", 0}};
  TorrentStorage s;
  make_multi(s, "multi", layout, 128);
  ASSERT_EQ(s.total_size(), 457u);
  ASSERT_EQ(s.piece_count, 4u);
  EXPECT_EQ(s.piece_size(3), 457u - 3 * 128);

  // Blocks of 32 bytes in a shuffled order.
  std::vector<uint64_t> blocks;
  for (uint64_t at = 0; at < s.total_size(); at += 32) blocks.push_back(at);
  // A fixed seed keeps the shuffled order the same on every run.
  std::mt19937 rng(7);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (uint64_t at : blocks) {
    // The last of the 15 blocks is only 457 − 448 = 9 bytes long.
    uint32_t n = uint32_t(std::min<uint64_t>(32, s.total_size() - at));
    ASSERT_EQ(write_str(s, at, pattern(at, n)), 0) << at;
  }

  std::string all;
  ASSERT_EQ(read_str(s, 0, 457, all), 0);
  EXPECT_EQ(all, pattern(0, 457));
  for (uint32_t p = 0; p < s.piece_count; ++p) {
    Sha1Digest d;
    ASSERT_EQ(hash_range(s, uint64_t(p) * 128, s.piece_size(p), d), 0);
    EXPECT_EQ(d, digest_of(pattern(uint64_t(p) * 128, s.piece_size(p)))) << p;
    Sha1Context ctx;
    ctx.init();
    // check_piece has to give the same digest as hashing the piece's range.
    ASSERT_EQ(s.check_piece(p, ctx), 0);
    EXPECT_EQ(digest_of(ctx), d) << p;
  }

  s.close_file(-1);
  fs::path base = root_ / "multi";
  uint64_t offset = 0;
  for (auto& [name, size] : layout) {
    EXPECT_EQ(get_file(base / name), pattern(offset, size)) << name;  // empty files exist too
    offset += size;
  }
}

// Two files of 3 GiB put offsets above 2^32. The first write starts 5 bytes before the boundary,
// so it puts 5 bytes in each file.
TEST_F(LayoutTest, OffsetsBeyondFourGiB) {
  const uint64_t gib3 = 3ull << 30;
  TorrentStorage s;
  make_multi(s, "big", {{"a", gib3}, {"b", gib3}}, 1 << 22);
  s.config.sparse_files = true;  // nothing real is allocated
  ASSERT_EQ(write_str(s, gib3 - 5, pattern(gib3 - 5, 10)), 0);
  ASSERT_EQ(write_str(s, (5ull << 30) + 7, pattern(5ull << 30, 10)), 0);
  std::string got;
  ASSERT_EQ(read_str(s, gib3 - 5, 10, got), 0);
  EXPECT_EQ(got, pattern(gib3 - 5, 10));
  ASSERT_EQ(read_str(s, (5ull << 30) + 7, 10, got), 0);
  EXPECT_EQ(got, pattern(5ull << 30, 10));
  // The part file addresses chunks past 4 GiB too.
  s.close_file(-1);
  s.file(1).priority = kPrioritySkip;
  fs::remove(root_ / "big" / "b");
  // With b skipped and its file removed, part_file_upkeep prepares the part file that takes b's
  // writes. The two bytes before "far" were never written there and read back as zeros.
  ASSERT_EQ(s.part_file_upkeep(), 0);
  ASSERT_EQ(write_str(s, (5ull << 30) + 7, "far"), 0);
  ASSERT_EQ(read_str(s, (5ull << 30) + 5, 5, got), 0);
  EXPECT_EQ(got, std::string("\0\0far", 5));
}

// The first write cuts the 100-byte file back to 40. Offset 45 falls 5 bytes into inner (40 + 5),
// whose missing parent folder is created and which is sized to 30.
TEST_F(LayoutTest, FirstWriteSizesFileExactly) {
  TorrentStorage s;
  make_multi(s, "t", {{"long", 40}, {"new/inner", 30}}, 16);
  fs::path base = root_ / "t";
  put_file(base / "long", std::string(100, 'x'));
  ASSERT_EQ(write_str(s, 0, "AB"), 0);
  EXPECT_EQ(fs::file_size(base / "long"), 40u);  // cut back
  ASSERT_EQ(write_str(s, 45, "CD"), 0);            // parent folder created
  EXPECT_EQ(fs::file_size(base / "new/inner"), 30u);
  EXPECT_EQ(get_file(base / "new/inner").substr(5, 2), "CD");
}

// Both files get the full 8 MiB length. Only the non-sparse one must have at least that much
// allocated, while the sparse one must have less than half.
TEST_F(LayoutTest, SparseSettingDecidesPreallocation) {
  const uint64_t size = 8 << 20;
  for (bool sparse : {false, true}) {
    TorrentStorage s;
    std::string name = sparse ? "sparse" : "full";
    make_multi(s, name, {{"big", size}}, 1 << 20);
    s.config.sparse_files = sparse;
    ASSERT_EQ(write_str(s, 0, "x"), 0);
    uint64_t blocks = 0;
    ASSERT_EQ(os::allocated_bytes(u16(root_ / name / "big"), blocks), 0);
    EXPECT_EQ(fs::file_size(root_ / name / "big"), size);
    if (sparse)
      EXPECT_LT(blocks, size / 2);
    else
      EXPECT_GE(blocks, size);
  }
}

// With compact allocation the file grows only to the end of the write, 200 + 50 = 250 bytes, not
// to 1000.
TEST_F(LayoutTest, CompactAllocationLeavesFileLengthAlone) {
  TorrentStorage s;
  make_multi(s, "t", {{"f", 1000}}, 100);
  s.config.compact = true;
  ASSERT_EQ(write_str(s, 200, pattern(0, 50)), 0);
  EXPECT_EQ(fs::file_size(root_ / "t" / "f"), 250u);
}

// present covers [0,20) but holds 12 bytes, missing covers [20,30), and nodir/x covers [30,40).
// Reading 20 bytes from 0 comes up short, giving not_found. A read from 35 for 6 bytes ends at 41,
// past the 40-byte stream.
TEST_F(LayoutTest, ErrorsAreTheProgramsNumbers) {
  TorrentStorage s;
  make_multi(s, "t", {{"present", 20}, {"missing", 10}, {"nodir/x", 10}}, 16);
  put_file(root_ / "t" / "present", std::string(12, 'p'));  // 8 bytes short
  std::string got;
  EXPECT_EQ(read_str(s, 0, 12, got), 0);
  EXPECT_EQ(read_str(s, 0, 20, got), err::not_found);
  EXPECT_EQ(read_str(s, 20, 5, got), err::file_not_found);
  EXPECT_EQ(read_str(s, 30, 5, got), err::path_not_found);
  EXPECT_EQ(read_str(s, 35, 6, got), err::invalid_data);  // past the end of the stream
  Sha1Digest d;
  EXPECT_EQ(hash_range(s, 20, 10, d), err::file_not_found);
  // A read-only handle is replaced when a write comes.
  ASSERT_EQ(read_str(s, 0, 4, got), 0);
  ASSERT_EQ(write_str(s, 0, "WXYZ"), 0);
  s.close_file(0);
  EXPECT_EQ(get_file(root_ / "t" / "present").substr(0, 4), "WXYZ");
}

// The skipped file is still created at its full size, and the empty file is created too. blocked/x
// fails because blocked is a file, and after is never reached. Once the blocker is gone, a second
// call succeeds.
TEST_F(LayoutTest, AllocateCreatesEveryFileAndStopsAtFirstError) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 100}, {"skipped", 50}, {"e", 0}, {"blocked/x", 10}, {"after", 10}}, 64);
  s.file(1).priority = kPrioritySkip;
  put_file(root_ / "t" / "blocked", "a file where a folder should be");
  EXPECT_EQ(s.allocate_files(), err::path_not_found);
  EXPECT_EQ(fs::file_size(root_ / "t" / "a"), 100u);
  EXPECT_EQ(fs::file_size(root_ / "t" / "skipped"), 50u);
  EXPECT_TRUE(fs::exists(root_ / "t" / "e"));
  EXPECT_FALSE(fs::exists(root_ / "t" / "after"));
  EXPECT_FALSE(s.files()[0].handle.valid());  // closed again
  fs::remove(root_ / "t" / "blocked");
  EXPECT_EQ(s.allocate_files(), 0);
  EXPECT_EQ(fs::file_size(root_ / "t" / "after"), 10u);
}

// a is piece 0, b spans pieces 1-2, and c spans pieces 2-3. With pieces 0 and 1 only a is
// complete; adding piece 2 completes b too. c still needs piece 3.
TEST_F(LayoutTest, CloseCompletedFilesAsksOnlyForCompleteWrittenFiles) {
  TorrentStorage s;
  // Pieces of 10: a = piece 0, b = pieces 1-2, c = pieces 2-3.
  make_multi(s, "t", {{"a", 10}, {"b", 15}, {"c", 15}}, 10);
  std::vector<int> asked;
  s.queue_close = [&](int index) { asked.push_back(index); };
  ASSERT_EQ(write_str(s, 0, pattern(0, 10)), 0);   // a, opened for writing
  ASSERT_EQ(write_str(s, 10, pattern(10, 10)), 0);  // b
  std::string got;
  ASSERT_EQ(read_str(s, 30, 1, got), err::file_not_found);  // c not written
  uint8_t have = 0b0011;                                      // pieces 0 and 1
  s.close_completed_files({&have, 1}, 10);
  EXPECT_EQ(asked, std::vector<int>{0});
  asked.clear();
  have = 0b0111;
  s.close_completed_files({&have, 1}, 10);
  EXPECT_EQ(asked, (std::vector<int>{0, 1}));
}

// A multi-file storage gets its trimmed name appended to the folder, unless the folder already
// ends in that name or already holds the data. A single file uses the folder as given.
TEST_F(LayoutTest, ChooseSavePathTable) {
  struct Case {
    const char* what;
    bool multi;
    std::string folder;
    bool existing_data;
    std::string expected;  // relative to root
  } cases[] = {
      {"own folder inside", true, "dl", false, "dl/Name"},
      {"folder already named so", true, "dl/Name", false, "dl/Name"},
      {"trailing slash", true, "dl/Name/", false, "dl/Name/"},
      {"folder holds the data", true, "data", true, "data"},
      {"single file", false, "dl", false, "dl"},
  };
  for (const Case& c : cases) {
    TorrentStorage s;
    if (c.multi) s.set_multi_file_name(u"  Name\t");
    s.add_file(u"sub/file.bin", 1000);
    if (!c.multi) s.set_single_file_name();
    if (c.existing_data) put_file(root_ / c.folder / "sub/file.bin", std::string(1000, 'd'));
    s.choose_save_path(u16(root_ / c.folder));
    EXPECT_EQ(s.base_path(), u16(root_ / c.expected)) << c.what;
  }
}

// For a single file, set_base_path splits at the last slash: "/top.iso" leaves "/" as the base,
// and a path without any slash leaves the base empty.
TEST_F(LayoutTest, SingleFileBasePathSplitsAtLastSlash) {
  TorrentStorage s;
  s.add_file(u"orig.iso", 5);
  s.set_single_file_name();
  EXPECT_EQ(s.name(), u"orig.iso");
  s.set_base_path(u"/data/films/renamed.iso");
  EXPECT_EQ(s.base_path(), u"/data/films");
  EXPECT_EQ(s.name(), u"renamed.iso");
  EXPECT_EQ(s.file_path(0), u"/data/films/renamed.iso");
  s.set_base_path(u"/top.iso");
  EXPECT_EQ(s.base_path(), u"/");
  EXPECT_EQ(s.file_path(0), u"/top.iso");
  s.set_base_path(u"bare.iso");
  EXPECT_EQ(s.base_path(), u"");
  EXPECT_EQ(s.file_path(0), u"bare.iso");
}

// 60,000 + 40,000 = 100,000, which is 0x186A0 and appears in the name in upper-case hex.
TEST_F(LayoutTest, PartFileNameDependsOnlyOnTotalSize) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 60000}, {"b", 40000}}, 16384);
  EXPECT_EQ(s.part_file_path(), u16(root_ / "t" / "~VelloxPartFile_186A0.dat"));
}

// The cases show that one file of the exact size is enough. Files of the wrong size count only
// when at least four are present. A zero-length file that exists also counts as exact.
TEST_F(LayoutTest, LooksLikeExistingDataScoring) {
  struct Case {
    const char* what;
    std::vector<int> present;  // per file: -1 absent, 0 wrong size, 1 right size
    bool expected;
  } cases[] = {
      {"nothing", {-1, -1, -1, -1, -1}, false},
      {"one exact", {-1, -1, 1, -1, -1}, true},
      {"three of another size", {0, 0, 0, -1, -1}, false},
      {"four of another size", {0, 0, 0, 0, -1}, true},
      {"exact size zero-length file counts", {-1, -1, -1, -1, 1}, true},
  };
  for (const Case& c : cases) {
    // Each case uses a new folder, so files from earlier cases do not count.
    fs::path folder = make_temp_folder(root_, "look");
    TorrentStorage s;
    s.set_multi_file_name(u"x");
    Layout layout = {{"a", 10}, {"b", 20}, {"d/c", 30}, {"f", 40}, {"e", 0}};
    for (size_t i = 0; i < layout.size(); ++i) {
      s.add_file(u16(layout[i].first), layout[i].second);
      if (c.present[i] == 1) put_file(folder / layout[i].first, std::string(layout[i].second, 'x'));
      // A wrong size is made by writing one byte more than the file's length.
      if (c.present[i] == 0) put_file(folder / layout[i].first, std::string(layout[i].second + 1, 'x'));
    }
    EXPECT_EQ(s.looks_like_existing_data(u16(folder)), c.expected) << c.what;
  }
}

TEST_F(LayoutTest, AnyFileExists) {
  TorrentStorage s;
  make_multi(s, "t", {{"a", 10}, {"b/c", 10}}, 16);
  // The check passes once any one file exists, whatever its size, even a nested one.
  EXPECT_FALSE(s.any_file_exists());
  put_file(root_ / "t" / "b/c", "x");
  EXPECT_TRUE(s.any_file_exists());
}

// Every piece marked had must have its bytes within the files' current lengths. Piece 1, [10,20),
// needs a to reach 20, and the last piece, [30,40), needs b to reach 15. With nothing had, missing
// files are fine.
TEST_F(LayoutTest, HaveDataIsOnDisk) {
  // Pieces of 10 over a (25) and b (15): piece 2 covers a[20,25) and b[0,5).
  struct Case {
    const char* what;
    uint8_t have;
    int a_len, b_len;  // -1: absent
    bool expected;
  } cases[] = {
      {"nothing had, nothing there", 0b0000, -1, -1, true},
      {"piece 0 had, a missing", 0b0001, -1, -1, false},
      {"piece 0 had, a has 10", 0b0001, 10, -1, true},
      {"piece 1 had, a has 10", 0b0010, 10, -1, false},
      {"piece 2 had: a full, b 5", 0b0100, 25, 5, true},
      {"piece 2 had: b short", 0b0100, 25, 4, false},
      {"last piece had: b full", 0b1000, -1, 15, true},
      {"last piece had: b 14", 0b1000, -1, 14, false},
  };
  for (const Case& c : cases) {
    // The folder is removed before each case, so files from the previous case do not count.
    fs::remove_all(root_ / "t");
    TorrentStorage s;
    make_multi(s, "t", {{"a", 25}, {"b", 15}}, 10);
    if (c.a_len >= 0) put_file(root_ / "t" / "a", std::string(c.a_len, 'a'));
    if (c.b_len >= 0) put_file(root_ / "t" / "b", std::string(c.b_len, 'b'));
    EXPECT_EQ(s.have_data_is_on_disk({&c.have, 1}, 10), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace vx::test
