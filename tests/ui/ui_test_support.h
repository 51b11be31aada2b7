#pragma once
// The window's tests run real widgets without a display: the offscreen
// platform (unless QT_QPA_PLATFORM says otherwise), one application per
// test process, and a running engine on loopback with its own settings
// folder for the tests that drive commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <memory>
#include <string>

#include "app/client_engine.h"
#include "config/settings_folder.h"
#include "engine/apply_settings.h"
#include "config/settings.h"
#include "engine/torrent_hooks.h"
#include "engine/torrent_ops.h"
#include "../app/app_test_support.h"
#include "../app/torrent_files.h"
#include "ui/engine_access.h"

namespace vx::test {

// Made once and never destroyed: Qt's own statics may outlive it.
inline QApplication& qt_app() {
  static QApplication* app = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

inline QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

// A running engine on a free loopback port, its settings folder in a
// temporary folder, and three torrents' files ready to add.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    saved_settings_ = settings();
    saved_folder_ = settings_folder();
    settings() = Settings();
    SettingsFolder folder;
    folder.path = root_.wide() + u"/";
    set_settings_folder(folder);
    ClientOptions options;
    options.port = 0;
    std::string why;
    ASSERT_TRUE(client_.start(options, why)) << why;
    access_ = std::make_unique<ui::ClientEngineAccess>(client_);
  }
  void TearDown() override {
    client_.shutdown(5, 10);
    set_settings_folder(saved_folder_);
    settings() = saved_settings_;
  }

  // A single-file torrent `name`.torrent of `size` bytes; its data stays
  // where it was made, so adding it into that folder finds it complete.
  std::string make_torrent(const std::string& name, uint64_t size, uint32_t seed) {
    write_data_file(root_ / ("src/" + name), size, seed);
    make_torrent_file(root_ / ("src/" + name), root_ / (name + ".torrent"));
    return root_ / (name + ".torrent");
  }
  std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

  // add_torrent as the window calls it (no lock held).
  void add(const std::string& torrent, const std::string& folder) {
    ASSERT_NE(add_torrent(client_.services(), wide(torrent), kAddSilent, wide(folder)), nullptr);
  }

  TempFolder root_;
  ClientEngine client_;
  std::unique_ptr<ui::ClientEngineAccess> access_;

 private:
  Settings saved_settings_;
  SettingsFolder saved_folder_;
};

}  // namespace vx::test
