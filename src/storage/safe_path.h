#pragma once
// The on-disk form of paths that come from a .torrent. Names and components
// are outside text: a hostile file could name "..", an absolute path or a
// control character. The stored path stays as given (it is part of the
// torrent's identity); only the form used to reach the disk is made safe.
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// One component: '/', '\', NUL and control characters become '_'; a
// component of "", "." or ".." becomes "_".
std::u16string safe_path_component(std::u16string_view component);

// A relative path with '/' between components, each made safe. A leading
// '/' yields an empty first component, so an absolute path stays relative.
std::u16string safe_relative_path(std::u16string_view relative);

// True when `path` is `base` followed by a non-empty tail whose components
// are none of "", "." and ".." and hold no NUL or control character. An
// empty base admits only such a relative path.
bool path_stays_under(std::u16string_view base, std::u16string_view path);

// The paths of a torrent's files (as the metainfo gives them, '/' between
// components), changed where two would reach the same file on disk: a file
// whose on-disk form another file took before it, or that a folder of
// another file needs, gets ".N" before its extension (the smallest N from 1
// that is free), so "d/a.bin" listed twice becomes "d/a.bin" and
// "d/a.1.bin". Other paths are returned as given.
std::vector<std::u16string> unique_file_paths(const std::vector<std::u16string>& paths);

// `base` joined with the on-disk form of `relative` (as one component when
// `single_component`), or an empty string when the result would not stay
// under `base`.
std::u16string safe_join(std::u16string_view base, std::u16string_view relative,
                         bool single_component);

}  // namespace vx
