/*
 * Turns the process's command line into StartupOptions and builds the --help text. Entries come
 * from split_command_line or entries_from_argv; parse_command_line walks them from entry 1 and
 * offers each one to option_table, where the first option whose name or alias matches and whose
 * handler consumes entries wins and writes into the result's options. Classic options are taken
 * only in table order, tracked by an index that only grows, while the others may stand anywhere.
 * The first entry no option takes becomes the torrent and ends parsing. The options are kept in a
 * function-local static that set_startup_options replaces and startup_options reads.
 */
#include "app/command_line.h"

#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/utf.h"

namespace vx {

// Worked example: `prog "my file.torrent" -h` gives prog, my file.torrent and -h. An unclosed
// quote runs to the end of the text, `""` gives an empty entry, and once max_entries are taken the
// rest of the text is ignored.
std::vector<std::u16string> split_command_line(std::u16string_view text, size_t max_entries) {
  std::vector<std::u16string> entries;
  size_t i = 0;
  const size_t n = text.size();
  while (entries.size() < max_entries) {
    while (i < n && (text[i] == u' ' || text[i] == u'\t')) ++i;
    if (i >= n) break;
    size_t start;
    size_t end;
    if (text[i] == u'"') {
      start = i + 1;
      end = text.find(u'"', start);
      if (end == std::u16string_view::npos) end = n;
      // Resumes just past the closing quote, so text glued to it, as in `"a b"c`, becomes a
      // separate entry c.
      i = end < n ? end + 1 : n;
    } else {
      start = i;
      while (i < n && text[i] != u' ' && text[i] != u'\t') ++i;
      end = i;
    }
    entries.emplace_back(text.substr(start, end - start));
  }
  return entries;
}

namespace {

// What an option handler did with the entries from its own position on.
struct Outcome {
  size_t consumed = 0;  // 0: not this option after all (missing argument)
  bool stop = false;    // ignore everything after it
  std::string error;
};

Outcome take(size_t consumed, bool stop = false) { return Outcome{consumed, stop, {}}; }
Outcome not_this_option() { return take(0); }
// Leaves consumed at 0 but carries an error, which parse_command_line checks before consumed, so
// parsing stops instead of trying the entry as a torrent.
Outcome fail(std::string error) { return Outcome{0, false, std::move(error)}; }

using Handler = Outcome (*)(std::span<const std::u16string> rest, StartupOptions& options);

enum class Placement {
  in_order,  // only after the options above it in the table
  anywhere,  // at any position before the torrent
};

struct OptionSpec {
  std::u16string_view name;
  std::u16string_view alias;
  Placement placement;
  std::string_view usage;
  Handler handler;
  // Classic forms kept for old scripts and shortcuts, listed last.
  std::string_view compat_usage = {};
};

// The classic options come in the order the program always tested them;
// the table order is that order. New options go anywhere in the table as
// Placement::anywhere.
constexpr std::array option_table{
    OptionSpec{u"/ANSI", u"--ansi", Placement::in_order, "",
               [](std::span<const std::u16string>, StartupOptions& o) {
                 o.ansi_mode = true;
                 return take(1);
               },
               "/ANSI, --ansi: accepted and ignored (text is always UTF-8 here)"},
    OptionSpec{u"/AUTOUPDATE", u"", Placement::in_order, "",
               [](std::span<const std::u16string> rest, StartupOptions& o) {
                 // A classic option without its argument declines instead of failing; nothing else
                 // then matches, so a lone "/AUTOUPDATE" is itself taken as the torrent, since it
                 // starts with '/' and is not an unknown option.
                 if (rest.size() < 2) return not_this_option();
                 o.autoupdate_target = rest[1];
                 // Stops parsing: nothing after TARGET is read, not even a torrent.
                 return take(2, true);
               },
               "/AUTOUPDATE TARGET: run the updater's install step on TARGET and exit"},
    OptionSpec{u"/BIGDUMP", u"--bigdump", Placement::in_order,
               "--bigdump: write a full core file if the program crashes",
               [](std::span<const std::u16string>, StartupOptions& o) {
                 o.big_dump = true;
                 return take(1);
               },
               "/BIGDUMP: the same as --bigdump"},
    OptionSpec{u"/DIRECTORY", u"--directory", Placement::in_order,
               "--directory DIR: download the torrent that follows into DIR (a multi-file torrent "
               "named NAME goes to DIR/NAME unless DIR already is that folder or holds its data)",
               [](std::span<const std::u16string> rest, StartupOptions& o) {
                 if (rest.size() < 2) return not_this_option();
                 o.directory = rest[1];
                 // rest[0] is the spelling actually used; matching ignores case, so "--DIRECTORY"
                 // also counts as the chosen-folder form while "/directory" does not.
                 o.directory_is_chosen_folder = rest[0].starts_with(u"--");
                 return take(2);
               },
               "/DIRECTORY DIR: the torrent's data is exactly in DIR (DIR is its own folder)"},
    OptionSpec{u"/RECOVER", u"--recover", Placement::in_order,
               "--recover [REPORT]: start after a crash without contacting a running instance (adds nothing)",
               [](std::span<const std::u16string> rest, StartupOptions& o) {
                 o.recover = true;
                 // The dump counts only as the very last entry; anything
                 // else after the option is forgotten.
                 if (rest.size() == 2) o.recover_dump = rest[1];
                 // Consuming all that is left and stopping means no torrent is taken after
                 // /RECOVER; with three or more entries left, no dump is recorded either.
                 return take(rest.size(), true);
               },
               "/RECOVER [REPORT]: the same as --recover"},
    OptionSpec{u"--settings", u"", Placement::anywhere,
               "--settings DIR: keep all data in DIR; instances with different DIRs run side by side",
               [](std::span<const std::u16string> rest, StartupOptions& o) {
                 // Unlike the classic options, a missing or empty folder is an error that ends
                 // parsing, not a torrent.
                 if (rest.size() < 2 || rest[1].empty())
                   return fail("--settings needs a folder");
                 o.settings_folder = rest[1];
                 return take(2);
               }},
    OptionSpec{u"--show", u"", Placement::anywhere,
               "--show FILE: print what the .torrent FILE holds and exit",
               [](std::span<const std::u16string> rest, StartupOptions& o) {
                 if (rest.size() < 2 || rest[1].empty()) return fail("--show needs a file");
                 o.show_torrent = rest[1];
                 return take(2);
               }},
    OptionSpec{u"--check", u"", Placement::anywhere,
               "--check FILE [--directory DIR]: check the data of the .torrent FILE in DIR (default: "
               "its folder) and exit; exit status 0 when every piece is present",
               [](std::span<const std::u16string> rest, StartupOptions& o) {
                 if (rest.size() < 2 || rest[1].empty()) return fail("--check needs a file");
                 o.check_torrent = rest[1];
                 return take(2);
               }},
    OptionSpec{u"--headless", u"", Placement::anywhere,
               "--headless [OPTIONS] [TORRENT...]: download and seed without a window (options below)",
               [](std::span<const std::u16string>, StartupOptions& o) {
                 // The headless client reads the whole command line itself.
                 o.headless = true;
                 // Stopping leaves later entries unparsed here, so options that only the headless
                 // client knows never raise an unknown-option error.
                 return take(1, true);
               }},
    OptionSpec{u"--control", u"", Placement::anywhere,
               "--control COMMAND: send a control request to the running instance and exit "
               "(list, add FILE [DIR], start|stop|pause|remove HANDLE, get NAME, set NAME VALUE, apply, exit)",
               [](std::span<const std::u16string>, StartupOptions& o) {
                 // The control tool reads the whole command line itself.
                 o.control = true;
                 return take(1, true);
               }},
    OptionSpec{u"--create", u"", Placement::anywhere,
               "--create PATH [OPTIONS]: make a .torrent from a file or folder and exit (vellox --create --help)",
               [](std::span<const std::u16string>, StartupOptions& o) {
                 // The maker reads the whole command line itself.
                 o.create = true;
                 return take(1, true);
               }},
    OptionSpec{u"--help", u"-h", Placement::anywhere, "--help: show this text",
               [](std::span<const std::u16string>, StartupOptions& o) {
                 o.show_help = true;
                 return take(1);
               }},
    OptionSpec{u"--associate", u"", Placement::anywhere,
               "--associate: make Vellox the desktop's program for .torrent files and magnet links (xdg-mime) "
               "and exit",
               [](std::span<const std::u16string>, StartupOptions& o) {
                 o.associate = true;
                 return take(1);
               }},
    OptionSpec{u"--version", u"", Placement::anywhere, "--version: show the version",
               [](std::span<const std::u16string>, StartupOptions& o) {
                 o.show_version = true;
                 return take(1);
               }},
};

// Only A to Z are folded; every other character must match exactly.
char16_t ascii_lower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool same_without_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool names_option(const OptionSpec& option, std::u16string_view entry) {
  return same_without_case(entry, option.name) ||
         (!option.alias.empty() && same_without_case(entry, option.alias));
}

// "-x" or "--xyz" that names no option at all. Paths start with '/' or a
// name here, so a leading '-' is an option that was mistyped.
bool is_unknown_option(std::u16string_view entry) {
  // A lone "-" does not count, so it ends up as the torrent.
  if (entry.size() < 2 || entry[0] != u'-') return false;
  for (const OptionSpec& option : option_table)
    if (names_option(option, entry)) return false;
  return true;
}

StartupOptions& startup_options_storage() {
  static StartupOptions options;
  return options;
}

}  // namespace

ParseResult parse_command_line(std::span<const std::u16string> entries) {
  ParseResult result;
  // Entry 0 is the program path and is skipped.
  size_t pos = 1;
  size_t next_in_order = 0;  // table index of the first classic option still allowed
  while (pos < entries.size()) {
    std::span<const std::u16string> rest = entries.subspan(pos);
    Outcome taken;
    for (size_t i = 0; i < option_table.size(); ++i) {
      const OptionSpec& option = option_table[i];
      // Classic options earlier in the table than one already taken are not offered again.
      // Example: "/BIGDUMP /ANSI x" takes /BIGDUMP (index 2, next_in_order becomes 3), then skips
      // /ANSI (index 0); no option takes it, so "/ANSI" becomes the torrent and x is never read.
      if (option.placement == Placement::in_order && i < next_in_order) continue;
      if (!names_option(option, rest[0])) continue;
      Outcome outcome = option.handler(rest, result.options);
      // A handler's error ends parsing at once; options already filled stay in result.options
      // beside the error.
      if (!outcome.error.empty()) {
        result.error = std::move(outcome.error);
        return result;
      }
      // A declining handler lets the search go on through the rest of the table.
      if (outcome.consumed == 0) continue;
      // Options placed anywhere never move next_in_order, so a --settings between two classic
      // options leaves their order rule as it was.
      if (option.placement == Placement::in_order) next_in_order = i + 1;
      taken = std::move(outcome);
      break;
    }
    // Nothing took the entry: a dash-led name of no option is an error, anything else is the
    // torrent, and the entries after it are left unread.
    if (taken.consumed == 0) {
      if (is_unknown_option(rest[0])) {
        result.error = "unknown option " + os::utf16_to_utf8(rest[0]);
        return result;
      }
      result.options.torrent = rest[0];
      break;
    }
    if (taken.stop) break;
    pos += taken.consumed;
  }
  return result;
}

std::vector<std::u16string> entries_from_argv(int argc, char** argv) {
  std::vector<std::u16string> entries;
  // Stops at argc, at the first null pointer, or once max_command_line_entries are taken, the
  // program path counting as one.
  for (int i = 0; i < argc && argv && argv[i] && entries.size() < max_command_line_entries; ++i)
    entries.push_back(os::utf8_to_utf16(argv[i]));
  return entries;
}

bool is_url(std::u16string_view argument) {
  if (argument.starts_with(u"magnet:")) return true;
  const size_t colon = argument.find(u"://");
  if (colon == std::u16string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char16_t c = argument[i];
    const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (!letter && !(i > 0 && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'))) return false;
  }
  return true;
}

std::u16string absolute_path(std::u16string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(os::utf16_to_utf8(path)), ec);
  if (ec) return std::u16string(path);
  // lexically_normal drops "." and "dir/.." steps without touching the disk, so links are not
  // resolved.
  return os::utf8_to_utf16(p.lexically_normal().string());
}

std::string command_line_usage() {
  std::string text =
      "Usage: vellox [OPTIONS] [TORRENT-FILE-OR-URL]\n"
      "Opens the Vellox window and adds the torrent, if one is given. When Vellox already runs\n"
      "with the same settings folder (the window or --headless), the torrent is handed to it\n"
      "and this start ends. Without a display, run vellox --headless.\n\n"
      "Options:\n";
  for (const OptionSpec& option : option_table) {
    // Options with an empty usage appear only in command_line_compat_usage.
    if (option.usage.empty()) continue;
    text += "  ";
    text += option.usage;
    text += '\n';
  }
  return text;
}

std::string command_line_compat_usage() {
  std::string text = "Compatibility options (older forms, kept for scripts and shortcuts):\n";
  for (const OptionSpec& option : option_table) {
    if (option.compat_usage.empty()) continue;
    text += "  ";
    text += option.compat_usage;
    text += '\n';
  }
  return text;
}

const StartupOptions& startup_options() { return startup_options_storage(); }

void set_startup_options(StartupOptions options) { startup_options_storage() = std::move(options); }

}  // namespace vx
