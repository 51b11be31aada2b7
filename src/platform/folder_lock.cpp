/*
 * Takes and releases an exclusive, non-blocking flock on a folder through one read-only descriptor
 * of that folder, which the object owns. try_lock drops any earlier lock first, and unlock, move
 * assignment or destruction closes the descriptor.
 */
#include "platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/error_codes.h"
#include "platform/os_error.h"
#include "platform/utf.h"

namespace vx::os {

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int FolderLock::try_lock(std::u16string_view folder) {
  unlock();
  const std::string native = utf16_to_utf8(folder);
  if (native.empty() || native.find('\0') != std::string::npos) return err::path_not_found;
  int fd;
  do {
    fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return map_errno(errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    // EWOULDBLOCK means another descriptor holds the lock, so callers can tell a held lock from a
    // failed open.
    return e == EWOULDBLOCK ? err::would_block : map_errno(e);
  }
  fd_ = fd;
  return err::ok;
}

void FolderLock::unlock() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor releases the lock
  fd_ = -1;
}

}  // namespace vx::os
