/*
 * Locates the user's and the program's folders and creates private folders on POSIX. Paths come in
 * and go out as UTF-16 and are converted to UTF-8 only for each system call. home_folder prefers
 * an absolute HOME and falls back to the password database, and the XDG helpers build on it. The
 * folder functions return vx::err codes mapped from errno.
 */
#include "platform/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/error_codes.h"
#include "platform/os_error.h"
#include "platform/utf.h"

namespace vx::os {
namespace {

std::string narrow(std::u16string_view path) { return utf16_to_utf8(path); }

bool is_absolute(std::u16string_view path) { return !path.empty() && path.front() == u'/'; }

std::u16string strip_trailing_slashes(std::u16string path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  return path;
}

std::optional<std::u16string> home_folder() {
  if (auto home = get_env("HOME"); home && is_absolute(*home)) return strip_trailing_slashes(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit; 16384 bytes is used then.
  std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/')
    return std::nullopt;
  return strip_trailing_slashes(utf8_to_utf16(found->pw_dir));
}

}  // namespace

std::optional<std::u16string> get_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return utf8_to_utf16(value);
}

unsigned current_uid() { return unsigned(getuid()); }

std::optional<std::u16string> program_path() {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // readlink writes no terminating zero and truncates silently, so a result that fills the
    // buffer may be cut short. The buffer then doubles, up to 32768 bytes over four tries, and
    // none is returned after that.
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (size_t(n) < buffer.size()) return utf8_to_utf16(std::string(buffer.data(), size_t(n)));
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::u16string> program_folder() {
  std::optional<std::u16string> path = program_path();
  if (!path) return std::nullopt;
  const size_t slash = path->rfind(u'/');
  if (slash == std::u16string::npos) return std::nullopt;
  // A program at "/vx" has its slash at 0 and gives "/" rather than an empty folder.
  return slash == 0 ? std::u16string(u"/") : path->substr(0, slash);
}

std::optional<std::u16string> data_home() {
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && is_absolute(*xdg)) return strip_trailing_slashes(*xdg);
  auto home = home_folder();
  if (!home) return std::nullopt;
  // A home of "/" would otherwise give "//.local/share".
  return (*home == u"/" ? std::u16string() : *home) + u"/.local/share";
}

std::optional<std::u16string> config_home() {
  if (auto xdg = get_env("XDG_CONFIG_HOME"); xdg && is_absolute(*xdg))
    return strip_trailing_slashes(*xdg);
  auto home = home_folder();
  if (!home) return std::nullopt;
  return (*home == u"/" ? std::u16string() : *home) + u"/.config";
}

std::optional<std::u16string> runtime_dir() {
  auto dir = get_env("XDG_RUNTIME_DIR");
  if (!dir || !is_absolute(*dir)) return std::nullopt;
  struct stat st{};
  // stat follows links; the folder must belong to this user and have no group or other permission
  // bits at all.
  if (stat(narrow(*dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0)
    return std::nullopt;
  return strip_trailing_slashes(*dir);
}

bool is_regular_file(std::u16string_view path) {
  struct stat st{};
  return stat(narrow(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

MakeFolderResult make_folders(std::u16string_view path) {
  std::string full = narrow(path);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  if (full.empty()) return {err::path_not_found, false};
  // Create each missing component from the top; only the last one decides
  // `created`.
  MakeFolderResult result;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each pass ends the prefix at the next slash: "/a/b" yields "/a", then "/a/b" with pos at
    // npos, which marks the last component.
    pos = full.find('/', pos + 1);
    std::string part = full.substr(0, pos);
    if (part.empty()) continue;
    bool last = pos == std::string::npos;
    if (mkdir(part.c_str(), 0700) == 0) {
      result.created = last;
      continue;
    }
    int e = errno;
    struct stat st{};
    if (e == EEXIST && stat(part.c_str(), &st) == 0) {
      // A file in the way of any component is reported like a missing path.
      if (!S_ISDIR(st.st_mode)) return {err::path_not_found, false};
      continue;
    }
    // A parent we may not create may still exist and be usable (EACCES on
    // "/home", for example): only the final answer counts.
    if (!last && (e == EACCES || e == EPERM || e == EROFS) && stat(part.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      continue;
    return {map_errno(e), false};
  }
  return result;
}

int ensure_private_folder(std::u16string_view path) {
  std::string full = narrow(path);
  if (full.empty()) return err::path_not_found;
  if (mkdir(full.c_str(), 0700) != 0 && errno != EEXIST) return map_errno(errno);
  struct stat st{};
  // lstat, unlike stat, sees a link itself, so a link to a folder fails the S_ISDIR test below.
  if (lstat(full.c_str(), &st) != 0) return map_errno(errno);
  if (!S_ISDIR(st.st_mode)) return err::path_not_found;
  if (st.st_uid != getuid()) return err::access_denied;
  // Anyone else who could write here could have replaced what it holds.
  if ((st.st_mode & 022) != 0) return err::access_denied;
  // Mode 0755 passes the write check and is tightened to 0700; mode 0775 was already refused
  // above.
  if ((st.st_mode & 077) != 0 && chmod(full.c_str(), 0700) != 0) return map_errno(errno);
  return err::ok;
}

}  // namespace vx::os
