#pragma once
// An exclusive advisory lock on a folder (flock on the folder itself), held
// for as long as the object lives. One running instance per settings folder
// holds it, so that two processes never load and save the same files.
// The kernel drops the lock when the process ends, however it ends.
#include <string_view>

namespace vx::os {

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { unlock(); }
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock without waiting: err::ok, err::would_block when another
  // holder has it (another process, or another FolderLock of this one), or
  // the error of opening the folder.
  int try_lock(std::u16string_view folder);
  bool held() const { return fd_ >= 0; }
  void unlock();

 private:
  int fd_ = -1;
};

}  // namespace vx::os
