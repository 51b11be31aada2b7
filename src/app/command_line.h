#pragma once
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// At most this many entries (the program path included) are taken from a
// command line.
inline constexpr size_t max_command_line_entries = 10;

// Splits a command line: spaces and tabs separate entries; an entry that
// begins with a double quote runs to the next double quote, without the
// quotes (there is no escape character). At most `max_entries` entries.
std::vector<std::u16string> split_command_line(std::u16string_view text,
                                               size_t max_entries = max_command_line_entries);

// What the command line asked for. Entry 0 (the program path) is not part of
// it.
struct StartupOptions {
  bool ansi_mode = false;  // accepted and ignored: there is no ANSI mode here
  std::optional<std::u16string> autoupdate_target;
  bool big_dump = false;
  std::optional<std::u16string> directory;  // save folder for `torrent`
  // "--directory": the folder downloads go in (a multi-file torrent gets its
  // own folder inside it). "/DIRECTORY": the torrent's base path as it is.
  bool directory_is_chosen_folder = false;
  bool recover = false;                     // also: do not look for a running instance
  std::optional<std::u16string> recover_dump;
  std::optional<std::u16string> torrent;  // a .torrent path or a URL to add
  // Own settings folder; it also gives the instance its own channel.
  std::optional<std::u16string> settings_folder;
  std::optional<std::u16string> show_torrent;  // --show: print a .torrent and exit
  std::optional<std::u16string> check_torrent;  // --check: check a torrent's data and exit
  bool control = false;   // --control: send a control request (reads the whole command line)
  bool create = false;    // --create: make a .torrent (reads the whole command line)
  bool headless = false;  // --headless: the client without a window (reads the whole command line)
  bool show_help = false;
  bool show_version = false;
  bool associate = false;  // --associate: make Vellox open .torrent files and magnet links, then exit
};

struct ParseResult {
  StartupOptions options;
  std::string error;  // empty when the command line was understood
};

// Reads the options that follow entry 0. The classic options are compared
// without case and taken only in their fixed order ("/ANSI", "/AUTOUPDATE",
// "/BIGDUMP", "/DIRECTORY", "/RECOVER"), each at the first position after
// the options already taken; the next entry that is none of them is the
// torrent and ends the options. The program's own long options ("--settings",
// "--help", "--version") may stand anywhere before the torrent. An entry that
// starts with '-' and names no option is an error.
ParseResult parse_command_line(std::span<const std::u16string> entries);

// The argument vector of the process as wide entries, at most
// max_command_line_entries of them.
std::vector<std::u16string> entries_from_argv(int argc, char** argv);

// Whether a torrent argument is a URL ("scheme://..." or "magnet:") rather
// than a file.
bool is_url(std::u16string_view argument);

// The path made absolute against the working folder (as it is when that
// fails): paths handed to another process must not depend on ours.
std::u16string absolute_path(std::u16string_view path);

// One line per option, for --help.
std::string command_line_usage();
// The classic forms of the options, printed after everything else.
std::string command_line_compat_usage();

// The start-up options of this process (filled once by the start-up code
// before any other thread exists, read elsewhere).
const StartupOptions& startup_options();
void set_startup_options(StartupOptions options);

}  // namespace vx
