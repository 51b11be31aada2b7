// The detail panes of the real program on a real X server (Xvfb), driven
// by the keyboard (Alt+1..6 show a pane, Menu opens its menu, Ctrl+A and
// Ctrl+C read a list back as text): a three-file torrent downloads from a
// libtorrent seed on loopback with one file set to "&Don't Download" first.
// The Peers pane lists the seed with its address and client name, the
// Speed pane draws the download, the Logger shows the connection, the two
// wanted files complete with the seed's bytes, and the skipped file's data
// stays out of it. A picture of every pane is taken in the light and in a
// dark desktop palette. Skipped when Xvfb, xdotool, ImageMagick's import,
// xclip or libtorrent are missing.
#include <gtest/gtest.h>

#include <QImage>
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
constexpr int kWidth = 1100;
constexpr int kHeight = 700;

bool tools_present() {
  for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdotool", "/usr/bin/import", "/usr/bin/xclip", kPython})
    if (!fs::exists(tool)) return false;
  ChildProcess probe({kPython, "-c", "import libtorrent"});
  return probe.started() && probe.wait(30s) == 0;
}

std::optional<std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 10s) {
  ChildProcess p(args);
  if (!p.started()) return std::nullopt;
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto line = p.read_line(200ms)) {
      out += *line + "\n";
      continue;
    }
    if (p.wait(0ms)) break;
  }
  while (auto line = p.read_line(50ms)) out += *line + "\n";
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  if (p.wait(std::max(0ms, left)) != 0) return std::nullopt;
  return out;
}

bool keys(const std::vector<std::string>& names) {
  std::vector<std::string> args = {"/usr/bin/xdotool", "key", "--delay", "60"};
  args.insert(args.end(), names.begin(), names.end());
  const bool ok = run(args).has_value();
  std::this_thread::sleep_for(400ms);
  return ok;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

// The focused list as rows of named cells (Ctrl+A, Ctrl+C).
using Rows = std::vector<std::vector<std::pair<std::string, std::string>>>;
Rows read_rows() {
  Rows rows;
  if (!keys({"ctrl+a", "ctrl+c"})) return rows;
  const std::optional<std::string> text = run({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, 5s);
  if (!text) return rows;
  std::vector<std::string> lines;
  for (std::string& l : split(*text, '\n')) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) lines.push_back(l);
  }
  if (lines.empty()) return rows;
  const std::vector<std::string> header = split(lines[0], '\t');
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> cells = split(lines[i], '\t');
    std::vector<std::pair<std::string, std::string>> row;
    for (size_t c = 0; c < header.size(); ++c) row.emplace_back(header[c], c < cells.size() ? cells[c] : "");
    rows.push_back(row);
  }
  return rows;
}

std::string cell(const std::vector<std::pair<std::string, std::string>>& row, const std::string& name) {
  for (const auto& [h, v] : row)
    if (h == name) return v;
  return {};
}

std::string clipboard_after(const std::vector<std::string>& names) {
  if (!keys(names)) return {};
  return run({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, 5s).value_or("");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_settings(const std::string& folder, uint16_t port) {
  BencValue d = BencValue::make_dict();
  d.dict_set("bind_port", BencValue::make_int(port));
  d.dict_set("net.bind_ip", BencValue::make_string(std::string_view("127.0.0.1")));
  d.dict_set("confirm_exit", BencValue::make_int(0));
  d.dict_set("dht", BencValue::make_int(0));
  d.dict_set("upnp", BencValue::make_int(0));
  d.dict_set("resolve_peerips", BencValue::make_int(0));
  d.dict_set("mainwnd_split", BencValue::make_int(330));
  // Slow enough for the panes to watch the download (and a limit line to draw).
  d.dict_set("max_dl_rate", BencValue::make_int(1200));
  const uint8_t placement[10] = {0, 0, 0, 0, uint8_t(kWidth & 0xFF), uint8_t(kWidth >> 8),
                                 uint8_t(kHeight & 0xFF), uint8_t(kHeight >> 8), 0, 0};
  d.dict_set("mainwnd", BencValue::make_string(std::string_view(reinterpret_cast<const char*>(placement), 10)));
  fs::create_directories(folder);
  std::ofstream(folder + "/settings.dat", std::ios::binary) << BencWriter::encode(d);
}

void write_dark_scheme(const std::string& config_home) {
  fs::create_directories(config_home);
  std::ofstream(config_home + "/kdeglobals")
      << "[Colors:Window]\nBackgroundNormal=42,46,50\nForegroundNormal=230,232,234\n"
         "[Colors:View]\nBackgroundNormal=30,33,36\nBackgroundAlternate=38,42,46\nForegroundNormal=230,232,234\n"
         "[Colors:Button]\nBackgroundNormal=55,60,66\nForegroundNormal=230,232,234\n"
         "[Colors:Selection]\nBackgroundNormal=61,174,233\nForegroundNormal=255,255,255\n"
         "[Colors:Tooltip]\nBackgroundNormal=49,54,59\nForegroundNormal=230,232,234\n";
}

std::string screenshot_folder() {
  if (const char* dir = getenv("VELLOX_SCREENSHOT_DIR")) return dir;
  return std::string(VELLOX_BINARY_DIR) + "/screenshots";
}

bool shoot(const std::string& path) {
  std::this_thread::sleep_for(1200ms);
  return run({"/usr/bin/import", "-window", "root", path}, 20s).has_value();
}

class PanesUnderXvfb : public ::testing::TestWithParam<const char*> {};

TEST_P(PanesUnderXvfb, SkippedFileStaysOutWhileThePanesFollowTheDownload) {
  if (!tools_present()) GTEST_SKIP() << "Xvfb, xdotool, import, xclip or python3-libtorrent missing";
  const std::string palette = GetParam();
  TempFolder root;
  const std::string settings = root / "settings";
  const std::string downloads = root / "downloads";
  const uint16_t port = test::free_loopback_port();
  write_settings(settings, port);

  // album: a.bin and c.txt wanted, b.bin (between them) skipped.
  test::write_data_file(root / "seed/album/a.bin", 64u << 20, 21);
  test::write_data_file(root / "seed/album/b.bin", 3u << 20, 22);
  test::write_data_file(root / "seed/album/c.txt", 500000, 23);
  ASSERT_TRUE(run({kPython, test::lt_peer_script(), "make", root / "seed/album", root / "album.torrent", "--piece-size",
                   "65536"},
                  60s));

  ChildProcess xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                     std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp"});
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
  std::string window;
  for (int i = 0; i < 100 && window.empty(); ++i) {
    if (auto found = run({"/usr/bin/xdotool", "search", "--name", "^Vellox "}, 3s)) window = split(*found, '\n')[0];
    if (window.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(window.empty()) << "no window appeared";
  ChildProcess second({VELLOX_PROGRAM, "--settings", settings, "--directory", downloads, root / "album.torrent"});
  ASSERT_EQ(second.wait(20s), 0);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(run({"/usr/bin/xdotool", "windowfocus", "--sync", window}));
  // The torrent's row selected by a click (the list's first row).
  ASSERT_TRUE(run({"/usr/bin/xdotool", "mousemove", "--window", window, "60", "86", "click", "1"}));
  std::this_thread::sleep_for(500ms);

  // Peer traffic into the Logger, through its menu.
  ASSERT_TRUE(keys({"alt+6", "Menu"}));
  ASSERT_TRUE(keys({"l"}));

  // b.bin to "Don't Download" before any peer comes; the list says "skip".
  std::string priorities;
  for (int attempt = 0; attempt < 4 && priorities != "normal skip normal"; ++attempt) {
    ASSERT_TRUE(keys({"alt+4", "Home", "Down"}));
    ASSERT_TRUE(keys({"Menu"}));
    ASSERT_TRUE(keys({"d"}));
    const Rows files = read_rows();
    priorities.clear();
    for (const auto& r : files) priorities += (priorities.empty() ? "" : " ") + cell(r, "Priority");
  }
  ASSERT_EQ(priorities, "normal skip normal");

  // The seed.
  ChildProcess seed({kPython, test::lt_peer_script(), "seed", root / "album.torrent", root / "seed", "--connect",
                     std::to_string(port), "--timeout", "120"});
  bool seeding = false;
  for (int i = 0; i < 300 && !seeding; ++i)
    if (auto line = seed.read_line(200ms)) seeding = *line == "SEEDING";
  ASSERT_TRUE(seeding) << "libtorrent did not seed";

  const std::string shots = screenshot_folder();
  fs::create_directories(shots);
  // The Peers pane lists the seed with its address and client.
  std::string peer;
  for (int i = 0; i < 40 && peer.empty(); ++i) {
    ASSERT_TRUE(keys({"alt+2"}));
    for (const auto& r : read_rows())
      if (cell(r, "IP") == "127.0.0.1" && cell(r, "Client").find("ibtorrent") != std::string::npos)
        peer = cell(r, "Client") + " " + cell(r, "Flags") + " " + cell(r, "Down speed");
    if (peer.empty()) std::this_thread::sleep_for(300ms);
  }
  EXPECT_NE(peer, "") << "the seed never showed in the Peers pane";
  ASSERT_TRUE(keys({"End"}));  // the selection off the seed's row, so its colours show
  EXPECT_TRUE(shoot(shots + "/pane-peers-" + palette + ".png"));
  ASSERT_TRUE(keys({"alt+3"}));
  EXPECT_TRUE(shoot(shots + "/pane-pieces-" + palette + ".png"));
  ASSERT_TRUE(keys({"alt+5"}));
  std::this_thread::sleep_for(2000ms);
  const std::string speed_shot = shots + "/pane-speed-" + palette + ".png";
  EXPECT_TRUE(shoot(speed_shot));
  // The graph's download line is green.
  QImage speed(QString::fromStdString(speed_shot));
  int green = 0;
  for (int y = 0; y < speed.height(); ++y)
    for (int x = 0; x < speed.width(); ++x) {
      const QRgb p = speed.pixel(x, y);
      if (qGreen(p) > 200 && qRed(p) < 80 && qBlue(p) < 80) ++green;
    }
  EXPECT_GT(green, 40) << "no download line in the Speed pane";

  // The wanted files complete; the skipped one stays at "skip".
  std::string state;
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(keys({"alt+4"}));
    state.clear();
    for (const auto& r : read_rows()) state += cell(r, "Name") + " " + cell(r, "%") + " " + cell(r, "Priority") + "; ";
    if (state.find("a.bin 100.0 % normal") != std::string::npos && state.find("c.txt 100.0 % normal") != std::string::npos)
      break;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_NE(state.find("a.bin 100.0 % normal"), std::string::npos) << state;
  EXPECT_NE(state.find("c.txt 100.0 % normal"), std::string::npos) << state;
  EXPECT_NE(state.find("b.bin"), std::string::npos) << state;
  ASSERT_TRUE(keys({"End"}));
  EXPECT_TRUE(shoot(shots + "/pane-files-" + palette + ".png"));
  ASSERT_TRUE(keys({"alt+1"}));
  EXPECT_TRUE(shoot(shots + "/pane-general-" + palette + ".png"));

  // The Logger shows the connection.
  ASSERT_TRUE(keys({"alt+6"}));
  const std::string log = clipboard_after({"ctrl+a", "ctrl+c"});
  EXPECT_NE(log.find("127.0.0.1"), std::string::npos) << log.substr(0, 2000);
  ASSERT_TRUE(keys({"End"}));
  EXPECT_TRUE(shoot(shots + "/pane-logger-" + palette + ".png"));

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(60s), 0);
  seed.signal(SIGTERM);
  seed.wait(20s);
  xvfb.signal(SIGTERM);
  xvfb.wait(10s);

  // The wanted files hold the seed's bytes; the skipped one's data is not
  // in its file (pieces it shares with its neighbours go to the part file).
  const fs::path album = fs::path(downloads) / "album";
  EXPECT_EQ(read_file(album / "a.bin"), read_file(root / "seed/album/a.bin"));
  EXPECT_EQ(read_file(album / "c.txt"), read_file(root / "seed/album/c.txt"));
  if (fs::exists(album / "b.bin")) {
    const std::string b = read_file(album / "b.bin");
    const std::string source = read_file(root / "seed/album/b.bin");
    size_t same = 0;
    for (size_t i = 0; i < b.size() && i < source.size(); i += 4096) same += b.compare(i, 4096, source, i, 4096) == 0;
    EXPECT_EQ(same, 0u) << "b.bin holds data of the skipped file";
  }
}

INSTANTIATE_TEST_SUITE_P(Palettes, PanesUnderXvfb, ::testing::Values("light", "dark"));

}  // namespace
}  // namespace vx
