#pragma once
// "vellox --show FILE": prints what a .torrent holds, without starting the
// client.
#include <cstdio>
#include <string_view>

namespace vx {

// Loads the file and prints its name, info hash (40 lower-case hex digits),
// piece length and count, total size, private flag, trackers by tier and
// files with their sizes to `out`. Returns 0; when the file does not load,
// prints `Unable to load "NAME"!` (NAME without its folder) and the reason to
// `err` and returns 1.
int run_show_command(std::u16string_view path, std::FILE* out, std::FILE* err = stderr);

}  // namespace vx
