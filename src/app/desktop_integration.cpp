/*
 * Ties the client to the freedesktop desktop. It writes application and autostart desktop entries,
 * reads the Exec key back to tell whether an entry starts this program, and queries and sets MIME
 * defaults by running xdg-mime as a bounded child process. AutoloadFolder watches a folder, scans
 * it when it changes, adds its .torrent files, and renames or deletes each one it added.
 * DesktopPresence::poll drives both: it writes or removes the autostart entry when that setting
 * changes, then passes the auto-load settings to follow() before polling the folder.
 */
#include "app/desktop_integration.h"

#include <algorithm>

#include "base/log.h"
#include "engine/torrent_ops.h"
#include "platform/error_codes.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/user_dirs.h"
#include "platform/utf.h"

namespace vx {

namespace {

// Each xdg-mime run is bounded to 10 seconds.
constexpr int kXdgMimeTimeoutMs = 10000;

std::string narrow(std::u16string_view text) { return os::utf16_to_utf8(text); }

// An argument of the Exec key: quoted when it holds anything the key
// treats specially; inside quotes ", `, $ and \ are escaped, and the
// escape itself is doubled once more for the desktop file's string value.
std::string exec_argument(std::string_view arg) {
  // Letters, digits, a few path signs and bytes from 0x80 up (UTF-8 sequences) need no quotes; an
  // empty argument is still quoted as "".
  const bool plain = std::all_of(arg.begin(), arg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '.' || c == '-' || c == '_' || c == '+' || uint8_t(c) >= 0x80;
  });
  if (plain && !arg.empty()) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    // Two backslashes in the file become one after string unescaping, and that one escapes the
    // character inside the quotes: a$b is written as "a\\$b".
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    // A backslash is written as four: the string value halves them to two, and quoting halves them
    // to one.
    if (c == '\\') out += "\\\\\\";
    // Doubled to %% so it is not read as a field code.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::optional<std::u16string> this_program() { return os::program_path(); }

std::optional<std::u16string> autostart_path() {
  std::optional<std::u16string> config = os::config_home();
  if (!config) return std::nullopt;
  return *config + u"/autostart/" + os::utf8_to_utf16(kDesktopId);
}

// The data folders in the desktop's order: $XDG_DATA_HOME, then
// $XDG_DATA_DIRS (or its default).
std::vector<std::u16string> data_folders() {
  std::vector<std::u16string> out;
  // $XDG_DATA_HOME comes first, so an entry written there is the first one found.
  if (std::optional<std::u16string> home = os::data_home()) out.push_back(*home);
  std::u16string dirs = os::get_env("XDG_DATA_DIRS").value_or(u"");
  if (dirs.empty()) dirs = u"/usr/local/share:/usr/share";
  size_t start = 0;
  // The <= test also takes the piece after a trailing ':'. Empty pieces and relative ones are
  // dropped, and trailing slashes are cut with "/" kept: "/usr/share/:rel:" yields "/usr/share".
  while (start <= dirs.size()) {
    size_t end = dirs.find(u':', start);
    if (end == std::u16string::npos) end = dirs.size();
    std::u16string dir = dirs.substr(start, end - start);
    while (dir.size() > 1 && dir.back() == u'/') dir.pop_back();
    if (!dir.empty() && dir.front() == u'/') out.push_back(dir);
    start = end + 1;
  }
  return out;
}

// The vellox.desktop the desktop finds first, and its text.
std::optional<std::string> first_desktop_entry() {
  for (const std::u16string& dir : data_folders()) {
    const std::u16string path = dir + u"/applications/" + os::utf8_to_utf16(kDesktopId);
    // The first readable file wins even when it starts another program, since that is the one the
    // desktop uses.
    if (std::optional<std::string> text = os::read_whole_file(path)) return text;
  }
  return std::nullopt;
}

bool starts_this_program(const std::optional<std::string>& entry) {
  const std::optional<std::u16string> program = this_program();
  if (!entry || !program) return false;
  const std::optional<std::u16string> named = desktop_entry_program(*entry);
  // The paths are compared as exact strings; nothing is normalised.
  return named && *named == *program;
}

std::string xdg_mime_default(std::string_view type) {
  os::ProgramRun run = os::run_program({"xdg-mime", "query", "default", std::string(type)}, kXdgMimeTimeoutMs);
  // A failed run or a nonzero exit gives an empty answer, which never equals kDesktopId.
  std::string answer = run.exit_code == 0 ? run.output : std::string();
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  return answer;
}

bool is_torrent_file_name(std::u16string_view name) {
  constexpr std::u16string_view ext = u".torrent";
  // The name must be longer than the extension, so ".torrent" alone is refused; "A.TORRENT"
  // matches.
  if (name.size() <= ext.size()) return false;
  const std::u16string_view tail = name.substr(name.size() - ext.size());
  for (size_t i = 0; i < ext.size(); ++i) {
    char16_t c = tail[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    if (c != ext[i]) return false;
  }
  return true;
}

}  // namespace

std::string desktop_entry_text(std::u16string_view program, bool autostart,
                               const std::vector<std::u16string>& arguments) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vellox\n"
      "GenericName=BitTorrent Client\n"
      "Comment=Download and share files over BitTorrent\n"
      "Icon=vellox\n"
      "Terminal=false\n";
  text += "Exec=" + exec_argument(narrow(program));
  if (autostart)
    for (const std::u16string& a : arguments) text += " " + exec_argument(narrow(a));
  // Only the application entry gets %U, so the desktop passes the files and links to open.
  text += autostart ? "\n" : " %U\n";
  if (!autostart)
    text +=
        "TryExec=" + narrow(program) + "\n"
        "Categories=Network;FileTransfer;P2P;Qt;\n"
        "Keywords=torrent;magnet;download;p2p;\n"
        "MimeType=" + std::string(kTorrentMimeType) + ";" + std::string(kMagnetMimeType) + ";\n";
  return text;
}

std::optional<std::u16string> desktop_entry_program(std::string_view text) {
  size_t pos = 0;
  bool in_entry = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // Only keys inside the [Desktop Entry] group count, and the first Exec= there is the answer;
    // other groups are skipped.
    if (!line.empty() && line.front() == '[') in_entry = line == "[Desktop Entry]";
    if (!in_entry || !line.starts_with("Exec=")) continue;
    std::string_view value = line.substr(5);
    std::string program;
    if (!value.empty() && value.front() == '"') {
      // Quoted: the string value's "\\" is one backslash, which then
      // escapes the next character of the quoted argument.
      for (size_t i = 1; i < value.size(); ++i) {
        if (value[i] == '"') break;
        // This undoes exec_argument. For four backslashes and b: i skips two, sees a third
        // backslash, steps to the fourth and keeps it, giving a\b. For two backslashes and $, the
        // $ is kept.
        if (value[i] == '\\' && i + 2 < value.size() && value[i + 1] == '\\') {
          i += 2;
          if (value[i] == '\\' && i + 1 < value.size()) ++i;  // "\\\\" + char
        } else if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') {
          ++i;
        }
        program += value[i];
      }
    } else {
      // Unquoted: the program ends at the first space, before any arguments or %U.
      program = std::string(value.substr(0, value.find(' ')));
    }
    return os::utf8_to_utf16(program);
  }
  return std::nullopt;
}

bool desktop_entry_installed() { return starts_this_program(first_desktop_entry()); }

bool is_torrent_handler() {
  // Both types must name exactly vellox.desktop before the entry itself is checked.
  for (std::string_view type : {kTorrentMimeType, kMagnetMimeType})
    if (xdg_mime_default(type) != kDesktopId) return false;
  return starts_this_program(first_desktop_entry());
}

bool make_torrent_handler() {
  const std::optional<std::u16string> program = this_program();
  if (!program) return false;
  // An installed entry that starts this program is reused. Otherwise one is written into
  // $XDG_DATA_HOME, which data_folders lists first, so it shadows system entries.
  if (!starts_this_program(first_desktop_entry())) {
    const std::optional<std::u16string> home = os::data_home();
    if (!home) return false;
    const std::u16string path = *home + u"/applications/" + os::utf8_to_utf16(kDesktopId);
    if (os::create_parent_folders(path) != err::ok) return false;
    if (!os::write_whole_file(path, desktop_entry_text(*program, false))) return false;
  }
  // One run sets both types; success is judged only by xdg-mime's exit code.
  const os::ProgramRun run = os::run_program(
      {"xdg-mime", "default", std::string(kDesktopId), std::string(kTorrentMimeType), std::string(kMagnetMimeType)},
      kXdgMimeTimeoutMs);
  return run.exit_code == 0;
}

void update_autostart(bool on, const std::vector<std::u16string>& arguments) {
  const std::optional<std::u16string> path = autostart_path();
  const std::optional<std::u16string> program = this_program();
  if (!path || !program) return;
  const std::string text = desktop_entry_text(*program, true, arguments);
  if (!on) {
    // Only our own entry goes: one that starts another copy or another
    // settings folder belongs to that one.
    if (os::read_whole_file(*path) == text) os::remove_file(*path);
    return;
  }
  // Left alone when the file already matches, so repeated calls do not rewrite it. A failed write
  // is not reported.
  if (os::read_whole_file(*path) == text) return;
  if (os::create_parent_folders(*path) == err::ok) os::write_whole_file(*path, text);
}

void AutoloadFolder::follow(const GeneralSettings& g) {
  // The delete choice follows the settings even when the folder stays the same.
  delete_loaded_ = g.dir_autoload_delete != 0;
  std::u16string wanted = g.dir_autoload_flag ? g.dir_autoload : std::u16string();
  while (wanted.size() > 1 && wanted.back() == u'/') wanted.pop_back();
  // The same folder is neither watched again nor rescanned.
  if (wanted == folder_) return;
  watch_.stop();
  folder_ = wanted;
  scan_due_ = false;
  if (folder_.empty()) return;
  // A folder that cannot be watched (yet) is still scanned once.
  watch_.watch(folder_);
  scan_due_ = true;
}

std::vector<Torrent*> AutoloadFolder::poll() {
  if (folder_.empty()) return {};
  // At most one scan per poll, however many changes were seen.
  if (watch_.changed()) scan_due_ = true;
  if (!scan_due_) return {};
  scan_due_ = false;
  return scan();
}

std::vector<Torrent*> AutoloadFolder::scan() {
  std::vector<os::FolderEntry> entries;
  if (os::list_folder(folder_, entries) != err::ok) return {};
  // Sorted by name so torrents are added in a fixed order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<Torrent*> added;
  for (const os::FolderEntry& e : entries) {
    // Renamed "NAME.torrent.loaded" files no longer end in .torrent, so they are not added again.
    if (e.folder || !is_torrent_file_name(e.name)) continue;
    const std::u16string path = folder_ + u"/" + e.name;
    Torrent* t = add_torrent(engine_, path, kAddSilent, std::nullopt);
    // A file that fails to load stays in place and is tried again at the next scan.
    if (!t) {
      log_format(u"Unable to load '%s' from the autoload folder.", path);
      continue;
    }
    added.push_back(t);
    // A failed rename or delete is only logged; the file stays and is seen again at the next scan.
    const int e2 = delete_loaded_ ? os::remove_file(path) : os::rename_path(path, path + u".loaded");
    if (e2 != err::ok) log_format(u"Unable to rename/delete '%s'.", path);
  }
  return added;
}

DesktopSettings desktop_settings_of(const GeneralSettings& g) {
  DesktopSettings d;
  d.autostart = g.autostart != 0;
  d.autoload = g.dir_autoload_flag != 0;
  d.autoload_delete = g.dir_autoload_delete != 0;
  d.autoload_folder = g.dir_autoload;
  return d;
}

std::vector<Torrent*> DesktopPresence::poll(const DesktopSettings& now) {
  // autostart_ starts empty, so the first poll always writes or removes the entry; afterwards only
  // a change does.
  if (autostart_ != now.autostart) {
    update_autostart(now.autostart, autostart_arguments_);
    autostart_ = now.autostart;
  }
  // Only the three auto-load fields are set, and those are the only fields follow() reads.
  GeneralSettings g;
  g.dir_autoload_flag = now.autoload;
  g.dir_autoload_delete = now.autoload_delete;
  g.dir_autoload = now.autoload_folder;
  autoload_.follow(g);
  return autoload_.poll();
}

}  // namespace vx
