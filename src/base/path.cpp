/*
 * Text helpers for '/'-separated paths that only search for the last '/' or '.' and never touch
 * the file system.
 */
#include "base/path.h"

namespace vx {

std::u16string path_join(std::u16string_view folder, std::u16string_view name) {
  if (folder.empty()) return std::u16string(name);
  if (name.empty()) return std::u16string(folder);
  std::u16string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (folder.back() != u'/') out += u'/';
  out += name;
  return out;
}

std::optional<std::u16string> path_file_part(std::u16string_view path) {
  size_t slash = path.rfind(u'/');
  if (slash == std::u16string_view::npos) return std::nullopt;
  // A trailing '/' gives an empty string rather than nullopt, so "a/" gives "".
  return std::u16string(path.substr(slash + 1));
}

std::optional<std::u16string> path_extension(std::u16string_view path) {
  size_t slash = path.rfind(u'/');
  // Only the last component is searched, so "dir.x/file" gives nullopt.
  std::u16string_view last = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind(u'.');
  if (dot == std::u16string_view::npos) return std::nullopt;
  // "file." gives an empty extension and ".rc" gives "rc".
  return std::u16string(last.substr(dot + 1));
}

void path_strip_trailing_slashes(std::u16string& path) {
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
}

void path_cut_to_folder(std::u16string& path) {
  size_t slash = path.rfind(u'/');
  if (slash == std::u16string::npos) return;
  // A slash at position 0 keeps one character, so "/name" becomes "/".
  path.resize(slash == 0 ? 1 : slash);
}

}  // namespace vx
