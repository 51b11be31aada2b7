#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// The folder where settings.dat, resume.dat, dht.dat and the other data
// files live.
struct SettingsFolder {
  std::u16string path;      // absolute, ends with '/'
  bool first_run = false;   // this start created the folder
  bool portable = false;    // settings.dat was found beside the program
  bool own_folder = false;  // chosen on the command line (--settings)
};

struct SettingsFolderChoice {
  SettingsFolder folder;
  int error = 0;  // vx::err code; folder is meaningless when non-zero
};

// What the choice depends on, so that it can be made with any folders.
struct SettingsFolderPlaces {
  std::optional<std::u16string> program_folder;   // where the program file lies
  std::optional<std::u16string> config_home;      // $XDG_CONFIG_HOME or ~/.config
  std::optional<std::u16string> requested;        // --settings DIR
  std::optional<std::u16string> current_folder;   // to make `requested` absolute
};

// A requested folder is used (created if needed); otherwise the program's
// own folder when settings.dat lies there; otherwise config_home + "/vellox",
// created if needed. first_run is set exactly when this call created the
// folder.
SettingsFolderChoice choose_settings_folder(const SettingsFolderPlaces& places);

// The same with the places of this process.
SettingsFolderChoice choose_settings_folder(const std::optional<std::u16string>& requested);

// The settings folder of this process (set once at start-up).
void set_settings_folder(SettingsFolder folder);
const SettingsFolder& settings_folder();
bool is_first_run();

// settings_folder().path + name.
std::u16string data_file_path(std::u16string_view name);

}  // namespace vx
