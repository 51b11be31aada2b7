#pragma once
// Vellox in the Linux desktop: the handler of .torrent files and magnet
// links (through the freedesktop MIME defaults, xdg-mime), the start with
// the session (an XDG autostart entry that follows `autostart`), and the
// auto-load folder, watched with inotify, whose torrents are added and then
// renamed to NAME.loaded or deleted.
//
// Threading: everything runs on the client's own thread (the window thread
// or the headless main loop); adding takes the engine lock inside
// add_torrent. xdg-mime runs as a child process, bounded in time.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.h"
#include "platform/folder_watch.h"

namespace vx {

struct EngineServices;
class Torrent;

inline constexpr std::string_view kDesktopId = "vellox.desktop";
inline constexpr std::string_view kTorrentMimeType = "application/x-bittorrent";
inline constexpr std::string_view kMagnetMimeType = "x-scheme-handler/magnet";

// The desktop entry that starts `program`: the application entry (opens
// files and links, %U) or the autostart entry (with `arguments`, e.g. the
// settings folder chosen with --settings).
std::string desktop_entry_text(std::u16string_view program, bool autostart,
                               const std::vector<std::u16string>& arguments = {});
// The Exec key's program of a desktop entry's text, unquoted; none when it
// has no Exec key.
std::optional<std::u16string> desktop_entry_program(std::string_view text);

// True when xdg-mime names vellox.desktop for both types and the
// vellox.desktop the desktop finds first starts this program (a program
// moved elsewhere is no longer the handler).
bool is_torrent_handler();
// Whether a desktop entry the desktop finds starts this program: the
// program was installed (a program run from its build folder is not yet a
// desktop's program and is not offered as one).
bool desktop_entry_installed();
// Makes Vellox the default for both types: uses an installed entry that
// starts this program, else writes one into $XDG_DATA_HOME/applications.
// False when xdg-mime failed.
bool make_torrent_handler();
// Writes $XDG_CONFIG_HOME/autostart/vellox.desktop (starting this program
// with `arguments`) when `on`, removes it otherwise.
void update_autostart(bool on, const std::vector<std::u16string>& arguments = {});

// The auto-load folder. Polled by the client's loop.
class AutoloadFolder {
 public:
  explicit AutoloadFolder(EngineServices& engine) : engine_(engine) {}

  // Follows dir_autoload_flag and dir_autoload (called whenever settings
  // are applied); the folder is scanned at the next poll when it changed.
  void follow(const GeneralSettings& g);
  // Scans once after follow() turned a folder on and after every change
  // in it; the torrents added (or already listed) by this poll.
  std::vector<Torrent*> poll();
  const std::u16string& folder() const { return folder_; }

 private:
  std::vector<Torrent*> scan();

  EngineServices& engine_;
  std::u16string folder_;  // empty: not watching
  bool delete_loaded_ = false;
  bool scan_due_ = false;
  os::FolderWatch watch_;
};

// The settings this part follows, copied under the engine lock.
struct DesktopSettings {
  bool autostart = false;
  bool autoload = false;
  bool autoload_delete = false;
  std::u16string autoload_folder;
  bool operator==(const DesktopSettings&) const = default;
};
DesktopSettings desktop_settings_of(const GeneralSettings& g);

// The autostart entry and the auto-load folder following the settings,
// whoever changed them (preferences, a control request). Polled by the
// client's loop about twice a second.
class DesktopPresence {
 public:
  DesktopPresence(EngineServices& engine, std::vector<std::u16string> autostart_arguments)
      : autoload_(engine), autostart_arguments_(std::move(autostart_arguments)) {}
  // The torrents the auto-load folder added in this poll.
  std::vector<Torrent*> poll(const DesktopSettings& now);

 private:
  AutoloadFolder autoload_;
  std::vector<std::u16string> autostart_arguments_;
  std::optional<bool> autostart_;  // as last written
};

}  // namespace vx
