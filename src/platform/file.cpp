/*
 * Implements the program's file layer over POSIX calls. It takes UTF-16 paths, converts them to
 * UTF-8, and turns errno values into the program's own error numbers through map_errno. FileHandle
 * owns a descriptor. The read and write helpers loop over EINTR and partial transfers until the
 * full count has moved, reporting early end of file as err::not_found and a zero-byte write as
 * err::disk_full. fail_missing and fail_rename inspect the parent folder or the source to tell a
 * missing file from a missing folder. Saving goes through ".new" and ".old" names and renames, and
 * moves across file systems fall back to copy_across.
 */
#include "platform/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/error_codes.h"
#include "platform/utf.h"

namespace vx::os {
namespace {

int fail(int e) { return map_errno(e); }

// Paths with an embedded NUL would silently name another file.
bool to_native(std::u16string_view path, std::string& out) {
  // Returns false for a path containing NUL, which would end the C string early. Callers then fail
  // with EINVAL.
  out = utf16_to_utf8(path);
  return out.find('\0') == std::string::npos;
}

// For example, "a/b" gives "a", "/x" gives "/" and "x" gives ".".
std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool native_is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ENOENT names either the file or a folder on its way; Windows tells them
// apart and the storage code depends on the difference.
int fail_missing(int e, const std::string& path) {
  int code = fail(e);
  // For example, ENOENT on "/no/such/dir/f" checks "/no/such/dir". That is not a folder, so the
  // result is path_not_found. A missing file in an existing folder keeps map_errno(ENOENT).
  if (e == ENOENT && !native_is_folder(parent_of(path))) code = err::path_not_found;
  return code;
}

int open_native(const std::string& path, int flags, mode_t perm = 0666) {
  int fd;
  do {
    // Always adds O_CLOEXEC so descriptors do not pass into programs started later.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_folder_native(const std::string& folder) {
  int fd = open_native(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(errno);
  int result = 0;
  // Some file systems cannot sync a folder; that is no failure of ours.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) result = fail(errno);
  ::close(fd);
  return result;
}

// A file that cannot be renamed onto another file system: copy, sync, then
// unlink the source. A failed copy leaves the source and no target.
int copy_across(const std::string& from, const std::string& to) {
  int in = open_native(from, O_RDONLY);
  if (in < 0) return fail_missing(errno, from);
  struct stat st;
  if (::fstat(in, &st) != 0) {
    int code = fail(errno);
    ::close(in);
    return code;
  }
  // O_EXCL never overwrites an existing target. The new file takes the source's permission bits.
  int out = open_native(to, O_WRONLY | O_CREAT | O_EXCL, st.st_mode & 07777);
  if (out < 0) {
    int code = fail_missing(errno, to);
    ::close(in);
    return code;
  }
  // Both descriptors are owned from here, so every return closes them. dst is closed explicitly
  // below so that its error can be checked.
  FileHandle src(in), dst(out);
  std::string chunk(256 * 1024, '\0');
  int result = 0;
  for (;;) {
    ssize_t got = ::read(in, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = fail(errno);
      break;
    }
    if (got == 0) break;
    result = write_exact(dst, chunk.data(), size_t(got));
    if (result) break;
  }
  // The data is synced before the source is unlinked, so a crash cannot leave neither copy on
  // disk.
  if (!result) result = sync_file(dst);
  int closed = dst.close();
  if (!result) result = closed;
  if (result) {
    ::unlink(to.c_str());
    return result;
  }
  // Syncs the target's folder so that its new entry is durable before the source goes. The result
  // is ignored.
  fsync_folder_native(parent_of(to));
  if (::unlink(from.c_str()) != 0) return fail(errno);
  return 0;
}

}  // namespace


// Closes the current descriptor first. Self-assignment is a no-op.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int FileHandle::close() {
  if (fd_ < 0) return 0;
  // Never retried: on Linux the descriptor is gone even after EINTR.
  int rc = ::close(fd_);
  fd_ = -1;
  // EINTR counts as success, because the descriptor is released either way.
  return rc == 0 || errno == EINTR ? 0 : fail(errno);
}

int open_file(std::u16string_view path, int mode, FileHandle& out) {
  // out is closed even if the open then fails.
  out.close();
  std::string native;
  if (!to_native(path, native)) return fail(EINVAL);
  int flags;
  switch (mode) {
    case open_read:
    case open_hash:
    case open_check:
    case open_read_whole:
      flags = O_RDONLY;
      break;
    case open_write:
      flags = O_RDWR | O_CREAT;
      break;
    case open_create:
    case open_create_private:
      flags = O_RDWR | O_CREAT | O_TRUNC;
      break;
    case open_attributes:
      // O_PATH gives a descriptor for metadata only. Reads and writes through it fail.
      flags = O_PATH;
      break;
    default:
      return fail(EINVAL);
  }
  const bool private_file = mode == open_create_private;
  // 0666 is reduced by the umask. New private files start at 0600.
  int fd = open_native(native, flags, private_file ? 0600 : 0666);
  if (fd < 0) return fail_missing(errno, native);
  // From here the handle owns fd, so the early returns below close it.
  FileHandle file(fd);
  // A file that existed keeps its mode through O_TRUNC: set it outright.
  if (private_file && ::fchmod(fd, 0600) != 0) return fail(errno);
  // Treats every mode numbered at or below open_read_whole as a reading mode, using the order of
  // the mode constants.
  if (mode <= open_read_whole) {
    // Reading a folder "works" on Linux until the first read; refuse it now.
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(errno);
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
  }
  // Tells the kernel that open_check reads sequentially, so it can read ahead further.
  if (mode == open_check) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  out = std::move(file);
  return 0;
}

int read_exact(FileHandle& file, void* buffer, size_t n) {
  auto* at = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t got = ::read(file.fd(), at, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    // End of file before n bytes returns err::not_found. The bytes already read stay in the
    // buffer.
    if (got == 0) return err::not_found;
    at += got;
    n -= size_t(got);
  }
  return 0;
}

int write_exact(FileHandle& file, const void* buffer, size_t n) {
  const auto* at = static_cast<const char*>(buffer);
  while (n > 0) {
    ssize_t put = ::write(file.fd(), at, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(errno);
    if (put == 0) return err::disk_full;
    at += put;
    n -= size_t(put);
  }
  return 0;
}

int read_at(FileHandle& file, uint64_t offset, void* buffer, size_t n) {
  // offset + n must fit in a signed 64-bit off_t. For example, offset INT64_MAX - 10 with n = 20
  // is refused with EINVAL.
  if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) return fail(EINVAL);
  auto* at = static_cast<char*>(buffer);
  while (n > 0) {
    ssize_t got = ::pread(file.fd(), at, n, off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(errno);
    if (got == 0) return err::not_found;
    at += got;
    n -= size_t(got);
    offset += uint64_t(got);
  }
  return 0;
}

int write_at(FileHandle& file, uint64_t offset, const void* buffer, size_t n) {
  // The same bound as read_at, reported as EFBIG for writes.
  if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) return fail(EFBIG);
  const auto* at = static_cast<const char*>(buffer);
  while (n > 0) {
    ssize_t put = ::pwrite(file.fd(), at, n, off_t(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(errno);
    if (put == 0) return err::disk_full;
    at += put;
    n -= size_t(put);
    offset += uint64_t(put);
  }
  return 0;
}

namespace {

// Shared loop of read_vec_at and write_vec_at: issues the slices IOV_MAX at a
// time and carries on after a partial transfer from the byte it stopped at.
template <class Call>
int vectored(uint64_t offset, std::span<const FileSlice> slices, bool writing, Call call) {
  uint64_t total = 0;
  for (const FileSlice& s : slices) total += s.size;
  // The whole span must fit past offset before any transfer starts.
  if (offset > uint64_t(INT64_MAX) || total > uint64_t(INT64_MAX) - offset) return fail(writing ? EFBIG : EINVAL);
  constexpr size_t kMaxSlices = IOV_MAX;
  // IOV_MAX slots on the stack. Longer spans take several calls.
  iovec iov[kMaxSlices];
  size_t next = 0;          // first slice not wholly transferred
  size_t done_in_next = 0;  // bytes of it already transferred
  while (next < slices.size()) {
    int count = 0;
    for (size_t i = next; i < slices.size() && size_t(count) < kMaxSlices; ++i) {
      // Only the first slice can be partly done. It resumes done_in_next bytes in.
      const size_t skip = i == next ? done_in_next : 0;
      // Empty slices, and the finished part of a slice, are not passed to the kernel.
      if (slices[i].size == skip) continue;
      iov[count].iov_base = static_cast<char*>(slices[i].data) + skip;
      iov[count].iov_len = slices[i].size - skip;
      ++count;
    }
    // Only empty slices were left.
    if (count == 0) break;
    ssize_t moved = call(iov, count, off_t(offset));
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return fail(errno);
    if (moved == 0) return writing ? err::disk_full : err::not_found;
    offset += uint64_t(moved);
    // Step over what went through.
    size_t left = size_t(moved);
    // For example, slices of 100, 50 and 200 bytes with 120 moved: slice 0 takes 100, leaving 20.
    // 20 is less than 50, so next = 1 and done_in_next = 20, and the next call starts 20 bytes
    // into slice 1.
    while (next < slices.size() && left >= slices[next].size - done_in_next) {
      left -= slices[next].size - done_in_next;
      ++next;
      done_in_next = 0;
    }
    done_in_next += left;
  }
  return 0;
}

}  // namespace

int read_vec_at(FileHandle& file, uint64_t offset, std::span<const FileSlice> slices) {
  return vectored(offset, slices, false,
                  [&](const iovec* iov, int count, off_t at) { return ::preadv(file.fd(), iov, count, at); });
}

int write_vec_at(FileHandle& file, uint64_t offset, std::span<const FileSlice> slices) {
  return vectored(offset, slices, true,
                  [&](const iovec* iov, int count, off_t at) { return ::pwritev(file.fd(), iov, count, at); });
}

int file_size(FileHandle& file, uint64_t& size) {
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return fail(errno);
  // The size of the open file from fstat, wherever its name now points.
  size = uint64_t(st.st_size);
  return 0;
}

int set_file_size(FileHandle& file, uint64_t size) {
  if (size > uint64_t(INT64_MAX)) return fail(EFBIG);
  int rc;
  do {
    rc = ::ftruncate(file.fd(), off_t(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : fail(errno);
}

int preallocate(FileHandle& file, uint64_t size) {
  // Returns early because posix_fallocate rejects a zero length.
  if (size == 0) return 0;
  if (size > uint64_t(INT64_MAX)) return fail(EFBIG);
  // Allocates blocks from 0 to size without shrinking the file.
  int rc = ::posix_fallocate(file.fd(), 0, off_t(size));  // returns the errno
  return rc == 0 ? 0 : fail(rc);
}

int sync_file(FileHandle& file) { return ::fsync(file.fd()) == 0 ? 0 : fail(errno); }

int sync_file_data(FileHandle& file) { return ::fdatasync(file.fd()) == 0 ? 0 : fail(errno); }

int start_write_back(FileHandle& file, uint64_t offset, uint64_t n) {
  if (offset > uint64_t(INT64_MAX) || n > uint64_t(INT64_MAX) - offset) return err::invalid_data;
  // Only starts write-back of the range. It neither waits nor syncs metadata. A range that is out
  // of bounds returns invalid_data directly, without map_errno.
  return ::sync_file_range(file.fd(), off64_t(offset), off64_t(n), SYNC_FILE_RANGE_WRITE) == 0 ? 0 : fail(errno);
}

std::optional<std::string> read_whole_file(std::u16string_view path, int* error) {
  int dummy;
  // error is optional. Without it, results go to a local variable.
  int& result = error ? *error : dummy;
  FileHandle file;
  result = open_file(path, open_read_whole, file);
  if (result) return std::nullopt;
  uint64_t size = 0;
  result = file_size(file, size);
  if (result) return std::nullopt;
  // Caps the size well below the largest allocation before the string is made.
  if (size > uint64_t(PTRDIFF_MAX) / 2) {
    result = fail(EFBIG);
    return std::nullopt;
  }
  std::string bytes(size_t(size), '\0');
  // A file that shrank after file_size gives err::not_found here.
  result = read_exact(file, bytes.data(), bytes.size());
  if (result) return std::nullopt;
  return bytes;
}

// open_create truncates an existing file. A write error takes precedence over a close error.
int write_whole_file_result(std::u16string_view path, std::string_view bytes) {
  FileHandle file;
  if (int opened = open_file(path, open_create, file)) return opened;
  int result = write_exact(file, bytes.data(), bytes.size());
  int closed = file.close();
  return result ? result : closed;
}

bool write_whole_file(std::u16string_view path, std::string_view bytes) {
  return write_whole_file_result(path, bytes) == 0;
}

// Mode 0600 even when the file existed, because open_file sets it with fchmod.
int write_private_file(std::u16string_view path, std::string_view bytes) {
  FileHandle file;
  if (int opened = open_file(path, open_create_private, file)) return opened;
  int result = write_exact(file, bytes.data(), bytes.size());
  int closed = file.close();
  return result ? result : closed;
}

// Order: write path.new at mode 0600, fsync, close, rename path to path.old, rename path.new to
// path, then sync the folder. The saved file ends up at 0600, and the previous content stays in
// path.old.
bool save_file_safely(std::u16string_view path, std::string_view bytes) {
  std::u16string fresh(path), old(path);
  fresh += u".new";
  old += u".old";
  std::string native, native_fresh, native_old;
  if (!to_native(path, native) || !to_native(fresh, native_fresh) || !to_native(old, native_old)) return false;

  FileHandle file;
  if (open_file(fresh, open_create_private, file)) return false;
  int result = write_exact(file, bytes.data(), bytes.size());
  if (!result) result = sync_file(file);
  int closed = file.close();
  if (!result) result = closed;
  if (result) {
    // A truncated ".new" would only mislead the loader's fallbacks.
    ::unlink(native_fresh.c_str());
    return false;
  }
  // The first save has nothing to keep; any other failure here still leaves
  // the new content in ".new" for the loader.
  if (::rename(native.c_str(), native_old.c_str()) != 0) fail(errno);
  // rename replaces path in one step, so path never holds partial content.
  if (::rename(native_fresh.c_str(), native.c_str()) != 0) {
    fail(errno);
    return false;
  }
  fsync_folder_native(parent_of(native));
  return true;
}

bool file_exists(std::u16string_view path) {
  std::string native;
  struct stat st;
  // lstat makes a link whose target is missing still count as existing. An empty path is false.
  return to_native(path, native) && !native.empty() && ::lstat(native.c_str(), &st) == 0;
}

bool is_folder(std::u16string_view path) {
  std::string native;
  return to_native(path, native) && native_is_folder(native);
}

int path_info(std::u16string_view path, PathInfo& out) {
  std::string native;
  if (!to_native(path, native)) return fail(EINVAL);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return fail_missing(errno, native);
  // stat follows links. Size is 0 for anything but a regular file.
  out.size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
  out.folder = S_ISDIR(st.st_mode);
  out.regular = S_ISREG(st.st_mode);
  // Whole seconds only. The nanoseconds part is dropped.
  out.modified = int64_t(st.st_mtim.tv_sec);
  return 0;
}

int list_folder(std::u16string_view path, std::vector<FolderEntry>& out) {
  out.clear();
  std::string native;
  if (!to_native(path, native)) return fail(EINVAL);
  int fd = open_native(native, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail_missing(errno, native);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int code = fail(errno);
    ::close(fd);
    return code;
  }
  int result = 0;
  for (;;) {
    // errno is cleared so that a null from readdir can be told apart as end or error.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno) result = fail(errno);
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry item;
    item.name = utf8_to_utf16(name);
    item.link = entry->d_type == DT_LNK;
    item.folder = entry->d_type == DT_DIR;
    // Some file systems give DT_UNKNOWN. Links are followed for the folder flag, and the link flag
    // then comes from a stat that does not follow.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat st;
      if (::fstatat(::dirfd(dir), entry->d_name, &st, 0) == 0) item.folder = S_ISDIR(st.st_mode);
      if (entry->d_type == DT_UNKNOWN && ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        item.link = S_ISLNK(st.st_mode);
    }
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  return result;
}

int create_folder(std::u16string_view path) {
  std::string native;
  if (!to_native(path, native)) return fail(EINVAL);
  // 0777 is reduced by the umask. An existing folder fails with EEXIST, mapped as usual.
  if (::mkdir(native.c_str(), 0777) != 0) return fail_missing(errno, native);
  return 0;
}

int remove_file(std::u16string_view path) {
  std::string native;
  if (!to_native(path, native)) return fail(EINVAL);
  if (::unlink(native.c_str()) != 0) return fail_missing(errno, native);
  return 0;
}

int remove_folder(std::u16string_view path) {
  std::string native;
  if (!to_native(path, native)) return fail(EINVAL);
  if (::rmdir(native.c_str()) != 0) return fail_missing(errno, native);
  return 0;
}

namespace {

// ENOENT from a rename: a missing source is file/path not found as for an
// open; with the source present it is the target's folder that is missing.
int fail_rename(int e, const std::string& from) {
  struct stat st;
  // The source exists, so the ENOENT must come from the target's folder.
  if (e == ENOENT && ::lstat(from.c_str(), &st) == 0) {
    fail(e);
    return err::path_not_found;
  }
  return fail_missing(e, from);
}

}  // namespace

int rename_path(std::u16string_view from, std::u16string_view to) {
  std::string a, b;
  if (!to_native(from, a) || !to_native(to, b)) return fail(EINVAL);
  // A plain rename replaces an existing target.
  if (::rename(a.c_str(), b.c_str()) != 0) return fail_rename(errno, a);
  return 0;
}

int move_path(std::u16string_view from, std::u16string_view to) {
  std::string a, b;
  if (!to_native(from, a) || !to_native(to, b)) return fail(EINVAL);
  // RENAME_NOREPLACE fails with EEXIST instead of replacing the target.
  int rc = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // The file system lacks the flag: check, then rename (a small race that
    // only such file systems have).
    struct stat st;
    if (::lstat(b.c_str(), &st) == 0) return fail(EEXIST);
    rc = ::rename(a.c_str(), b.c_str());
  }
  if (rc == 0) return 0;
  int e = errno;
  // EXDEV means the two paths are on different file systems, which rename cannot bridge.
  if (e != EXDEV) return fail_rename(e, a);
  struct stat st;
  if (::lstat(a.c_str(), &st) != 0) return fail_missing(errno, a);
  // Only regular files are copied across. Folders and other types get access_denied.
  if (!S_ISREG(st.st_mode)) {
    fail(e);
    return err::access_denied;
  }
  return copy_across(a, b);
}

int sync_folder(std::u16string_view path) {
  std::string native;
  if (!to_native(path, native)) return fail(EINVAL);
  return fsync_folder_native(native);
}

}  // namespace vx::os

namespace vx::os {

int write_existing_file(std::u16string_view path, std::string_view bytes) {
  std::string native;
  if (!to_native(path, native)) return fail(EINVAL);
  // O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps a FIFO from blocking the
  // open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = open_native(native, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail_missing(errno, native);
  FileHandle file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(errno);
  // Non-regular files are refused only after the open, once fstat can tell.
  if (!S_ISREG(st.st_mode)) return err::access_denied;
  // The file is emptied before writing, so a failed write leaves it short.
  if (::ftruncate(fd, 0) != 0) return fail(errno);
  if (int r = write_exact(file, bytes.data(), bytes.size())) return r;
  // Returns the close result, so a close error is reported.
  return file.close();
}

int create_private_temp_file(std::u16string& path) {
  // mkstemp replaces the XXXXXX, creates the file with mode 0600 and fails if the name is taken.
  char name[] = "/tmp/vellox-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) return fail(errno);
  ::close(fd);
  path = utf8_to_utf16(name);
  return 0;
}

}  // namespace vx::os
