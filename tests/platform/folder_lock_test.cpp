/*
 * Checks FolderLock, an exclusive lock taken on a folder. A second holder in the same process or
 * in a forked child is refused with would_block, and unlock lets the next try_lock succeed. Moving
 * the lock object keeps the lock held. The fixture creates one folder per process id under the
 * temp directory and removes it afterwards.
 */
#include "platform/folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/error_codes.h"
#include "platform/utf.h"

namespace vx::os {
namespace {

namespace fs = std::filesystem;

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vx_lock_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::u16string folder() const { return utf8_to_utf16(dir_.string()); }
  fs::path dir_;
};

TEST_F(FolderLockTest, OneHolderAtATimeUntilItLetsGo) {
  FolderLock first, second;
  ASSERT_EQ(first.try_lock(folder()), err::ok);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(second.try_lock(folder()), err::would_block);
  EXPECT_FALSE(second.held());
  // Another process is refused the same way.
  const pid_t child = ::fork();
  // The child uses _exit to skip gtest teardown and atexit work inherited from the parent. Its
  // exit status is 0 only when its lock attempt is refused.
  if (child == 0) {
    FolderLock other;
    ::_exit(other.try_lock(folder()) == err::would_block ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS is read only when WIFEXITED, so a child ended by a signal fails the check.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  first.unlock();
  EXPECT_EQ(second.try_lock(folder()), err::ok);
  // Moving the lock keeps it held.
  FolderLock moved = std::move(second);
  EXPECT_TRUE(moved.held());
  // first, now unlocked, is refused because the lock it could take is held by moved.
  EXPECT_EQ(first.try_lock(folder()), err::would_block);
}

TEST_F(FolderLockTest, AFolderThatIsNotThereIsAnError) {
  FolderLock lock;
  // A missing folder gives file_not_found and leaves the lock not held.
  EXPECT_EQ(lock.try_lock(folder() + u"/missing"), err::file_not_found);
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace vx::os
