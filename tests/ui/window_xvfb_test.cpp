// The real program on a real X server (Xvfb): two torrents handed over by
// second starts, one downloading from a libtorrent seed on loopback and one
// stopped through the list's context menu (keyboard: End, Menu, "t",
// Return), the list read back through its Ctrl+C text until it shows
// progress, and screenshots of the window with the context menu open and
// after the download started, in the light palette and in a dark desktop
// palette (KDE's colour settings, which Qt reads itself). Skipped when Xvfb,
// xdotool, ImageMagick's import, xclip or libtorrent are missing. Then a
// restart that lists the torrents of the run before.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../app/app_test_support.h"
#include "../app/torrent_files.h"
#include "base/bencode.h"
#include "support/loopback.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::EnvOverride;
using test::TempFolder;

const char* const kPython = "/usr/bin/python3";
constexpr int kScreenWidth = 1100;
constexpr int kScreenHeight = 660;

std::string script() { return std::string(VELLOX_SOURCE_DIR) + "/tests/app/lt_peer.py"; }

bool tools_present() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/xclip", kPython})
    if (!fs::exists(tool)) return false;
  ChildProcess probe({kPython, "-c", "import libtorrent"});
  return probe.started() && probe.wait(30s) == 0;
}

// Runs a tool to its end; its output, or none when it failed or hung.
std::optional<std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 10s) {
  ChildProcess p(args);
  if (!p.started()) return std::nullopt;
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto line = p.read_line(200ms);
    if (line) {
      out += *line + "\n";
      continue;
    }
    if (p.wait(0ms)) break;
  }
  while (auto line = p.read_line(50ms)) out += *line + "\n";
  const std::optional<int> code = p.wait(std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           end - std::chrono::steady_clock::now())));
  if (code != 0) return std::nullopt;
  return out;
}

void write_settings(const std::string& folder, uint16_t port) {
  BencValue d = BencValue::make_dict();
  d.dict_set("bind_port", BencValue::make_int(port));
  d.dict_set("net.bind_ip", BencValue::make_string(std::string_view("127.0.0.1")));
  d.dict_set("confirm_exit", BencValue::make_int(0));
  d.dict_set("dht", BencValue::make_int(0));
  d.dict_set("upnp", BencValue::make_int(0));
  d.dict_set("update_gui_every", BencValue::make_int(0));
  const uint8_t placement[10] = {0, 0, 0, 0, uint8_t(kScreenWidth & 0xFF), uint8_t(kScreenWidth >> 8),
                                 uint8_t(kScreenHeight & 0xFF), uint8_t(kScreenHeight >> 8), 0, 0};
  d.dict_set("mainwnd", BencValue::make_string(std::string_view(reinterpret_cast<const char*>(placement), 10)));
  fs::create_directories(folder);
  std::ofstream(folder + "/settings.dat", std::ios::binary) << BencWriter::encode(d);
}

// A dark colour scheme as the KDE desktop stores it.
void write_dark_scheme(const std::string& config_home) {
  fs::create_directories(config_home);
  std::ofstream(config_home + "/kdeglobals") << "[Colors:Window]\nBackgroundNormal=42,46,50\nForegroundNormal=230,232,234\n"
                                                "[Colors:View]\nBackgroundNormal=30,33,36\nBackgroundAlternate=38,42,46\n"
                                                "ForegroundNormal=230,232,234\n"
                                                "[Colors:Button]\nBackgroundNormal=55,60,66\nForegroundNormal=230,232,234\n"
                                                "[Colors:Selection]\nBackgroundNormal=61,174,233\nForegroundNormal=255,255,255\n"
                                                "[Colors:Tooltip]\nBackgroundNormal=49,54,59\nForegroundNormal=230,232,234\n";
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// The list's own text (Ctrl+A, Ctrl+C) as name -> (Done, Status).
struct ListedRow {
  std::string done;
  std::string status;
};
std::optional<std::vector<std::pair<std::string, ListedRow>>> read_list() {
  if (!run({"/usr/bin/xdotool", "key", "ctrl+a", "ctrl+c"})) return std::nullopt;
  std::this_thread::sleep_for(200ms);
  std::optional<std::string> text = run({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, 5s);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  for (std::string& l : split(*text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) lines.push_back(l);
  }
  if (lines.empty()) return std::nullopt;
  const std::vector<std::string> header = split(lines[0], '\t');
  const auto column = [&](const std::string& name) {
    return size_t(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const size_t name = column("Name"), done = column("Done"), status = column("Status");
  std::vector<std::pair<std::string, ListedRow>> rows;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> cells = split(lines[i], '\t');
    if (cells.size() < header.size()) continue;
    rows.push_back({cells[name], {cells[done], cells[status]}});
  }
  return rows;
}

// The program's window id, waited for; empty with the program's error
// output in `err` when none appeared.
std::string find_window(ChildProcess& program, std::string& err) {
  std::string window;
  for (int i = 0; i < 100 && window.empty(); ++i) {
    if (auto found = run({"/usr/bin/xdotool", "search", "--name", "^Vellox "}, 3s)) window = split(*found, '\n')[0];
    if (window.empty()) std::this_thread::sleep_for(200ms);
  }
  if (window.empty())
    while (auto line = program.read_error_line(200ms)) err += *line + "\n";
  return window;
}

// Stop on the list's last row through its context menu; the menu's picture
// is taken open when `picture` names a file.
void stop_last_row(const std::string& picture) {
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "End"}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "Menu"}));
  std::this_thread::sleep_for(800ms);
  if (!picture.empty()) ASSERT_TRUE(run({"/usr/bin/import", "-window", "root", picture}, 20s));
  // "t" names both "S&top" and "Update &Tracker": it moves to the first.
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "t", "Return"}));
  std::this_thread::sleep_for(500ms);
}

std::string screenshot_folder() {
  if (const char* dir = getenv("VELLOX_SCREENSHOT_DIR")) return dir;
  return std::string(VELLOX_BINARY_DIR) + "/screenshots";
}

class WindowUnderXvfb : public ::testing::TestWithParam<const char*> {};

TEST_P(WindowUnderXvfb, HandedOffTorrentsShowProgressAndAStoppedOne) {
  if (!tools_present()) GTEST_SKIP() << "Xvfb, xdotool, import, xclip or python3-libtorrent missing";
  const std::string palette = GetParam();
  TempFolder root;
  const std::string settings = root / "settings";
  const std::string downloads = root / "downloads";
  const uint16_t port = test::free_loopback_port();
  write_settings(settings, port);

  // alpha: 64 MiB that libtorrent seeds; beta: no data anywhere.
  test::write_data_file(root / "seed/alpha/movie.bin", 64ull << 20, 5);
  test::write_data_file(root / "seed/alpha/notes.txt", 3000, 6);
  ASSERT_EQ(run({kPython, script(), "make", root / "seed/alpha", root / "alpha.torrent", "--piece-size", "262144"}, 60s)
                .has_value(),
            true);
  test::write_data_file(root / "nowhere/beta.iso", 5ull << 20, 7);
  test::make_torrent_file(root / "nowhere/beta.iso", root / "beta.torrent", 262144);
  fs::remove_all(root / "nowhere");

  // The X server picks a free display itself and names it on stdout (other
  // sessions' servers may hold numbers whose lock files this one cannot see).
  ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                     std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp"});
  const std::optional<std::string> display = xvfb.read_line(20s);
  ASSERT_TRUE(display && !display->empty()) << "Xvfb did not start";
  EnvOverride display_env("DISPLAY", ":" + *display);
  EnvOverride platform("QT_QPA_PLATFORM", "xcb");
  EnvOverride leaks("ASAN_OPTIONS", "detect_leaks=0");
  EnvOverride config("XDG_CONFIG_HOME", root / "config");
  EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
  std::optional<EnvOverride> desktop, kde;
  if (palette == "dark") {
    write_dark_scheme(root / "config");
    desktop.emplace("XDG_CURRENT_DESKTOP", "KDE");
    kde.emplace("KDE_SESSION_VERSION", "5");
  } else {
    desktop.emplace("XDG_CURRENT_DESKTOP", std::nullopt);
  }

  ChildProcess program({VELLOX_PROGRAM, "--settings", settings});
  ASSERT_TRUE(program.started());
  std::string err;
  const std::string window = find_window(program, err);
  ASSERT_FALSE(window.empty()) << "no window appeared; the program said:\n" << err;

  // Two second starts hand their torrents over and leave.
  for (const char* t : {"alpha.torrent", "beta.torrent"}) {
    ChildProcess second({VELLOX_PROGRAM, "--settings", settings, "--directory", downloads, root / t});
    ASSERT_EQ(second.wait(20s), 0) << t;
  }
  ChildProcess seed({kPython, script(), "seed", root / "alpha.torrent", root / "seed", "--connect",
                     std::to_string(port), "--timeout", "90"});
  std::string seen;
  bool seeding = false;
  for (int i = 0; i < 300 && !seeding; ++i)
    if (auto line = seed.read_line(200ms)) seeding = *line == "SEEDING";
  ASSERT_TRUE(seeding) << "libtorrent did not seed";

  // Stop beta through its context menu; the menu's picture is taken open.
  const std::string shots = screenshot_folder();
  fs::create_directories(shots);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(run({"/usr/bin/xdotool", "windowfocus", "--sync", window}));
  stop_last_row(shots + "/window-menu-" + palette + ".png");

  // The list shows alpha's progress and beta stopped. A menu that opened
  // too late for its keys (a loaded machine) is opened again.
  std::optional<std::vector<std::pair<std::string, ListedRow>>> rows;
  bool progress = false;
  std::string last;
  for (int i = 0; i < 60 && !progress; ++i) {
    rows = read_list();
    bool stopped = false;
    if (rows && rows->size() == 2 && (*rows)[0].first == "alpha" && (*rows)[1].first == "beta.iso") {
      last = (*rows)[0].second.done + " / " + (*rows)[0].second.status + " / " + (*rows)[1].second.status;
      stopped = (*rows)[1].second.status == "Stopped";
      progress = (*rows)[0].second.done != "0.0 %" && stopped;
    }
    if (progress) break;
    if (!stopped && i % 8 == 7) stop_last_row("");
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(progress) << "last read: " << last;

  // alpha alone selected: its details show below the list.
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "Home"}));
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(run({"/usr/bin/import", "-window", "root", shots + "/window-" + palette + ".png"}, 20s));
  EXPECT_GT(fs::file_size(shots + "/window-" + palette + ".png"), 10000u);

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(60s), 0);
  while (auto line = program.read_error_line(200ms)) err += *line + "\n";
  EXPECT_NE(err.find("refresh timer:"), std::string::npos) << err;
  seed.signal(SIGTERM);
  seed.wait(20s);
  xvfb.signal(SIGTERM);
  xvfb.wait(10s);
}

INSTANTIATE_TEST_SUITE_P(Palettes, WindowUnderXvfb, ::testing::Values("light", "dark"));

// The window keeps its torrents in resume.dat: one complete and seeding and
// one stopped through the context menu come back in the next run without
// being named again, with their progress and the stop.
TEST(WindowRestart, TorrentsOfTheLastRunAreListedAgainWithTheirState) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/xclip"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " missing";
  TempFolder root;
  const std::string settings = root / "settings";
  write_settings(settings, test::free_loopback_port());
  // gamma: its data is in place. delta: none anywhere.
  test::write_data_file(root / "dl/gamma.bin", 300000, 9);
  test::make_torrent_file(root / "dl/gamma.bin", root / "gamma.torrent");
  test::write_data_file(root / "nowhere/delta.bin", 200000, 10);
  test::make_torrent_file(root / "nowhere/delta.bin", root / "delta.torrent");
  fs::remove_all(root / "nowhere");

  ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                     std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp"});
  const std::optional<std::string> display = xvfb.read_line(20s);
  ASSERT_TRUE(display && !display->empty()) << "Xvfb did not start";
  EnvOverride display_env("DISPLAY", ":" + *display);
  EnvOverride platform("QT_QPA_PLATFORM", "xcb");
  EnvOverride leaks("ASAN_OPTIONS", "detect_leaks=0");
  EnvOverride config("XDG_CONFIG_HOME", root / "config");
  EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvOverride desktop("XDG_CURRENT_DESKTOP", std::nullopt);

  // The list as text, one "name done status;" a row.
  const auto listed = [] {
    std::string text;
    if (const auto rows = read_list())
      for (const auto& [name, row] : *rows) text += name + " " + row.done + " " + row.status + "; ";
    return text;
  };
  const auto end = [](ChildProcess& program) {
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(60s), 0);
  };

  std::string settled;
  {
    ChildProcess program({VELLOX_PROGRAM, "--settings", settings});
    ASSERT_TRUE(program.started());
    std::string err;
    const std::string window = find_window(program, err);
    ASSERT_FALSE(window.empty()) << "no window appeared; the program said:\n" << err;
    for (const char* t : {"gamma.torrent", "delta.torrent"}) {
      ChildProcess second({VELLOX_PROGRAM, "--settings", settings, "--directory", root / "dl", root / t});
      ASSERT_EQ(second.wait(20s), 0) << t;
    }
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(run({"/usr/bin/xdotool", "windowfocus", "--sync", window}));
    // Both listed, gamma checked complete, the last row stopped, and the
    // same text twice in a row. A menu that opened too late for its keys
    // (a loaded machine) is opened again.
    std::string previous;
    for (int i = 0; i < 60 && settled.empty(); ++i) {
      const std::string text = listed();
      const bool both = text.find("gamma.bin 100.0 %") != std::string::npos && text.find("delta.bin") != std::string::npos;
      const bool stopped = text.find(" Stopped;") != std::string::npos || text.find(" Finished;") != std::string::npos;
      if (both && !stopped && i % 8 == 0) stop_last_row("");
      if (both && stopped && text == previous) settled = text;
      previous = text;
      std::this_thread::sleep_for(500ms);
    }
    end(program);
    ASSERT_NE(settled, "") << "the first run never settled; last read: " << previous;
  }
  ASSERT_TRUE(fs::exists(settings + "/resume.dat"));

  ChildProcess program({VELLOX_PROGRAM, "--settings", settings});
  ASSERT_TRUE(program.started());
  std::string err;
  const std::string window = find_window(program, err);
  ASSERT_FALSE(window.empty()) << "no window appeared; the program said:\n" << err;
  ASSERT_TRUE(run({"/usr/bin/xdotool", "windowfocus", "--sync", window}));
  std::string again;
  for (int i = 0; i < 60 && again != settled; ++i) {
    again = listed();
    if (again != settled) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(again, settled);
  end(program);
  xvfb.signal(SIGTERM);
  xvfb.wait(10s);
}

// `vellox --control` talks to the window as it talks to the headless
// client: add, list, a setting read and changed, stop, and the exit, which
// stores the session's running time.
TEST(WindowControl, ControlRequestsAreAnsweredByTheWindow) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " missing";
  TempFolder root;
  const std::string settings = root / "settings";
  write_settings(settings, test::free_loopback_port());
  test::write_data_file(root / "dl/epsilon.bin", 300000, 11);
  test::make_torrent_file(root / "dl/epsilon.bin", root / "epsilon.torrent");

  ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                     std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp"});
  const std::optional<std::string> display = xvfb.read_line(20s);
  ASSERT_TRUE(display && !display->empty()) << "Xvfb did not start";
  EnvOverride display_env("DISPLAY", ":" + *display);
  EnvOverride platform("QT_QPA_PLATFORM", "xcb");
  EnvOverride leaks("ASAN_OPTIONS", "detect_leaks=0");
  EnvOverride config("XDG_CONFIG_HOME", root / "config");
  EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvOverride desktop("XDG_CURRENT_DESKTOP", std::nullopt);

  ChildProcess program({VELLOX_PROGRAM, "--settings", settings});
  ASSERT_TRUE(program.started());
  std::string err;
  ASSERT_FALSE(find_window(program, err).empty()) << "no window appeared; the program said:\n" << err;
  const auto control = [&](std::vector<std::string> words) {
    std::vector<std::string> args = {VELLOX_PROGRAM, "--control", "--settings", settings};
    args.insert(args.end(), words.begin(), words.end());
    return run(args, 20s);
  };

  const std::optional<std::string> handle = control({"add", root / "epsilon.torrent", root / "dl"});
  ASSERT_TRUE(handle) << "the window did not add the torrent";
  EXPECT_EQ(*handle, "1\n");
  std::string listed;
  for (int i = 0; i < 40 && listed.find("|1000|") == std::string::npos; ++i) {
    listed = control({"list"}).value_or("");
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(listed.rfind("1|", 0), 0u) << listed;
  EXPECT_NE(listed.find("|300000|1000|"), std::string::npos) << listed;
  EXPECT_NE(listed.find("|epsilon.bin\n"), std::string::npos) << listed;

  EXPECT_EQ(control({"set", "max_active_torrent", "7"}), "");
  EXPECT_EQ(control({"get", "max_active_torrent"}), "7\n");
  EXPECT_EQ(control({"stop", "1"}), "");
  EXPECT_FALSE(control({"stop", "99"})) << "a handle nobody has is an error";

  std::this_thread::sleep_for(1500ms);  // at least a second of running time
  EXPECT_EQ(control({"exit"}), "");
  EXPECT_EQ(program.wait(60s), 0);
  std::ifstream in(settings + "/settings.dat", std::ios::binary);
  const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t rt = stored.find("2:rti");
  ASSERT_NE(rt, std::string::npos);
  EXPECT_GE(std::atoll(stored.c_str() + rt + 5), 1);
  EXPECT_NE(stored.find("18:max_active_torrenti7e"), std::string::npos);
}

// A language file in the settings folder whose menu texts differ: the
// window's menus show them (its File menu opens under its new mnemonic),
// and a picture of it is taken.
TEST(WindowLanguage, MenusShowTheTextsOfTheLanguageFile) {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import"})
    if (!fs::exists(tool)) GTEST_SKIP() << tool << " missing";
  TempFolder root;
  const std::string settings = root / "settings";
  write_settings(settings, test::free_loopback_port());
  std::ofstream(settings + "/vellox.lang.txt")
      << "\xEF\xBB\xBF&File\n&Datei\n&Add Torrent...\nTorrent &hinzuf\xC3\xBCgen...\n"
         "A&dd Torrent (no default save)...\nTorrent hinzuf\xC3\xBCgen (&ohne Vorgabe)...\n"
         "Add Torrent from &URL...\nTorrent von &URL hinzuf\xC3\xBCgen...\n"
         "&Create New Torrent...\nNeuen Torrent &erstellen...\n&Exit\n&Beenden\n"
         "&Options\n&Optionen\n&Help\n&Hilfe\n";

  ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                     std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24", "-nolisten", "tcp"});
  const std::optional<std::string> display = xvfb.read_line(20s);
  ASSERT_TRUE(display && !display->empty()) << "Xvfb did not start";
  EnvOverride display_env("DISPLAY", ":" + *display);
  EnvOverride platform("QT_QPA_PLATFORM", "xcb");
  EnvOverride leaks("ASAN_OPTIONS", "detect_leaks=0");
  EnvOverride config("XDG_CONFIG_HOME", root / "config");
  EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvOverride desktop("XDG_CURRENT_DESKTOP", std::nullopt);

  ChildProcess program({VELLOX_PROGRAM, "--settings", settings});
  ASSERT_TRUE(program.started());
  std::string err;
  const std::string window = find_window(program, err);
  ASSERT_FALSE(window.empty()) << "no window appeared; the program said:\n" << err;
  // The file leaves most entries English: the warning about it comes first.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "Return"}));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(run({"/usr/bin/xdotool", "windowfocus", "--sync", window}));
  // An open menu is a window of its own (only the program has windows on
  // this display).
  const auto visible_windows = [] {
    const std::optional<std::string> found = run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", ""});
    return found ? std::count(found->begin(), found->end(), '\n') : 0;
  };
  const auto before = visible_windows();
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "alt+d"}));
  std::this_thread::sleep_for(800ms);
  const auto opened = visible_windows();
  const std::string shots = screenshot_folder();
  fs::create_directories(shots);
  ASSERT_TRUE(run({"/usr/bin/import", "-window", "root", shots + "/window-language.png"}, 20s));
  EXPECT_GT(opened, before) << "the menu did not open under Alt+D";
  EXPECT_TRUE(fs::exists(settings + "/vellox.lang.log"));
  ASSERT_TRUE(run({"/usr/bin/xdotool", "key", "Escape"}));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(60s), 0);
}

}  // namespace
}  // namespace vx
