/*
 * Checks the path-cleaning helpers against tables of inputs and expected outputs, then drives a
 * TorrentStorage with hostile file names through allocate, write, read, part-file upkeep, move and
 * delete. The tables set the expected results of safe_path_component, safe_relative_path,
 * unique_file_paths, path_stays_under and safe_join. HostilePathTest moves root_ four folders
 * down. A path that climbs up to four levels therefore still lands under the test's own folder,
 * and expect_confined checks every entry there against the allowed prefixes after each step.
 */
#include "platform/error_codes.h"
#include "storage/safe_path.h"
#include "storage/storage_fixture.h"

namespace vx::test {
namespace {

using namespace std::string_literals;

// Each row gives an input, its expected single-component form and its expected relative form. In
// the component form every '/' becomes '_'. In the relative form '/' survives, but each empty, '.'
// or '..' segment becomes '_'. In both forms a backslash, NUL and control bytes up to 0x1f, and
// also 0x7f, become '_'.
TEST(SafePath, ComponentsAndRelativePaths) {
  struct Case {
    std::u16string in, component, relative;
  } cases[] = {
      {u"plain.txt", u"plain.txt", u"plain.txt"},
      {u"", u"_", u"_"},
      {u".", u"_", u"_"},
      {u"..", u"_", u"_"},
      {u"...", u"...", u"..."},
      {u"../../etc/passwd", u".._.._etc_passwd", u"_/_/etc/passwd"},
      {u"/etc/passwd", u"_etc_passwd", u"_/etc/passwd"},
      {u"a\\..\\..\\b", u"a_.._.._b", u"a_.._.._b"},
      {u"nul\0byte"s, u"nul_byte", u"nul_byte"},
      {u"ctl\x01\x1f\x7f.", u"ctl___.", u"ctl___."},
      {u"a//b/", u"a__b_", u"a/_/b/_"},
      {u"sub/./x", u"sub_._x", u"sub/_/x"},
      {u"caf\u00e9/\u65e5\u672c", u"caf\u00e9_\u65e5\u672c", u"caf\u00e9/\u65e5\u672c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(safe_path_component(c.in), c.component);
    EXPECT_EQ(safe_relative_path(c.in), c.relative);
  }
}

// Paths are compared by their cleaned on-disk form, so 'a\\b' and 'a_b' collide while 'a/b' does
// not. A later holder of a name gets the lowest free number before the extension. An extension is
// the part after the last dot of the last component, unless that dot is the component's first
// character. A file whose name a later path needs as a folder is renamed too.
TEST(SafePath, FilesThatWouldShareOneFileOnDiskGetNumberedNames) {
  using Paths = std::vector<std::u16string>;
  struct Case {
    const char* what;
    Paths in, out;
  } cases[] = {
      {"distinct paths stay", {u"a.bin", u"d/a.bin", u"b"}, {u"a.bin", u"d/a.bin", u"b"}},
      {"a path listed twice", {u"d/a.bin", u"d/a.bin"}, {u"d/a.bin", u"d/a.1.bin"}},
      {"three times, no extension", {u"x", u"x", u"x"}, {u"x", u"x.1", u"x.2"}},
      {"a numbered name already taken", {u"a.bin", u"a.1.bin", u"a.bin"}, {u"a.bin", u"a.1.bin", u"a.2.bin"}},
      {"a dot in a folder is no extension", {u"v1.0/readme", u"v1.0/readme"}, {u"v1.0/readme", u"v1.0/readme.1"}},
      {"a leading dot is no extension", {u".cfg", u".cfg"}, {u".cfg", u".cfg.1"}},
      {"the same on-disk form", {u"a\\b", u"a/b", u"a_b"}, {u"a\\b", u"a/b", u"a_b.1"}},
      {"a file where a folder is needed", {u"d", u"d/e"}, {u"d.1", u"d/e"}},
  };
  for (const Case& c : cases) EXPECT_EQ(unique_file_paths(c.in), c.out) << c.what;
}

// A path counts as under the base only when it lies strictly below it, with non-empty segments
// that are not '.', '..' or contain NUL. A trailing '/' on the base is accepted, but a sibling
// sharing the prefix, such as '/d/tx', is not. An empty base accepts only relative paths.
TEST(SafePath, StaysUnder) {
  struct Case {
    const char16_t* base;
    std::u16string path;
    bool under;
  } cases[] = {
      {u"/d/t", u"/d/t/a", true},
      {u"/d/t/", u"/d/t/a/b", true},
      {u"/d/t", u"/d/t", false},
      {u"/d/t", u"/d/t/", false},
      {u"/d/t", u"/d/tx/a", false},
      {u"/d/t", u"/d/t/../x", false},
      {u"/d/t", u"/d/t/a/./b", false},
      {u"/d/t", u"/d/t/a//b", false},
      {u"/d/t", u"/d/t/a\0b"s, false},
      {u"/d/t", u"/e/a", false},
      {u"", u"a/b", true},
      {u"", u"/a", false},
      {u"/", u"/a", true},
  };
  // The path is narrowed to bytes only for the failure message.
  for (const Case& c : cases) EXPECT_EQ(path_stays_under(c.base, c.path), c.under) << std::string(c.path.begin(), c.path.end());
  // The last argument picks the cleaner: false keeps folders as safe_relative_path does, true
  // flattens as safe_path_component does.
  EXPECT_EQ(safe_join(u"/d/t", u"../x", false), u"/d/t/_/x");
  EXPECT_EQ(safe_join(u"/d/t", u"../x", true), u"/d/t/.._x");
}

// Hostile names from a .torrent: every operation keeps to the torrent's
// folder inside a sandbox; nothing appears anywhere else.
class HostilePathTest : public StorageTest {
 protected:
  // The test works four levels below its own folder, so that a path that
  // climbs out is still caught (and cleaned up) inside that folder.
  static constexpr const char* kDepth = "l1/l2/l3/l4/";
  // root_ is moved down after the base SetUp has created it, and top_ keeps the folder the base
  // class owns.
  void SetUp() override {
    StorageTest::SetUp();
    top_ = root_;
    root_ = top_ / kDepth;
    fs::create_directories(root_);
  }
  // root_ is restored before the base TearDown, which removes root_; at depth, the upper levels
  // would stay behind.
  void TearDown() override {
    root_ = top_;
    StorageTest::TearDown();
  }
  // Every entry below the test's own folder must lie under one of the
  // allowed prefixes (relative to root_).
  void expect_confined(const std::vector<std::string>& allowed_below_root, const char* step) {
    std::vector<std::string> allowed;
    for (const std::string& prefix : allowed_below_root) allowed.push_back(kDepth + prefix);
    // tree walks all of top_, so anything a climbing path writes above root_ is seen too.
    for (const std::string& entry : tree(top_)) {
      bool ok = false;  // inside a prefix, or one of the folders leading to it
      // A folder entry passes when it leads to an allowed prefix, as 'l1/' leads to
      // 'l1/l2/l3/l4/box/dl/_/'. A file passes only inside a prefix.
      for (const std::string& prefix : allowed)
        ok = ok || entry.compare(0, prefix.size(), prefix) == 0 || (entry.back() == '/' && prefix.rfind(entry, 0) == 0);
      EXPECT_TRUE(ok) << step << ": " << entry;
    }
  }
  // The folder the base class created and removes.
  fs::path top_;
};

TEST_F(HostilePathTest, MultiFileTorrentNeverLeavesItsFolder) {
  const std::vector<std::u16string> hostile = {
      u"../escape1",        u"../../escape2",       u"/tmp/absolute",        u"a/../../escape3",
      u"..\\..\\escape4",   u"nul\0../../x"s,       u"ctl\x01/\x02\x03",     u"sub/./.././../escape5",
      u"ok/normal.txt",
  };
  fs::create_directories(root_ / "box" / "dl");
  TorrentStorage s;
  // The torrent name itself climbs; the base path check below expects it cleaned to '_'.
  s.set_multi_file_name(u"..");
  for (size_t i = 0; i < hostile.size(); ++i) s.add_file(hostile[i], 1000 + i);
  s.piece_length = 4096;
  // Sizes 1000 to 1008 total 9036 bytes, and (9036 + 4095) / 4096 gives 3 pieces.
  s.piece_count = uint32_t((s.total_size() + 4095) / 4096);
  s.choose_save_path(u16(root_ / "box" / "dl"));
  EXPECT_EQ(s.base_path(), u16(root_ / "box" / "dl" / "_"));
  // Every file path is checked before anything touches the disk.
  for (size_t i = 0; i < hostile.size(); ++i) {
    std::u16string p = s.file_path(i);
    EXPECT_TRUE(path_stays_under(s.base_path(), p)) << i;
  }
  const std::vector<std::string> inside = {"box/dl/_/"};

  ASSERT_EQ(s.allocate_files(), 0);
  expect_confined(inside, "allocate");
  // One write spanning the whole torrent crosses every file boundary.
  ASSERT_EQ(write_str(s, 0, pattern(0, size_t(s.total_size()))), 0);
  std::string got;
  ASSERT_EQ(read_str(s, 0, size_t(s.total_size()), got), 0);
  EXPECT_TRUE(got == pattern(0, size_t(s.total_size())));
  expect_confined(inside, "write");

  // Skipped files go to the part file and come back.
  s.close_file(-1);
  // Removing every file after closing the handles means the round trip below can only pass through
  // the part file.
  for (size_t i = 0; i < hostile.size(); ++i) fs::remove(os::utf16_to_utf8(s.file_path(i)));
  // Files 0, 2, 4, 6 and 8 are skipped, so upkeep must route their bytes to the part file.
  // Restoring normal priority and running upkeep again must put them back.
  for (size_t i = 0; i < hostile.size(); i += 2) s.file(i).priority = kPrioritySkip;
  ASSERT_EQ(s.part_file_upkeep(), 0);
  ASSERT_EQ(write_str(s, 0, pattern(0, size_t(s.total_size()))), 0);
  for (size_t i = 0; i < hostile.size(); ++i) s.file(i).priority = kPriorityNormal;
  ASSERT_EQ(s.part_file_upkeep(), 0);
  ASSERT_EQ(read_str(s, 0, size_t(s.total_size()), got), 0);
  EXPECT_TRUE(got == pattern(0, size_t(s.total_size())));
  expect_confined(inside, "part file");

  // The move may leave box/dl/ behind, but not its '_' folder.
  ASSERT_EQ(s.move_to(u16(root_ / "box" / "moved")), 0);
  expect_confined({"box/moved/", "box/dl/"}, "move");
  EXPECT_FALSE(fs::exists(root_ / "box" / "dl" / "_"));
  ASSERT_EQ(read_str(s, 0, size_t(s.total_size()), got), 0);
  EXPECT_TRUE(got == pattern(0, size_t(s.total_size())));

  // A file the torrent does not know, one level up, survives the delete.
  put_file(root_ / "box" / "precious", "keep");
  // The emptied box/dl/ stays because the test created it, not the storage.
  ASSERT_EQ(s.delete_data(), 0);
  EXPECT_EQ(tree(root_), (std::set<std::string>{"box/", "box/dl/", "box/precious"}));
}

// Names that collapse onto one on-disk name ("." and ".." both become "_",
// which another file needs as a folder) fail cleanly and stay inside.
TEST_F(HostilePathTest, CollidingNamesFailInside) {
  TorrentStorage s;
  s.set_multi_file_name(u"t");
  for (std::u16string name : {u"."s, u""s, u".."s, u"../x"s}) s.add_file(name, 10);
  s.piece_length = 64;
  s.piece_count = 1;
  s.set_base_path(u16(root_ / "box" / "t"));
  // Write and allocation must both fail on the collision, and expect_confined still checks that
  // nothing leaked.
  EXPECT_NE(write_str(s, 0, pattern(0, 40)), 0);
  EXPECT_NE(s.allocate_files(), 0);
  expect_confined({"box/t/"}, "collision");
  // Even after the failures, delete_data succeeds and leaves nothing under box/.
  ASSERT_EQ(s.delete_data(), 0);
  EXPECT_EQ(tree(root_), std::set<std::string>{"box/"});
}

TEST_F(HostilePathTest, SingleFileNamesStayInTheFolder) {
  // Each name gets a fresh box/ that is removed at the end of the pass, so the counts below refer
  // to this name alone.
  for (std::u16string name : {u"../../evil"s, u"/etc/evil"s, u".."s, u""s, u"a\\..\\b"s, u"x\0y"s}) {
    fs::create_directories(root_ / "box");
    TorrentStorage s;
    s.add_file(name, 100);
    s.set_single_file_name();
    s.piece_length = 64;
    // 100 bytes need two pieces of 64.
    s.piece_count = 2;
    s.choose_save_path(u16(root_ / "box"));
    ASSERT_EQ(write_str(s, 0, pattern(0, 100)), 0);
    ASSERT_EQ(s.allocate_files(), 0);
    expect_confined({"box/"}, "write");
    // Exactly one entry: the cleaned file, with no folders made from its '..' or '/' parts.
    EXPECT_EQ(tree(root_ / "box").size(), 1u);
    ASSERT_EQ(s.move_to(u16(root_ / "box" / "moved")), 0);
    expect_confined({"box/"}, "move");
    ASSERT_EQ(s.delete_data(), 0);
    // Delete leaves the emptied destination folder box/moved/ in place.
    EXPECT_EQ(tree(root_), (std::set<std::string>{"box/", "box/moved/"}));
    fs::remove_all(root_ / "box");
  }
}

}  // namespace
}  // namespace vx::test
