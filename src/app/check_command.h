#pragma once
// "vellox --check FILE [--directory DIR]": checks a torrent's data on disk
// without starting the client.
#include <cstdio>
#include <optional>
#include <string_view>

namespace vx {

enum class CheckProgress {
  automatic,  // a bar on a terminal, plain lines otherwise
  bar,
  lines,
  none,
};

// Loads the .torrent, hashes its data in `directory` (default: the folder
// holding the .torrent) through the disk thread and prints the pieces had,
// the missing pieces, the progress and the status text ("Finished" when
// every wanted piece is present) to `out`. Returns 0 when every wanted
// piece is present, 1 otherwise. A file that does not load gives
// `Unable to load "NAME"!` and the reason on `err`, and 1.
int run_check_command(std::u16string_view torrent_path, std::optional<std::u16string_view> directory,
                      std::FILE* out, std::FILE* err = stderr,
                      CheckProgress progress = CheckProgress::automatic);

}  // namespace vx
