/*
 * Tests how a multi-file or single-file storage moves its data to a new base path and deletes it.
 * Each case fills a storage with a known byte pattern through the fixture helpers. It then acts on
 * the disk and checks the resulting tree, the base path and that every byte still reads back. A
 * move either completes or leaves the old location as it was, and it never replaces a file already
 * at the target.
 */
#include "base/log.h"
#include "platform/error_codes.h"
#include "platform/fs.h"
#include "storage/storage_fixture.h"

namespace vx::test {
namespace {

using Layout = std::vector<std::pair<std::string, uint64_t>>;

class MoveTest : public StorageTest {
 protected:
  // The last entry is the one make_full marks as skipped, so its bytes live in the part file and
  // it never appears in expected_tree.
  const Layout layout_ = {{"a", 3000}, {"sub/b", 5000}, {"sub/deep/c", 100}, {"skipped", 70000}};

  // A torrent at root/name with all data written, "skipped" in the part file.
  void make_full(TorrentStorage& s, const fs::path& base_parent, const std::string& name) {
    s.set_multi_file_name(u16(name));
    for (auto& [path, size] : layout_) s.add_file(u16(path), size);
    s.piece_length = 4096;
    // Rounds up, so the 78100 bytes of layout_ give (78100 + 4095) / 4096 = 20 pieces.
    s.piece_count = uint32_t((s.total_size() + 4095) / 4096);
    s.set_base_path(u16(base_parent / name));
    s.file(3).priority = kPrioritySkip;
    // The upkeep runs before the write, so the skipped file's 70000 bytes go into the part file
    // instead of a file of its own.
    ASSERT_EQ(s.part_file_upkeep(), 0);
    ASSERT_EQ(write_str(s, 0, pattern(0, size_t(s.total_size()))), 0);
  }
  void expect_data(TorrentStorage& s) {
    std::string got;
    ASSERT_EQ(read_str(s, 0, size_t(s.total_size()), got), 0);
    EXPECT_TRUE(got == pattern(0, size_t(s.total_size())));
    s.close_file(-1);
  }
  std::set<std::string> expected_tree() const {
    return {"a", "sub/", "sub/b", "sub/deep/", "sub/deep/c", "~VelloxPartFile_13114.dat"};
  }
};

TEST_F(MoveTest, MultiFileMoveKeepsAllData) {
  TorrentStorage s;
  make_full(s, root_, "T");
  // Clearing the log first lets the check below find the move's message as the last line.
  log_clear();
  fs::path target = root_ / "done" / "later" / "T";  // parents do not exist yet
  ASSERT_EQ(s.move_to(u16(target)), 0);
  EXPECT_EQ(s.base_path(), u16(target));
  EXPECT_FALSE(fs::exists(root_ / "T"));
  EXPECT_EQ(tree(target), expected_tree());
  ASSERT_GE(log_count(), 1u);
  EXPECT_NE(log_line(log_count() - 1)->find(u"Moving files from '" + u16(root_ / "T") + u"' to '"),
            std::u16string::npos);
  expect_data(s);
}

TEST_F(MoveTest, MoveNeverReplacesAnExistingFile) {
  TorrentStorage s;
  make_full(s, root_, "T");
  fs::path target = root_ / "dest" / "T";
  put_file(target / "sub/b", "precious");
  // The existing sub/b makes the whole move fail, and the checks below show that no other file
  // reached the target and that reads still use the old path.
  EXPECT_EQ(s.move_to(u16(target)), os::error_already_exists);
  EXPECT_EQ(get_file(target / "sub/b"), "precious");
  EXPECT_EQ(tree(target), (std::set<std::string>{"sub/", "sub/b"}));  // nothing moved in
  EXPECT_EQ(s.base_path(), u16(root_ / "T"));
  expect_data(s);
}

TEST_F(MoveTest, ExistingEmptyTargetFolderIsFilled) {
  TorrentStorage s;
  make_full(s, root_, "T");
  fs::path target = root_ / "dest" / "T";
  fs::create_directories(target);
  // The folder is not empty, so filling it means adding the torrent's files beside an unrelated
  // file that is left in place.
  put_file(root_ / "dest" / "T" / "unrelated", "keep");
  ASSERT_EQ(s.move_to(u16(target)), 0);
  std::set<std::string> want = expected_tree();
  want.insert("unrelated");
  EXPECT_EQ(tree(target), want);
  EXPECT_FALSE(fs::exists(root_ / "T"));  // emptied old folders removed
  expect_data(s);
}

TEST_F(MoveTest, FailedMoveOneByOnePutsMovedFilesBack) {
  TorrentStorage s;
  make_full(s, root_, "T");
  fs::path target = root_ / "dest" / "T";
  // A plain file named sub stands where the torrent needs a folder, so the move stops with
  // path_not_found. Every file is back in the old tree, and the target holds only the blocker.
  put_file(target / "sub", "a file where the torrent needs a folder");
  EXPECT_EQ(s.move_to(u16(target)), err::path_not_found);
  EXPECT_EQ(tree(root_ / "T"), expected_tree());
  EXPECT_EQ(tree(target), std::set<std::string>{"sub"});
  EXPECT_EQ(s.base_path(), u16(root_ / "T"));
  expect_data(s);
}

TEST_F(MoveTest, SingleFileMove) {
  TorrentStorage s;
  s.add_file(u"movie.bin", 5000);
  s.set_single_file_name();
  s.piece_length = 4096;
  s.piece_count = 2;
  fs::create_directories(root_ / "in");
  // For a single-file storage the base path names the file itself, while move_to takes the folder
  // it should go into.
  s.set_base_path(u16(root_ / "in" / "movie.bin"));
  put_file(root_ / "in" / "other", "stays");
  ASSERT_EQ(write_str(s, 0, pattern(0, 5000)), 0);
  put_file(root_ / "taken" / "movie.bin", "occupied");
  // The folder taken already holds movie.bin, so this move is refused; the next one goes to a
  // folder that does not exist yet.
  EXPECT_EQ(s.move_to(u16(root_ / "taken")), os::error_already_exists);
  EXPECT_EQ(get_file(root_ / "taken" / "movie.bin"), "occupied");
  ASSERT_EQ(s.move_to(u16(root_ / "out" / "new")), 0);
  EXPECT_EQ(get_file(root_ / "out" / "new" / "movie.bin"), pattern(0, 5000));
  EXPECT_EQ(tree(root_ / "in"), std::set<std::string>{"other"});  // the folder itself stays
  expect_data(s);
}

// /dev/shm is a memory file system on Linux; the test needs it to differ
// from the temporary folder's file system.
TEST_F(MoveTest, MoveAcrossFileSystemsCopiesAndRemoves) {
  fs::path shm = "/dev/shm";
  std::error_code ec;
  // Skips rather than fails when no second file system is at hand, because a move within one file
  // system would not exercise copying.
  if (!fs::is_directory(shm, ec) || os::same_file_system(u16(shm), u16(root_)))
    GTEST_SKIP() << "no second file system";
  fs::path other = make_temp_folder(shm, "x");
  extra_.push_back(other);
  ASSERT_FALSE(os::same_file_system(u16(other), u16(root_)));

  TorrentStorage s;
  make_full(s, root_, "T");
  ASSERT_EQ(s.move_to(u16(other / "T")), 0);
  EXPECT_EQ(tree(other / "T"), expected_tree());
  EXPECT_FALSE(fs::exists(root_ / "T"));
  expect_data(s);

  // And back, onto a taken name: nothing is replaced or lost.
  put_file(root_ / "T" / "a", "mine");
  EXPECT_EQ(s.move_to(u16(root_ / "T")), os::error_already_exists);
  EXPECT_EQ(get_file(root_ / "T" / "a"), "mine");
  EXPECT_EQ(tree(other / "T"), expected_tree());
  expect_data(s);
}

TEST_F(MoveTest, DeleteRemovesOnlyTheTorrentsFilesAndEmptiedFolders) {
  TorrentStorage s;
  make_full(s, root_, "T");
  put_file(root_ / "T" / "sub" / "user-notes.txt", "mine");
  put_file(root_ / "beside", "outside");
  ASSERT_EQ(s.delete_data(), 0);
  // T/sub/ survives only because of the user's file, and T/ survives as its parent, while
  // T/sub/deep/ and the part file go.
  EXPECT_EQ(tree(root_), (std::set<std::string>{"T/", "T/sub/", "T/sub/user-notes.txt", "beside"}));

  // Once the user's file is gone, a fresh storage with the same layout rewrites all data, and its
  // delete removes T entirely.
  fs::remove(root_ / "T" / "sub" / "user-notes.txt");
  TorrentStorage again;
  make_full(again, root_, "T");
  ASSERT_EQ(again.delete_data(), 0);
  EXPECT_EQ(tree(root_), std::set<std::string>{"beside"});
}

TEST_F(MoveTest, DeleteSingleFileLeavesItsFolder) {
  TorrentStorage s;
  s.add_file(u"one.bin", 10);
  s.set_single_file_name();
  s.set_base_path(u16(root_ / "one.bin"));
  put_file(root_ / "one.bin", "0123456789");
  put_file(root_ / "two.bin", "x");
  ASSERT_EQ(s.delete_data(), 0);
  // root_ is the folder holding the single file, so it stays, along with the unrelated two.bin.
  EXPECT_EQ(tree(root_), std::set<std::string>{"two.bin"});
}

}  // namespace
}  // namespace vx::test
