/*
 * Tests a loader and saver that keep a file alongside two backup copies, "<name>.new" and
 * "<name>.old", using the SavedFileTest fixture's path, write, read and exists helpers. On load,
 * the main file is tried first, then ".new", then ".old". Each copy that exists is passed to a
 * reader callback, which accepts or rejects it. The tests expect `loaded` when the main file is
 * accepted and `restored` when a backup is accepted. They expect `missing_or_damaged` when nothing
 * is accepted, and `unreadable` when a copy exists but cannot be read, which stops the search at
 * that copy. Rejected copies can be reported and are renamed with ".bad" appended. A save leaves
 * the previous main file as ".old" and leaves no ".new" behind.
 */
#include "base/bencode_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/bencode.h"
#include "platform/utf.h"
#include "support/saved_file_test.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// Every test works on "state.dat" in the fixture's folder. `base_` is that path as a narrow
// string, and `path()` is the same path as UTF-16.
class BencodeFileTest : public test::SavedFileTest {
 protected:
  BencodeFileTest() : SavedFileTest("state.dat") {}

  // Loads with the whole-buffer parse as the reader; `got` receives what was
  // accepted.
  int load(std::optional<BencValue>& got) {
    // The reset matters when no copy exists and the reader is never called; without it, a value
    // from an earlier call in the same test would survive.
    got.reset();
    return load_bencoded_file(path(), [&](std::string_view bytes) {
      got = BencValue::parse_whole(bytes);
      // Returning false rejects this copy so the loader moves on. `got` is overwritten on each
      // call, so it ends up holding the accepted value, or nullopt if the last copy tried was
      // damaged.
      return got.has_value();
    });
  }
};

// The generation number inside the encoded dictionary shows which copy the loader accepted.
std::string encoded(int64_t generation) {
  BencValue d = BencValue::make_dict();
  d.dict_set("generation", BencValue::make_int(generation));
  return BencWriter::encode(d);
}

TEST_F(BencodeFileTest, CandidateOrderAndResults) {
  const std::string good_main = encoded(1), good_new = encoded(2), good_old = encoded(3);
  // The bytes are cut before the closing "ee", so the whole-buffer parse fails.
  const std::string damaged = "d10:generationi1";
  struct Case {
    const char* what;
    std::optional<std::string> main, fresh, old;
    int result;
    int64_t generation;  // which content was accepted (0: none)
  };
  // In "everything damaged", the ".new" copy is empty, which also fails to parse.
  const Case cases[] = {
      {"all present: the file itself", good_main, good_new, good_old, bencoded_load::loaded, 1},
      {"only the file", good_main, {}, {}, bencoded_load::loaded, 1},
      {"main damaged: .new next", damaged, good_new, good_old, bencoded_load::restored, 2},
      {"main damaged, no .new: .old", damaged, {}, good_old, bencoded_load::restored, 3},
      {"main and .new damaged: .old", damaged, damaged, good_old, bencoded_load::restored, 3},
      {"main missing: .new", {}, good_new, {}, bencoded_load::restored, 2},
      {"nothing there", {}, {}, {}, bencoded_load::missing_or_damaged, 0},
      {"everything damaged", damaged, "", damaged, bencoded_load::missing_or_damaged, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts with none of the three files present, so copies from an earlier case
    // cannot be picked up.
    for (const char* s : {"", ".new", ".old"}) fs::remove(base_ + s);
    if (c.main) write("", *c.main);
    if (c.fresh) write(".new", *c.fresh);
    if (c.old) write(".old", *c.old);
    std::optional<BencValue> got;
    EXPECT_EQ(load(got), c.result);
    EXPECT_EQ(got.has_value(), c.generation != 0);
    if (got) {
      EXPECT_EQ(got->get_int64("generation"), c.generation);
    }
  }
}

TEST_F(BencodeFileTest, RejectedCopiesAreSetAsideSoNoSaveReplacesTheLastReadableOne) {
  const std::string damaged = "d10:generationi1";
  struct Case {
    const char* what;
    std::optional<std::string> main, old;
    std::vector<std::string> set_aside;  // suffixes
    std::optional<std::string> old_after_save;
  } cases[] = {
      {"main damaged, .old readable", damaged, encoded(3), {".bad"}, encoded(3)},
      {"both damaged", damaged, "garbage", {".bad", ".old.bad"}, std::nullopt},
      {"main readable: nothing set aside", encoded(1), damaged, {}, encoded(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* suffix : {"", ".new", ".old", ".bad", ".old.bad"}) fs::remove(base_ + suffix);
    if (c.main) write("", *c.main);
    if (c.old) write(".old", *c.old);
    std::vector<std::u16string> set_aside;
    // The third argument collects the full paths of the copies set aside, in the order they were
    // rejected.
    load_bencoded_file(path(), [](std::string_view bytes) { return BencValue::parse_whole(bytes).has_value(); },
                       &set_aside);
    std::vector<std::u16string> expected;
    // Expected paths are the file path with ".bad" or ".old.bad" appended, for example
    // "state.dat.old.bad".
    for (const std::string& suffix : c.set_aside) expected.push_back(path() + os::utf8_to_utf16(suffix));
    EXPECT_EQ(set_aside, expected);
    // The damaged bytes are kept as they were.
    if (!c.set_aside.empty()) {
      EXPECT_EQ(read(".bad"), damaged);
    }
    ASSERT_TRUE(save_bencoded_file(path(), encoded(7)));
    // Main is always gone or readable by now. In the first case it was set aside, so the save has
    // nothing to move and ".old" keeps generation 3. In the second case both were set aside, so no
    // ".old" exists. In the third case, main (generation 1) becomes ".old".
    EXPECT_EQ(read(".old"), c.old_after_save);
  }
}

TEST_F(BencodeFileTest, SaveKeepsPreviousAsOldAndLoadsBack) {
  ASSERT_TRUE(save_bencoded_file(path(), encoded(1)));
  EXPECT_EQ(read(""), encoded(1));
  EXPECT_FALSE(exists(".new"));
  // The second save moves generation 1 to ".old" and puts generation 2 in the file itself.
  ASSERT_TRUE(save_bencoded_file(path(), encoded(2)));
  EXPECT_EQ(read(""), encoded(2));
  EXPECT_EQ(read(".old"), encoded(1));
  EXPECT_FALSE(exists(".new"));

  std::optional<BencValue> got;
  EXPECT_EQ(load(got), bencoded_load::loaded);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_int64("generation"), 2);
}

TEST_F(BencodeFileTest, InterruptedSaveIsRestoredFromNew) {
  ASSERT_TRUE(save_bencoded_file(path(), encoded(1)));
  // A save that wrote ".new" and moved the file to ".old" but stopped before
  // the last move.
  write(".new", encoded(2));
  // Simulates the interrupted save: ".old" now holds generation 1, ".new" holds generation 2, and
  // the main file is gone.
  fs::rename(base_, base_ + ".old");
  ASSERT_FALSE(exists(""));

  std::optional<BencValue> got;
  EXPECT_EQ(load(got), bencoded_load::restored);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_int64("generation"), 2);  // the new content, not the old
}

TEST_F(BencodeFileTest, DamagedMainFallsBackToOld) {
  ASSERT_TRUE(save_bencoded_file(path(), encoded(1)));
  ASSERT_TRUE(save_bencoded_file(path(), encoded(2)));
  // Replaces the main file with only the first 7 bytes of its encoding, which no longer parses.
  write("", encoded(2).substr(0, 7));  // cut short on disk
  std::optional<BencValue> got;
  EXPECT_EQ(load(got), bencoded_load::restored);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get_int64("generation"), 1);
}

TEST_F(BencodeFileTest, UnreadableCandidateStopsWithInUse) {
  // A folder under the file's name exists but cannot be read as a file
  // (unlike permission bits, this holds even for root).
  write(".old", encoded(3));
  fs::create_directory(base_);
  std::optional<BencValue> got;
  EXPECT_EQ(load(got), bencoded_load::unreadable);
  EXPECT_FALSE(got);

  // The same for a backup name: the search stops there, ".old" is not tried.
  fs::remove(base_);
  fs::create_directory(base_ + ".new");
  // The main file is missing, so ".new" is the first copy found, and the search stops there even
  // though ".old" exists.
  EXPECT_EQ(load(got), bencoded_load::unreadable);

  // A readable but damaged main file before it does not change that.
  write("", "garbage");
  EXPECT_EQ(load(got), bencoded_load::unreadable);
}

TEST_F(BencodeFileTest, ReaderSeesExactBytes) {
  // Five bytes with an embedded zero. The reader accepts anything, so the result depends only on
  // which copy it found.
  const std::string bytes("3:a\0b", 5);
  write(".new", bytes);
  std::string seen;
  EXPECT_EQ(load_bencoded_file(path(),
                               [&](std::string_view b) {
                                 seen = b;
                                 return true;
                               }),
            bencoded_load::restored);
  EXPECT_EQ(seen, bytes);
}

TEST_F(BencodeFileTest, FailedSaveLeavesFileAndOldUntouched) {
  ASSERT_TRUE(save_bencoded_file(path(), encoded(1)));
  ASSERT_TRUE(save_bencoded_file(path(), encoded(2)));
  // ".new" cannot be created while a folder stands in its place.
  fs::create_directory(base_ + ".new");
  // The save fails, and neither the main file nor ".old" is changed.
  EXPECT_FALSE(save_bencoded_file(path(), encoded(3)));
  EXPECT_EQ(read(""), encoded(2));
  EXPECT_EQ(read(".old"), encoded(1));
}

TEST_F(BencodeFileTest, MissingFolderIsMissingNotInUse) {
  // A path whose folders do not exist counts as missing, not unreadable.
  const std::u16string nowhere = os::utf8_to_utf16((dir_ / "no" / "such" / "x.dat").string());
  EXPECT_EQ(load_bencoded_file(nowhere, [](std::string_view) { return true; }),
            bencoded_load::missing_or_damaged);
}

}  // namespace
}  // namespace vx
