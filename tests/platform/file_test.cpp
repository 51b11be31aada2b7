/*
 * Exercises the file layer on a real temporary folder. It covers open modes and the program error
 * numbers they return, and exact, positioned and vectored transfers. It also covers sizing,
 * syncing, whole-file and safe saves, private modes, listing, and rename versus move. FileTest
 * gives each test its own folder under the temp directory and removes it in TearDown, together
 * with other_, which only the cross-file-system test fills. path() joins a name to that folder and
 * converts it to UTF-16, the form every file call takes. put writes fixtures through
 * std::ofstream, and get reads them back through read_whole_file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error_codes.h"
#include "platform/file.h"
#include "platform/utf.h"

namespace vx::os {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_folder(fs::temp_directory_path()); }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps remove_all from throwing during teardown, so cleanup cannot
    // fail a test.
    fs::remove_all(root_, ignored);
    if (!other_.empty()) fs::remove_all(other_, ignored);
  }

  static fs::path make_folder(const fs::path& base) {
    // The static counter keeps names distinct between tests in one process, and the pid keeps them
    // distinct between processes running the suite at once.
    static std::atomic<int> counter{0};
    fs::path p = base / ("vx_file_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(p);
    return p;
  }

  std::u16string path(const std::string& name) const { return utf8_to_utf16((root_ / name).string()); }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  std::string get(const std::string& name) const {
    auto bytes = read_whole_file(path(name));
    // A missing file reads as the marker "<missing>", which no test writes, so an EXPECT_EQ on get
    // shows the absence in its output.
    return bytes ? *bytes : "<missing>";
  }

  fs::path root_, other_;
};

TEST_F(FileTest, OpenErrorsTellFileFromFolder) {
  put("file", "x");
  fs::create_directory(root_ / "dir");
  struct Case {
    const char* name;
    int mode;
    int result;
  } cases[] = {
      {"missing", open_read, err::file_not_found},
      {"missing_dir/file", open_read, err::path_not_found},
      {"missing_dir/file", open_write, err::path_not_found},
      {"missing_dir/file", open_create, err::path_not_found},
      {"file/below", open_read, err::path_not_found},  // a file where a folder should be
      {"dir", open_read, err::access_denied},          // folders are not read as files
      {"dir", open_read_whole, err::access_denied},
      {"dir", open_write, err::access_denied},
      {"dir", open_attributes, 0},
      {"file", open_attributes, 0},
      {"file", open_check, 0},
      {"missing", open_attributes, err::file_not_found},
      {"dir", open_create_private, err::access_denied},
      {"file", 8, errno_tag | EINVAL},
  };
  // Each case also checks that the handle stays invalid on every failure and is valid only on
  // success.
  for (const Case& c : cases) {
    FileHandle handle;
    EXPECT_EQ(open_file(path(c.name), c.mode, handle), c.result) << c.name << " mode " << c.mode;
    EXPECT_EQ(handle.valid(), c.result == 0) << c.name;
  }
  FileHandle handle;
  // A path with an embedded NUL cannot be handed to the system as a C string. It is refused with
  // EINVAL rather than being cut short and opening "file".
  EXPECT_EQ(open_file(path("file") + u'\0' + u"x", open_read, handle), errno_tag | EINVAL);
}

TEST_F(FileTest, ModesCreateKeepOrTruncate) {
  FileHandle handle;
  ASSERT_EQ(open_file(path("new"), open_write, handle), 0);  // created
  ASSERT_EQ(write_exact(handle, "hello", 5), 0);
  handle.close();
  // open_write keeps existing bytes and writes from offset 0, so "J" over "hello" gives "Jello".
  // open_create, below, empties the file.
  ASSERT_EQ(open_file(path("new"), open_write, handle), 0);  // kept
  ASSERT_EQ(write_exact(handle, "J", 1), 0);
  handle.close();
  EXPECT_EQ(get("new"), "Jello");
  ASSERT_EQ(open_file(path("new"), open_create, handle), 0);  // truncated
  handle.close();
  EXPECT_EQ(get("new"), "");
}

// What the program keeps in its settings folder stays private even when the
// user's umask would let everyone read and write it.
TEST_F(FileTest, PrivateFilesAreOwnerOnlyWhateverTheUmask) {
  // With umask 0, a plain create gets 0666, so a 0600 result can only come from the file layer.
  // The old mask is restored before the mode checks.
  const mode_t old_mask = ::umask(0);
  auto mode_of = [&](const std::string& name) {
    struct stat st{};
    EXPECT_EQ(::stat((root_ / name).c_str(), &st), 0) << name;
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
    // the result compares directly with 0600.
    return st.st_mode & 07777;
  };
  // A file that was there with a looser mode is tightened too.
  std::ofstream(root_ / "copy.torrent") << "old";
  // fs::perms::all is 0777, looser than the 0600 expected afterwards.
  fs::permissions(root_ / "copy.torrent", fs::perms::all);
  std::ofstream(root_ / "resume.dat") << "old";
  fs::permissions(root_ / "resume.dat", fs::perms::all);
  EXPECT_EQ(write_private_file(path("copy.torrent"), "d1:ai1ee"), 0);
  EXPECT_EQ(write_private_file(path("new.torrent"), "d1:ai1ee"), 0);
  EXPECT_TRUE(save_file_safely(path("resume.dat"), "de"));
  EXPECT_TRUE(save_file_safely(path("settings.dat"), "de"));
  // The control: a plain write follows the umask.
  EXPECT_TRUE(write_whole_file(path("plain.bin"), "x"));
  ::umask(old_mask);
  for (const char* name : {"copy.torrent", "new.torrent", "resume.dat", "settings.dat"})
    EXPECT_EQ(mode_of(name), 0600u) << name;
  // The control file shows that the 0600 above is not a side effect of the test setup.
  EXPECT_EQ(mode_of("plain.bin"), 0666u);
}

TEST_F(FileTest, ShortReadIsNotFound) {
  put("short", "abc");
  FileHandle handle;
  ASSERT_EQ(open_file(path("short"), open_read, handle), 0);
  char buffer[8] = {};
  // read_exact needs four bytes but the file holds three, so the short read is err::not_found, not
  // a partial success.
  EXPECT_EQ(read_exact(handle, buffer, 4), err::not_found);
  EXPECT_EQ(read_at(handle, 0, buffer, 3), 0);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  // Offset 1 with length 3 needs byte 3, one past the end. An offset equal to the size also fails
  // on the next line.
  EXPECT_EQ(read_at(handle, 1, buffer, 3), err::not_found);
  EXPECT_EQ(read_at(handle, 3, buffer, 1), err::not_found);
  // A zero-length read succeeds.
  EXPECT_EQ(read_at(handle, 0, buffer, 0), 0);
  // An offset whose end would pass UINT64_MAX is refused with EINVAL rather than read.
  EXPECT_EQ(read_at(handle, UINT64_MAX - 1, buffer, 2), errno_tag | EINVAL);
}

TEST_F(FileTest, PositionedWritesSizesAndSync) {
  FileHandle handle;
  ASSERT_EQ(open_file(path("data"), open_write, handle), 0);
  ASSERT_EQ(write_at(handle, 4, "tail", 4), 0);  // the gap reads as zeros
  ASSERT_EQ(write_at(handle, 0, "he", 2), 0);
  uint64_t size = 0;
  ASSERT_EQ(file_size(handle, size), 0);
  // The size is the end of the farthest write, 4 + 4 = 8, not the count of bytes written, which is
  // 6.
  EXPECT_EQ(size, 8u);
  char buffer[8];
  ASSERT_EQ(read_at(handle, 0, buffer, 8), 0);
  EXPECT_EQ(std::string(buffer, 8), std::string("he\0\0tail", 8));

  ASSERT_EQ(set_file_size(handle, 3), 0);  // cut back
  ASSERT_EQ(file_size(handle, size), 0);
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(set_file_size(handle, 1 << 20), 0);  // extended
  // The file is already 1 MiB from set_file_size, so preallocating the same length leaves the size
  // at 1 << 20.
  ASSERT_EQ(preallocate(handle, 1 << 20), 0);
  ASSERT_EQ(file_size(handle, size), 0);
  EXPECT_EQ(size, uint64_t(1) << 20);
  EXPECT_EQ(sync_file(handle), 0);
  EXPECT_EQ(handle.close(), 0);
  EXPECT_FALSE(handle.valid());

  FileHandle read_only;
  ASSERT_EQ(open_file(path("data"), open_read, read_only), 0);
  // Writing through a read-only handle gives the kernel's EBADF, returned tagged with errno_tag.
  EXPECT_EQ(write_at(read_only, 0, "x", 1), errno_tag | EBADF);
}

TEST_F(FileTest, VectoredTransfersMoveTheSlicesAsOneRangeBeyondTheSystemsSliceLimit) {
  // More slices than one call may take, of uneven sizes, some empty.
  std::vector<std::string> parts;
  std::string whole;
  for (int i = 0; i < 2500; ++i) {
    // Every seventh slice (i % 7 == 0) is empty. The others hold 1 + (i * 37) % 300 bytes; for
    // example, i = 1 gives 38 bytes of 'b'.
    parts.emplace_back(size_t(i % 7 == 0 ? 0 : 1 + (i * 37) % 300), char('a' + i % 26));
    whole += parts.back();
  }
  std::vector<FileSlice> out;
  for (std::string& p : parts) out.push_back({p.data(), p.size()});
  FileHandle handle;
  ASSERT_EQ(open_file(path("vec"), open_write, handle), 0);
  // The write lands at offset 10 in a new file, so the file must end up exactly 10 + whole.size()
  // bytes long.
  ASSERT_EQ(write_vec_at(handle, 10, out), 0);
  std::string on_disk = get("vec");
  ASSERT_EQ(on_disk.size(), 10 + whole.size());
  EXPECT_EQ(on_disk.substr(10), whole);

  std::vector<std::string> back;
  std::vector<FileSlice> in;
  // The buffers are filled with '?' so that any slice left unread shows up in the comparison.
  for (const std::string& p : parts) back.emplace_back(p.size(), '?');
  for (std::string& b : back) in.push_back({b.data(), b.size()});
  ASSERT_EQ(read_vec_at(handle, 10, in), 0);
  EXPECT_EQ(back, parts);

  // Running past the end of the file is a short read, as with read_at.
  char tail[8];
  std::vector<FileSlice> past = {{tail, 4}, {tail + 4, 4}};
  // The range starts 5 bytes before the end but asks for 8, so the read comes up 3 bytes short.
  EXPECT_EQ(read_vec_at(handle, 10 + whole.size() - 5, past), err::not_found);
  EXPECT_EQ(read_vec_at(handle, UINT64_MAX - 1, past), errno_tag | EINVAL);
  FileHandle read_only;
  ASSERT_EQ(open_file(path("vec"), open_read, read_only), 0);
  EXPECT_EQ(write_vec_at(read_only, 0, past), errno_tag | EBADF);
}

TEST_F(FileTest, EarlyWriteBackKeepsTheDataAndRefusesBadRanges) {
  FileHandle handle;
  ASSERT_EQ(open_file(path("data"), open_write, handle), 0);
  const std::string bytes(1 << 16, 'v');
  ASSERT_EQ(write_at(handle, 4096, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(start_write_back(handle, 4096, bytes.size()), 0);
  EXPECT_EQ(start_write_back(handle, 0, 1 << 30), 0);  // past the end: nothing to do
  EXPECT_EQ(start_write_back(handle, 0, 0), 0);        // the whole file
  // Offsets the kernel's signed type cannot hold are refused, not wrapped.
  EXPECT_EQ(start_write_back(handle, UINT64_MAX, 1), err::invalid_data);
  // Offset 1 plus INT64_MAX bytes ends one past the largest signed 64-bit value.
  EXPECT_EQ(start_write_back(handle, 1, uint64_t(INT64_MAX)), err::invalid_data);
  EXPECT_EQ(sync_file_data(handle), 0);
  std::string back(bytes.size(), '\0');
  ASSERT_EQ(read_at(handle, 4096, back.data(), back.size()), 0);
  // The read-back confirms that the write-back requests, including the refused ones, left the data
  // unchanged.
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(handle.close(), 0);
  // After close, the handle holds no descriptor, so the call gets a tagged EBADF.
  EXPECT_EQ(start_write_back(handle, 0, 1), errno_tag | EBADF);
}

TEST_F(FileTest, HandleMovesOwnership) {
  FileHandle a;
  ASSERT_EQ(open_file(path("f"), open_write, a), 0);
  // The descriptor number is kept to show that moves pass the same descriptor along rather than
  // reopening or duplicating it.
  int fd = a.fd();
  FileHandle b(std::move(a));
  // The moved-from handle becomes invalid, so only one object owns the descriptor.
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.fd(), fd);
  FileHandle c;
  c = std::move(b);
  EXPECT_EQ(c.fd(), fd);
  // The write succeeds after two moves, so neither moved-from handle closed the descriptor.
  EXPECT_EQ(write_exact(c, "ok", 2), 0);
}

TEST_F(FileTest, WholeFiles) {
  int error = -1;
  EXPECT_FALSE(read_whole_file(path("missing"), &error));
  // The error out-parameter separates a missing file from a missing parent folder, checked next.
  EXPECT_EQ(error, err::file_not_found);
  EXPECT_FALSE(read_whole_file(path("nowhere/missing"), &error));
  EXPECT_EQ(error, err::path_not_found);

  // The embedded NUL and the 0xff byte check that contents travel as raw bytes, not as a C string.
  std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(write_whole_file(path("whole"), bytes));
  auto read = read_whole_file(path("whole"), &error);
  ASSERT_TRUE(read);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(*read, bytes);
  ASSERT_TRUE(write_whole_file(path("whole"), "x"));  // truncates
  EXPECT_EQ(get("whole"), "x");
  ASSERT_TRUE(write_whole_file(path("empty"), ""));
  EXPECT_EQ(get("empty"), "");
  // Writing into a missing folder fails; the parent is not created.
  EXPECT_FALSE(write_whole_file(path("nowhere/file"), "x"));
}

TEST_F(FileTest, SaveSafelyKeepsThePreviousContentInOld) {
  // The first save has nothing to keep.
  ASSERT_TRUE(save_file_safely(path("settings.dat"), "one"));
  EXPECT_EQ(get("settings.dat"), "one");
  EXPECT_FALSE(fs::exists(root_ / "settings.dat.old"));

  ASSERT_TRUE(save_file_safely(path("settings.dat"), "two"));
  ASSERT_TRUE(save_file_safely(path("settings.dat"), "three"));
  EXPECT_EQ(get("settings.dat"), "three");
  // After three saves, .old holds the second content, so each save keeps the file it replaces as
  // .old and leaves no .new behind.
  EXPECT_EQ(get("settings.dat.old"), "two");
  EXPECT_FALSE(fs::exists(root_ / "settings.dat.new"));
}

TEST_F(FileTest, SaveSafelyThatCannotWriteNewTouchesNothing) {
  put("resume.dat", "current");
  put("resume.dat.old", "previous");
  fs::create_directory(root_ / "resume.dat.new");  // the ".new" write must fail
  // With .new blocked, the save fails without touching the current file or .old, and it leaves the
  // blocking folder in place.
  EXPECT_FALSE(save_file_safely(path("resume.dat"), "lost"));
  EXPECT_EQ(get("resume.dat"), "current");
  EXPECT_EQ(get("resume.dat.old"), "previous");
  EXPECT_TRUE(fs::is_directory(root_ / "resume.dat.new"));

  // A missing parent folder also makes the save fail.
  EXPECT_FALSE(save_file_safely(path("missing_dir/resume.dat"), "x"));
}

TEST_F(FileTest, ExistenceAndInfo) {
  put("file", "12345");
  fs::create_directory(root_ / "dir");
  // The link points at a name that is never created, so it dangles.
  fs::create_symlink(root_ / "nothing", root_ / "dangling");
  struct Case {
    const char* name;
    bool exists, folder;
  } cases[] = {
      {"file", true, false}, {"dir", true, true}, {"dir/", true, true},
      {"missing", false, false}, {"dangling", true, false},
  };
  for (const Case& c : cases) {
    // A dangling link counts as existing but not as a folder. "dir/" with a trailing slash still
    // names the folder.
    EXPECT_EQ(file_exists(path(c.name)), c.exists) << c.name;
    EXPECT_EQ(is_folder(path(c.name)), c.folder) << c.name;
  }
  // An empty path does not exist.
  EXPECT_FALSE(file_exists(u""));

  PathInfo info;
  ASSERT_EQ(path_info(path("file"), info), 0);
  EXPECT_EQ(info.size, 5u);
  EXPECT_FALSE(info.folder);
  // The modification time is in seconds since the epoch, so zero or an unset value fails this
  // lower bound.
  EXPECT_GT(info.modified, 1500000000);
  ASSERT_EQ(path_info(path("dir"), info), 0);
  EXPECT_TRUE(info.folder);
  // path_info fails on the dangling link that file_exists accepted.
  EXPECT_EQ(path_info(path("dangling"), info), err::file_not_found);
}

TEST_F(FileTest, FoldersListCreateRemove) {
  EXPECT_EQ(create_folder(path("a")), 0);
  // A second create reports error_already_exists, and a missing parent folder is not created.
  EXPECT_EQ(create_folder(path("a")), error_already_exists);
  EXPECT_EQ(create_folder(path("x/y")), err::path_not_found);
  put("a/f\xc3\xa9.txt", "1");
  fs::create_directory(root_ / "a" / "sub");
  fs::create_directory_symlink(root_ / "a" / "sub", root_ / "a" / "link");

  std::vector<FolderEntry> entries;
  ASSERT_EQ(list_folder(path("a"), entries), 0);
  // Entries are sorted by name so that the checks do not depend on the order list_folder returns
  // them in.
  std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.name < y.name; });
  // Exactly three entries means "." and ".." are left out.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, u"f\u00e9.txt");
  EXPECT_FALSE(entries[0].folder);
  EXPECT_EQ(entries[1].name, u"link");
  EXPECT_TRUE(entries[1].folder);
  // A symlink to a folder reports both folder and link.
  EXPECT_TRUE(entries[1].link);
  EXPECT_EQ(entries[2].name, u"sub");
  EXPECT_TRUE(entries[2].folder);
  EXPECT_FALSE(entries[2].link);
  EXPECT_EQ(list_folder(path("none"), entries), err::file_not_found);

  put("a/sub/g", "2");
  // A non-empty folder is kept. Its ENOTEMPTY comes back tagged with errno_tag.
  EXPECT_EQ(remove_folder(path("a/sub")), errno_tag | ENOTEMPTY);
  EXPECT_EQ(remove_file(path("a/link")), 0);  // the link, not its folder
  EXPECT_TRUE(fs::exists(root_ / "a" / "sub" / "g"));
  EXPECT_EQ(remove_file(path("a/sub/g")), 0);
  EXPECT_EQ(remove_folder(path("a/sub")), 0);
  EXPECT_EQ(remove_file(path("a/f\xc3\xa9.txt")), 0);
  EXPECT_EQ(remove_file(path("a/f\xc3\xa9.txt")), err::file_not_found);
  EXPECT_EQ(remove_folder(path("a")), 0);
  // sync_folder takes the folder's own path.
  EXPECT_EQ(sync_folder(utf8_to_utf16(root_.string())), 0);
}

TEST_F(FileTest, RenameReplacesMoveDoesNot) {
  put("a", "A");
  put("b", "B");
  // move_path never replaces an existing target, and the failed call leaves both files as they
  // were.
  EXPECT_EQ(move_path(path("a"), path("b")), error_already_exists);
  EXPECT_EQ(get("a"), "A");
  EXPECT_EQ(get("b"), "B");
  EXPECT_EQ(move_path(path("a"), path("c")), 0);
  EXPECT_EQ(get("c"), "A");
  EXPECT_FALSE(file_exists(path("a")));
  EXPECT_EQ(move_path(path("a"), path("d")), err::file_not_found);
  EXPECT_EQ(move_path(path("c"), path("no/d")), err::path_not_found);  // create the folders, then retry

  // rename_path replaces the existing b with c's content.
  EXPECT_EQ(rename_path(path("c"), path("b")), 0);
  EXPECT_EQ(get("b"), "A");
  EXPECT_EQ(rename_path(path("c"), path("b")), err::file_not_found);
  EXPECT_EQ(rename_path(path("b"), path("no/b")), err::path_not_found);
}

TEST_F(FileTest, MoveAcrossFileSystemsCopiesFilesOnly) {
  struct stat here, there;
  // /dev/shm is used only when its st_dev differs from the temp folder's. Otherwise the move would
  // be a single rename with nothing copied.
  if (::stat("/dev/shm", &there) != 0 || ::stat(root_.c_str(), &here) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "needs /dev/shm on another file system";
  other_ = make_folder("/dev/shm");
  std::string big(300000, 'z');
  // One changed byte inside the 300000 makes a copy that drops or shifts data show up.
  big[12345] = 'q';
  put("big", big);
  std::u16string target = utf8_to_utf16((other_ / "big").string());
  // A rename cannot cross file systems, so this move has to copy the content and remove the
  // source; both are checked below.
  ASSERT_EQ(move_path(path("big"), target), 0);
  EXPECT_FALSE(file_exists(path("big")));
  auto moved = read_whole_file(target);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, big);

  put("again", "x");
  // An existing target is kept across file systems too, and the source stays.
  EXPECT_EQ(move_path(path("again"), target), error_already_exists);
  EXPECT_EQ(get("again"), "x");

  fs::create_directory(root_ / "folder");
  // Folders are not moved across file systems: the call returns access_denied and the folder stays
  // where it was.
  EXPECT_EQ(move_path(path("folder"), utf8_to_utf16((other_ / "folder").string())), err::access_denied);
  EXPECT_TRUE(fs::is_directory(root_ / "folder"));
}

TEST(FileErrors, OpeningAMissingFileGivesFileNotFound) {
  FileHandle handle;
  // This check needs no fixture folder, because the entry under /proc/self does not exist.
  EXPECT_EQ(open_file(u"/proc/self/nonexistent_entry", open_read, handle), err::file_not_found);
  EXPECT_FALSE(handle.valid());
}

}  // namespace
}  // namespace vx::os
