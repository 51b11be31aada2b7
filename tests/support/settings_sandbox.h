#pragma once
// The program's settings and settings folder for the length of one test:
// made, it keeps both, resets the settings to their defaults and points the
// folder at `folder` (created if missing); gone, it puts both back and
// applies them again. Lives on the test's thread, inside the fixture, after
// the folder it names.
#include <filesystem>
#include <string>

#include "config/settings.h"
#include "config/settings_folder.h"
#include "engine/apply_settings.h"
#include "platform/utf.h"

namespace vx::test {

class SettingsSandbox {
 public:
  explicit SettingsSandbox(const std::string& folder) : saved_settings_(settings()), saved_folder_(settings_folder()) {
    std::filesystem::create_directories(folder);
    settings() = Settings();
    SettingsFolder f;
    f.path = os::utf8_to_utf16(folder) + u"/";
    set_settings_folder(f);
  }
  ~SettingsSandbox() {
    set_settings_folder(saved_folder_);
    settings() = saved_settings_;
  }
  SettingsSandbox(const SettingsSandbox&) = delete;
  SettingsSandbox& operator=(const SettingsSandbox&) = delete;

 private:
  Settings saved_settings_;
  SettingsFolder saved_folder_;
};

}  // namespace vx::test
