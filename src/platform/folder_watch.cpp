/*
 * Wraps an inotify descriptor that watches one folder for name changes. watch replaces any earlier
 * descriptor, and changed drains every queued event without blocking, reporting only whether there
 * were any.
 */
#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/error_codes.h"
#include "platform/os_error.h"
#include "platform/utf.h"

namespace vx::os {

FolderWatch::~FolderWatch() { stop(); }

int FolderWatch::watch(std::u16string_view path) {
  stop();
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return map_errno(errno);
  // A file copied in is seen when it is created and again once written.
  const uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ONLYDIR;
  if (inotify_add_watch(fd, utf16_to_utf8(path).c_str(), mask) < 0) {
    const int e = map_errno(errno);
    close(fd);
    return e;
  }
  fd_ = fd;
  return err::ok;
}

void FolderWatch::stop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool FolderWatch::changed() {
  if (fd_ < 0) return false;
  bool any = false;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    // The descriptor is non-blocking, so an empty queue ends the loop with n < 0 (EAGAIN) instead
    // of waiting; the events themselves are never examined.
    if (n <= 0) break;
    any = true;
  }
  return any;
}

}  // namespace vx::os
