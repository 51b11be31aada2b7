/*
 * Implements the storage helpers with direct POSIX calls. Each converts its UTF-16 path to UTF-8
 * through native, which rejects an empty result or one holding a NUL before any system call sees
 * it.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/utf.h"

namespace vx::os {
namespace {

bool native(std::u16string_view path, std::string& out) {
  out = utf16_to_utf8(path);
  return !out.empty() && out.find('\0') == std::string::npos;
}

}  // namespace

int create_parent_folders(std::u16string_view path) {
  size_t slash = path.find_last_of(u'/');
  // A path with no slash, or with only a leading one as in "/a", has no parent folder to create.
  if (slash == std::u16string_view::npos || slash == 0) return 0;
  std::u16string_view folders = path.substr(0, slash);
  // Example: "/a/b/c" gives folders "/a/b" and at starts at 1, so create_folder gets "/a" and then
  // "/a/b"; at then becomes 5, past the size 4, and the loop ends.
  size_t at = folders.front() == u'/' ? 1 : 0;
  while (at <= folders.size()) {
    size_t next = folders.find(u'/', at);
    if (next == std::u16string_view::npos) next = folders.size();
    if (next > at) {  // "a//b" has an empty component: nothing to create
      int r = create_folder(folders.substr(0, next));
      if (r != 0 && r != error_already_exists) return r;
    }
    at = next + 1;
  }
  return 0;
}

int allocated_bytes(std::u16string_view path, uint64_t& out) {
  std::string p;
  if (!native(path, p)) return map_errno(EINVAL);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return map_errno(errno);
  // On Linux st_blocks counts 512-byte units, whatever the file system's block size.
  out = uint64_t(st.st_blocks) * 512;
  return 0;
}

bool same_file_system(std::u16string_view a, std::u16string_view b) {
  std::string pa, pb;
  struct stat sa, sb;
  return native(a, pa) && native(b, pb) && ::stat(pa.c_str(), &sa) == 0 && ::stat(pb.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev;
}

int advise_sequential(FileHandle& file) {
  int rc = ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);  // returns the errno
  return rc == 0 ? 0 : map_errno(rc);
}

bool folder_is_empty(std::u16string_view path) {
  std::string p;
  // A path that cannot be converted or opened counts as not empty, so a missing folder gives
  // false.
  if (!native(path, p)) return false;
  DIR* dir = ::opendir(p.c_str());
  if (!dir) return false;
  bool empty = true;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

}  // namespace vx::os
