// Vellox in a desktop: the desktop entry's text, and the program installed
// with `cmake --install` into a temporary prefix, with temporary XDG data
// and config folders: xdg-mime names it the handler of .torrent files and
// magnet links, desktop-file-validate accepts its entries, the autostart
// entry follows the setting, and a .torrent copied into the watched folder
// is added within 2 s. Skipped without xdg-mime or desktop-file-validate.
#include "app/desktop_integration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app_test_support.h"
#include "platform/utf.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::EnvOverride;
using test::TempFolder;

TEST(DesktopEntry, ExecNamesTheProgramWhateverItsPathHolds) {
  for (const char* path : {"/usr/bin/vellox", "/home/a b/bin/vellox", "/opt/v$x/\"q\"/back\\slash/100%/vellox"}) {
    SCOPED_TRACE(path);
    const std::u16string program = os::utf8_to_utf16(path);
    for (bool autostart : {false, true}) {
      const std::string text = desktop_entry_text(program, autostart, {u"--settings", u"/tmp/s t"});
      EXPECT_EQ(desktop_entry_program(text), program) << text;
      EXPECT_EQ(text.find("MimeType=") != std::string::npos, !autostart);
      EXPECT_EQ(text.find("--settings") != std::string::npos, autostart);
    }
  }
  EXPECT_EQ(desktop_entry_program("[Other]\nExec=/x\n"), std::nullopt);
  // Both entries pass the desktop's own check, odd paths included.
  if (!fs::exists("/usr/bin/desktop-file-validate")) return;
  TempFolder root;
  for (bool autostart : {false, true}) {
    const std::string path = root / (autostart ? "auto/vellox.desktop" : "apps/vellox.desktop");
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << desktop_entry_text(u"/opt/a b/$x/vellox", autostart, {u"--settings", u"/tmp/s t"});
    ChildProcess check({"/usr/bin/desktop-file-validate", path});
    ASSERT_TRUE(check.started());
    std::string said;
    while (auto line = check.read_line(5s)) said += *line + "\n";
    EXPECT_EQ(check.wait(10s), 0) << said;
    EXPECT_EQ(said, "");
  }
}

// Runs a tool to its end: its stdout, or none when it failed.
std::optional<std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) {
  ChildProcess p(args);
  if (!p.started()) return std::nullopt;
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto line = p.read_line(100ms)) {
      out += *line + "\n";
      continue;
    }
    if (p.wait(0ms)) break;
  }
  while (auto line = p.read_line(50ms)) out += *line + "\n";
  if (p.wait(5s) != 0) return std::nullopt;
  return out;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(DesktopInstall, InstalledProgramIsTheHandlerFollowsAutostartAndLoadsTheWatchedFolder) {
  for (const char* tool : {"/usr/bin/xdg-mime", "/usr/bin/desktop-file-validate", "/usr/bin/cmake"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " missing";
  TempFolder root;
  const std::string prefix = root / "prefix";
  ASSERT_TRUE(run({"/usr/bin/cmake", "--install", VELLOX_BINARY_DIR, "--prefix", prefix}, 120s));
  const std::string program = prefix + "/bin/vellox";
  const std::string entry = prefix + "/share/applications/vellox.desktop";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_TRUE(fs::exists(prefix + "/share/icons/hicolor/scalable/apps/vellox.svg"));
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_TRUE(run({"/usr/bin/desktop-file-validate", entry})) << "the installed entry is not valid";
  {
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(desktop_entry_program(text), os::utf8_to_utf16(program)) << text;
  }

  // A desktop of our own: nothing of the real user's is read or written.
  EnvOverride home("HOME", root / "home");
  EnvOverride data("XDG_DATA_HOME", root / "data");
  EnvOverride config("XDG_CONFIG_HOME", root / "config");
  EnvOverride dirs("XDG_DATA_DIRS", prefix + "/share");
  EnvOverride config_dirs("XDG_CONFIG_DIRS", root / "etc");
  EnvOverride desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  EnvOverride session("DESKTOP_SESSION", std::nullopt);
  EnvOverride display("DISPLAY", std::nullopt);
  EnvOverride wayland("WAYLAND_DISPLAY", std::nullopt);
  EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvOverride leaks("ASAN_OPTIONS", "detect_leaks=0");

  ASSERT_TRUE(run({program, "--associate"}));
  for (const char* type : {"application/x-bittorrent", "x-scheme-handler/magnet"})
    EXPECT_EQ(run({"/usr/bin/xdg-mime", "query", "default", type}), "vellox.desktop\n") << type;
  // The installed entry starts the installed program: no entry of its own
  // was needed in the user's data folder.
  EXPECT_FALSE(fs::exists(root / "data/applications/vellox.desktop"));

  const std::string settings = root / "settings";
  const std::string watched = root / "watched";
  fs::create_directories(watched);
  test::write_data_file(root / "dl/zeta.bin", 200000, 12);
  test::make_torrent_file(root / "dl/zeta.bin", root / "zeta.torrent");
  ChildProcess instance({program, "--headless", "--plain", "--settings", settings, "--port", "0", "--directory",
                         root / "dl"});
  ASSERT_TRUE(instance.started());
  ASSERT_EQ(instance.read_line(30s).value_or("").rfind("Listening on port ", 0), 0u);
  const auto control = [&](std::vector<std::string> words) {
    std::vector<std::string> args = {program, "--control", "--settings", settings};
    args.insert(args.end(), words.begin(), words.end());
    return run(args);
  };

  // The autostart entry follows the setting.
  const std::string autostart = root / "config/autostart/vellox.desktop";
  ASSERT_TRUE(control({"set", "autostart", "1"}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(autostart); }, 5s));
  EXPECT_TRUE(run({"/usr/bin/desktop-file-validate", autostart}));
  {
    std::ifstream in(autostart);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=" + program + " --settings " + settings), std::string::npos) << text;
  }
  ASSERT_TRUE(control({"set", "autostart", "0"}));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(autostart); }, 5s));

  // The watched folder: a torrent copied in is added within 2 s and
  // renamed; a damaged one stays where it is.
  ASSERT_TRUE(control({"set", "dir_autoload", watched}));
  ASSERT_TRUE(control({"set", "dir_autoload_flag", "1"}));
  std::this_thread::sleep_for(1s);  // the (empty) first scan
  std::ofstream(watched + "/broken.torrent") << "d8:announce";
  const auto copied = std::chrono::steady_clock::now();
  fs::copy_file(root / "zeta.torrent", watched + "/zeta.torrent");
  std::string listed;
  ASSERT_TRUE(wait_until(
      [&] {
        listed = control({"list"}).value_or("");
        return listed.find("|zeta.bin\n") != std::string::npos;
      },
      5s))
      << listed;
  EXPECT_LE(std::chrono::steady_clock::now() - copied, 2500ms) << "added later than 2 s (and a list's round trip)";
  EXPECT_TRUE(wait_until([&] { return fs::exists(watched + "/zeta.torrent.loaded"); }, 2s));
  EXPECT_FALSE(fs::exists(watched + "/zeta.torrent"));
  EXPECT_TRUE(fs::exists(watched + "/broken.torrent"));

  EXPECT_TRUE(control({"exit"}));
  EXPECT_EQ(instance.wait(30s), 0);
}

}  // namespace
}  // namespace vx
