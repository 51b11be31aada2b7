/*
 * Picks the settings folder in three steps: a requested path, then the program's folder when
 * settings.dat lies there, then the config home. It creates the folder when needed. The result is
 * kept in one function-local static that set_settings_folder fills and that the getters and
 * data_file_path read. The choice takes its places as data, and the second overload gathers them
 * from the process.
 */
#include "config/settings_folder.h"

#include <filesystem>
#include <utility>

#include "platform/error_codes.h"
#include "platform/user_dirs.h"
#include "platform/utf.h"

namespace vx {
namespace {

std::u16string with_slash(std::u16string path) {
  // An empty path becomes "/". A path already ending in '/' is unchanged.
  if (path.empty() || path.back() != u'/') path.push_back(u'/');
  return path;
}

SettingsFolderChoice create_and_use(std::u16string path, bool own_folder) {
  SettingsFolderChoice choice;
  os::MakeFolderResult made = os::make_folders(path);
  if (made.error != err::ok) {
    choice.error = made.error;
    return choice;
  }
  choice.folder.path = with_slash(std::move(path));
  // first_run is true only when make_folders reports that it made the folder in this call. An
  // existing folder gives false.
  choice.folder.first_run = made.created;
  choice.folder.own_folder = own_folder;
  return choice;
}

SettingsFolder& settings_folder_storage() {
  static SettingsFolder folder;
  return folder;
}

}  // namespace

SettingsFolderChoice choose_settings_folder(const SettingsFolderPlaces& places) {
  if (places.requested) {
    std::u16string path = *places.requested;
    if (path.empty()) return {{}, err::path_not_found};
    if (path.front() != u'/') {
      // A relative request needs the current folder. Without it the choice fails rather than
      // guessing.
      if (!places.current_folder) return {{}, err::path_not_found};
      path = with_slash(*places.current_folder) + path;
    }
    return create_and_use(std::move(path), true);
  }
  if (places.program_folder && os::is_regular_file(with_slash(*places.program_folder) + u"settings.dat")) {
    SettingsFolderChoice choice;
    choice.folder.path = with_slash(*places.program_folder);
    choice.folder.portable = true;
    // The portable branch creates nothing, so first_run stays false.
    return choice;
  }
  if (!places.config_home) return {{}, err::path_not_found};
  return create_and_use(with_slash(*places.config_home) + u"vellox", false);
}

SettingsFolderChoice choose_settings_folder(const std::optional<std::u16string>& requested) {
  SettingsFolderPlaces places;
  places.requested = requested;
  if (requested) {
    std::error_code ec;
    std::filesystem::path current = std::filesystem::current_path(ec);
    // A failed current_path leaves current_folder empty, so a relative request then fails with
    // path_not_found.
    if (!ec) places.current_folder = os::utf8_to_utf16(current.native());
  } else {
    places.program_folder = os::program_folder();
    places.config_home = os::config_home();
  }
  return choose_settings_folder(places);
}

void set_settings_folder(SettingsFolder folder) { settings_folder_storage() = std::move(folder); }

const SettingsFolder& settings_folder() { return settings_folder_storage(); }

bool is_first_run() { return settings_folder_storage().first_run; }

std::u16string data_file_path(std::u16string_view name) {
  // Before set_settings_folder runs, this path is empty and the result is the bare name.
  std::u16string path = settings_folder_storage().path;
  path.append(name);
  return path;
}

}  // namespace vx
