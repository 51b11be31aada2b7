#include "storage/safe_path.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/path.h"

namespace vx {
namespace {

bool is_unsafe_unit(char16_t c) { return c < 0x20 || c == 0x7F || c == u'/' || c == u'\\'; }

bool is_normal_component(std::u16string_view c) {
  if (c.empty() || c == u"." || c == u"..") return false;
  for (char16_t u : c)
    if (u < 0x20 || u == 0x7F) return false;
  return true;
}

}  // namespace

std::u16string safe_path_component(std::u16string_view component) {
  if (component.empty() || component == u"." || component == u"..") return u"_";
  std::u16string out(component);
  for (char16_t& c : out)
    if (is_unsafe_unit(c)) c = u'_';
  return out;
}

std::u16string safe_relative_path(std::u16string_view relative) {
  std::u16string out;
  out.reserve(relative.size() + 1);
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find(u'/', start);
    std::u16string_view part =
        relative.substr(start, slash == std::u16string_view::npos ? std::u16string_view::npos : slash - start);
    if (!out.empty() || start > 0) out += u'/';
    out += safe_path_component(part);
    if (slash == std::u16string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool path_stays_under(std::u16string_view base, std::u16string_view path) {
  std::u16string_view tail;
  if (base.empty()) {
    tail = path;
  } else {
    if (path.size() <= base.size() || path.substr(0, base.size()) != base) return false;
    tail = path.substr(base.size());
    if (base.back() != u'/') {
      if (tail.front() != u'/') return false;
      tail.remove_prefix(1);
    }
  }
  if (tail.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = tail.find(u'/', start);
    std::u16string_view part =
        tail.substr(start, slash == std::u16string_view::npos ? std::u16string_view::npos : slash - start);
    if (!is_normal_component(part)) return false;
    if (slash == std::u16string_view::npos) return true;
    start = slash + 1;
  }
}

std::u16string safe_join(std::u16string_view base, std::u16string_view relative, bool single_component) {
  std::u16string tail = single_component ? safe_path_component(relative) : safe_relative_path(relative);
  std::u16string joined = path_join(base, tail);
  if (!path_stays_under(base, joined)) return {};
  return joined;
}

std::vector<std::u16string> unique_file_paths(const std::vector<std::u16string>& paths) {
  // Every folder some file needs, in on-disk form: no file may take one.
  std::unordered_set<std::u16string> taken;
  for (const std::u16string& path : paths) {
    const std::u16string safe = safe_relative_path(path);
    for (size_t slash = safe.find(u'/'); slash != std::u16string::npos; slash = safe.find(u'/', slash + 1))
      taken.insert(safe.substr(0, slash));
  }
  std::vector<std::u16string> out;
  out.reserve(paths.size());
  // Where the numbers for an on-disk path go on, so that a torrent listing
  // one path many times costs about one try per entry.
  std::unordered_map<std::u16string, uint64_t> next_number;
  for (const std::u16string& path : paths) {
    std::u16string chosen = path;
    std::u16string safe = safe_relative_path(path);
    if (!taken.insert(safe).second) {
      const size_t name_at = path.rfind(u'/') == std::u16string::npos ? 0 : path.rfind(u'/') + 1;
      size_t dot = path.rfind(u'.');
      if (dot == std::u16string::npos || dot <= name_at) dot = path.size();  // no extension (".hidden" has none)
      uint64_t& next = next_number.try_emplace(std::move(safe), 1).first->second;
      for (uint64_t n = next;; ++n) {
        chosen = path.substr(0, dot) + u'.';
        for (char c : std::to_string(n)) chosen.push_back(char16_t(c));
        chosen += path.substr(dot);
        if (taken.insert(safe_relative_path(chosen)).second) {
          next = n + 1;
          break;
        }
      }
    }
    out.push_back(std::move(chosen));
  }
  return out;
}

}  // namespace vx
