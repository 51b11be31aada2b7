/*
 * Tests how the settings folder is chosen from a set of places. A requested folder comes first.
 * Next is portable mode, when a regular settings.dat file lies in the program folder. Otherwise a
 * subfolder of the configuration home is used, created on demand with owner-only permissions and
 * first_run set. choose_settings_folder reports problems as an error code in its result.
 * os::config_home reads XDG_CONFIG_HOME and falls back to HOME/.config, and the chosen folder is
 * stored process-wide for data_file_path and is_first_run.
 */
#include "config/settings_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/app_test_support.h"
#include "platform/error_codes.h"
#include "platform/user_dirs.h"
#include "platform/utf.h"
#include "support/text.h"

// Cases list only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::EnvOverride;
using test::TempFolder;

using test::wide;

// Only the file's existence and its being a regular file matter to the folder choice.
void touch(const std::string& path) { std::ofstream(path) << "d0e"; }

TEST(SettingsFolder, PortableWhenSettingsFileLiesBesideTheProgram) {
  TempFolder program;
  TempFolder config;
  touch(program / "settings.dat");
  SettingsFolderChoice c = choose_settings_folder(
      SettingsFolderPlaces{.program_folder = program.wide(), .config_home = config.wide()});
  ASSERT_EQ(c.error, err::ok);
  EXPECT_EQ(c.folder.path, program.wide() + u"/");
  EXPECT_TRUE(c.folder.portable);
  EXPECT_FALSE(c.folder.first_run);
  // Portable mode must not create the subfolder in the configuration home.
  EXPECT_FALSE(fs::exists(config / "vellox"));
}

TEST(SettingsFolder, AFolderNamedSettingsDatIsNotPortableMode) {
  TempFolder program;
  TempFolder config;
  // A directory with this name does not count; only a regular file switches on portable mode.
  fs::create_directory(program / "settings.dat");
  SettingsFolderChoice c = choose_settings_folder(
      SettingsFolderPlaces{.program_folder = program.wide(), .config_home = config.wide()});
  ASSERT_EQ(c.error, err::ok);
  EXPECT_FALSE(c.folder.portable);
  EXPECT_EQ(c.folder.path, config.wide() + u"/vellox/");
}

TEST(SettingsFolder, XdgConfigHomeIsCreatedOnceWithFirstRunFlag) {
  TempFolder program;
  TempFolder root;
  // A configuration home that does not exist yet: its parents are created.
  EnvOverride xdg("XDG_CONFIG_HOME", root / "deep/config");
  // The variable names a path that does not exist yet, and config_home still returns it unchanged.
  std::optional<std::u16string> home = os::config_home();
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, wide(root / "deep/config"));

  SettingsFolderPlaces places{.program_folder = program.wide(), .config_home = home};
  SettingsFolderChoice first = choose_settings_folder(places);
  ASSERT_EQ(first.error, err::ok);
  EXPECT_EQ(first.folder.path, wide(root / "deep/config/vellox/"));
  EXPECT_TRUE(first.folder.first_run);
  EXPECT_FALSE(first.folder.portable);
  // The created folder gives the owner all rights and gives no bits to group or others.
  auto perms = fs::status(root / "deep/config/vellox").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_all);

  // The second call finds the folder already there, so the path is the same and first_run is
  // false.
  SettingsFolderChoice second = choose_settings_folder(places);
  ASSERT_EQ(second.error, err::ok);
  EXPECT_EQ(second.folder.path, first.folder.path);
  EXPECT_FALSE(second.folder.first_run);
}

TEST(SettingsFolder, ConfigHomeFallsBackToHomeDotConfig) {
  TempFolder home;
  struct Case {
    std::optional<std::string> xdg;
  } cases[] = {{std::nullopt}, {""}, {"relative/config"}};
  // Unset, empty and relative XDG_CONFIG_HOME values are all passed over in favour of
  // HOME/.config.
  for (const Case& c : cases) {
    EnvOverride xdg("XDG_CONFIG_HOME", c.xdg);
    // HOME is given with a trailing slash, yet the result has no doubled slash.
    EnvOverride h("HOME", home.path() + "/");
    std::optional<std::u16string> got = os::config_home();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, wide(home / ".config")) << c.xdg.value_or("(unset)");
  }
}

TEST(SettingsFolder, ChosenWithTheOsPlacesUsesXdgConfigHome) {
  TempFolder root;
  EnvOverride xdg("XDG_CONFIG_HOME", root.path());
  // nullopt means the operating system's own places are used: the test program's folder and the
  // configuration home from the environment.
  SettingsFolderChoice c = choose_settings_folder(std::nullopt);
  ASSERT_EQ(c.error, err::ok);
  // The test program's own folder holds no settings.dat.
  EXPECT_EQ(c.folder.path, wide(root / "vellox/"));
  EXPECT_TRUE(c.folder.first_run);
  EXPECT_FALSE(choose_settings_folder(std::nullopt).folder.first_run);
}

TEST(SettingsFolder, RequestedFolderWinsAndIsMadeAbsolute) {
  TempFolder program;
  TempFolder cwd;
  touch(program / "settings.dat");
  SettingsFolderPlaces places{.program_folder = program.wide(),
                              .config_home = std::nullopt,
                              .requested = u"mine/data",
                              .current_folder = cwd.wide()};
  SettingsFolderChoice first = choose_settings_folder(places);
  ASSERT_EQ(first.error, err::ok);
  // A relative request is resolved against current_folder and gets a trailing slash. It beats the
  // settings.dat beside the program, and own_folder records that the folder was requested.
  EXPECT_EQ(first.folder.path, wide(cwd / "mine/data/"));
  EXPECT_TRUE(first.folder.first_run);
  EXPECT_TRUE(first.folder.own_folder);
  EXPECT_FALSE(first.folder.portable);
  EXPECT_FALSE(choose_settings_folder(places).folder.first_run);

  places.requested = wide(cwd / "abs") + u"/";
  // An absolute request that already ends in a slash comes back with a single slash.
  EXPECT_EQ(choose_settings_folder(places).folder.path, wide(cwd / "abs/"));
}

TEST(SettingsFolder, ErrorsAreResultsNotCrashes) {
  TempFolder root;
  touch(root / "file");
  struct Case {
    SettingsFolderPlaces places;
  } cases[] = {
      {{}},  // no configuration home at all
      {{.config_home = wide(root / "file")}},
      {{.requested = wide(root / "file")}},
      {{.requested = u"relative"}},  // and no current folder
      {{.requested = u""}},
  };
  // Each case must return an error code: no configuration home, a file where a folder is needed, a
  // relative request with no current folder, and an empty request.
  for (const Case& c : cases) EXPECT_NE(choose_settings_folder(c.places).error, err::ok);
}

TEST(SettingsFolder, DataFilePathJoinsTheFolder) {
  // The chosen folder is process-wide state, so the test saves it first and restores it afterwards
  // for the other tests.
  SettingsFolder saved = settings_folder();
  set_settings_folder(SettingsFolder{.path = u"/home/u/.config/vellox/", .first_run = true});
  // data_file_path appends the name directly after the stored path, which already ends in a slash.
  EXPECT_EQ(data_file_path(u"resume.dat"), u"/home/u/.config/vellox/resume.dat");
  EXPECT_TRUE(is_first_run());
  set_settings_folder(saved);
}

}  // namespace
}  // namespace vx
