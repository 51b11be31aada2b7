// The program itself, started as separate processes: the hand-off between a
// running (headless) instance and a second start, and what a start says
// when it cannot do what it was asked.
#include "app/program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app_test_support.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempFolder;

const std::string program = VELLOX_PROGRAM;

// Generous: the program is built with sanitizers and the machine is shared.
constexpr auto start_limit = 30s;
constexpr auto run_limit = 20s;

std::string channel_of(const std::string& settings) {
  return settings + "/run/Vellox4823DF041B09";
}

std::optional<int> run(const std::vector<std::string>& args) {
  ChildProcess child(args);
  if (!child.started()) return std::nullopt;
  return child.wait(run_limit);
}

TEST(Program, VersionAndTitle) {
  EXPECT_EQ(version_window_name(), u"Vellox 1.2.3 BETA");
  EXPECT_EQ(version_title_line(), u"Vellox 1.2.3 BETA (build 358) ");
  ChildProcess child({program, "--version"});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.read_line(run_limit), "Vellox 1.2.3 BETA (build 358)");
  EXPECT_EQ(child.wait(run_limit), 0);
}

// A headless instance with its own settings folder, listening on a free
// port; true once it is up.
bool start_running_instance(ChildProcess& p, const std::string& settings) {
  return p.started() && p.read_line(start_limit).value_or("").rfind("Listening on port ", 0) == 0 &&
         test::wait_for_path(channel_of(settings), start_limit);
}

// Reads stdout lines until one starts with `prefix`.
bool saw_line(ChildProcess& p, const std::string& prefix) {
  const auto end = std::chrono::steady_clock::now() + run_limit;
  while (std::chrono::steady_clock::now() < end) {
    std::optional<std::string> line = p.read_line(run_limit);
    if (!line) return false;
    if (line->rfind(prefix, 0) == 0) return true;
  }
  return false;
}

std::string all_errors(ChildProcess& p) {
  std::string all;
  while (std::optional<std::string> line = p.read_error_line(500ms)) all += *line + "\n";
  return all;
}

TEST(Program, SecondStartHandsOffToTheRunningInstance) {
  TempFolder tmp;
  std::string settings = tmp / "settings";
  test::write_data_file(tmp / "dl/one.bin", 40000, 1);
  test::make_torrent_file(tmp / "dl/one.bin", tmp / "a b.torrent");
  ChildProcess first({program, "--headless", "--settings", settings, "--port", "0"});
  ASSERT_TRUE(start_running_instance(first, settings)) << all_errors(first);

  // The classic folder is the torrent's own: the data is found there.
  EXPECT_EQ(run({program, "--settings", settings, "/DIRECTORY", tmp / "dl", tmp / "a b.torrent"}), 0);
  EXPECT_TRUE(saw_line(first, "Added one.bin (" + (tmp / "a b.torrent") + ")"));
  EXPECT_TRUE(saw_line(first, "one.bin: complete"));
  // Without an argument the hand-off is empty, and the start still ends.
  EXPECT_EQ(run({program, "--settings", settings}), 0);

  // /RECOVER never contacts the running instance; with no window to show
  // it says how to run without one.
  {
    ChildProcess recover({program, "--settings", settings, "/RECOVER", "x.torrent"});
    ASSERT_TRUE(recover.started());
    EXPECT_EQ(recover.wait(run_limit), 2);
    EXPECT_NE(all_errors(recover).find("vellox --headless"), std::string::npos);
  }
  // A URL is handed over as it is; this instance cannot read it and says so.
  EXPECT_EQ(run({program, "--settings", settings, "http://h/t.torrent"}), 0);
  std::optional<std::string> said = first.read_error_line(run_limit);
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "vellox: Unable to load \"t.torrent\"! cannot read the file");

  // It ends as asked; a torrent it could not add makes its status 1.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(run_limit), 1);
  EXPECT_FALSE(fs::exists(channel_of(settings)));
}

TEST(Program, DirectoryOfASecondStartIsTheFolderDownloadsGoIn) {
  TempFolder tmp;
  std::string settings = tmp / "settings";
  test::write_data_file(tmp / "dl/pay/x.bin", 30000, 2);
  test::write_data_file(tmp / "dl/pay/y.bin", 20000, 3);
  test::make_torrent_file(tmp / "dl/pay", tmp / "pay.torrent");
  ChildProcess first({program, "--headless", "--settings", settings, "--port", "0"});
  ASSERT_TRUE(start_running_instance(first, settings)) << all_errors(first);
  // --directory names the folder of downloads: the data is in its "pay".
  EXPECT_EQ(run({program, "--settings", settings, "--directory", tmp / "dl", tmp / "pay.torrent"}), 0);
  EXPECT_TRUE(saw_line(first, "pay: complete"));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(run_limit), 0);
}

TEST(Program, InstancesWithDifferentSettingsFoldersRunSideBySide) {
  TempFolder tmp;
  std::string one = tmp / "one";
  std::string two = tmp / "two";
  test::write_data_file(tmp / "data/for-one.bin", 1000, 4);
  test::make_torrent_file(tmp / "data/for-one.bin", tmp / "for-one.torrent");
  test::write_data_file(tmp / "data/for-two.bin", 1000, 5);
  test::make_torrent_file(tmp / "data/for-two.bin", tmp / "for-two.torrent");
  ChildProcess a({program, "--headless", "--settings", one, "--port", "0"});
  ChildProcess b({program, "--headless", "--settings", two, "--port", "0"});
  ASSERT_TRUE(start_running_instance(a, one));
  ASSERT_TRUE(start_running_instance(b, two));
  EXPECT_EQ(run({program, "--settings", two, tmp / "for-two.torrent"}), 0);
  EXPECT_TRUE(saw_line(b, "Added for-two.bin"));
  EXPECT_EQ(run({program, "--settings", one, tmp / "for-one.torrent"}), 0);
  EXPECT_TRUE(saw_line(a, "Added for-one.bin"));
  a.signal(SIGINT);
  b.signal(SIGTERM);
  EXPECT_EQ(a.wait(run_limit), 0);
  EXPECT_EQ(b.wait(run_limit), 0);
}

ino_t inode_of(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Program, ChannelLeftByAKilledInstanceIsTakenOver) {
  TempFolder tmp;
  std::string settings = tmp / "settings";
  std::string channel = channel_of(settings);
  test::write_data_file(tmp / "data/other.bin", 1000, 6);
  test::make_torrent_file(tmp / "data/other.bin", tmp / "other.torrent");
  {
    ChildProcess dead({program, "--headless", "--settings", settings, "--port", "0"});
    ASSERT_TRUE(start_running_instance(dead, settings));
    dead.signal(SIGKILL);
    EXPECT_EQ(dead.wait(run_limit), -SIGKILL);
  }
  ino_t stale = inode_of(channel);
  ASSERT_NE(stale, 0u);

  // The next instance finds nobody listening and takes the channel over.
  ChildProcess next({program, "--headless", "--settings", settings, "--port", "0"});
  ASSERT_TRUE(next.started());
  auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (inode_of(channel) == stale && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(inode_of(channel), stale);

  EXPECT_EQ(run({program, "--settings", settings, tmp / "other.torrent"}), 0);
  EXPECT_TRUE(saw_line(next, "Added other.bin"));
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(run_limit), 0);
}

TEST(Program, OptionsThatEndAtOnce) {
  TempFolder tmp;
  EXPECT_EQ(run({program, "--help"}), 0);
  EXPECT_EQ(run({program, "/AUTOUPDATE", tmp / "target"}), 0);
  EXPECT_EQ(run({program, "--settings"}), 2);
  // A settings folder that cannot be made is an error, not a crash.
  std::ofstream(tmp / "file") << "x";
  EXPECT_EQ(run({program, "--settings", tmp / "file"}), 1);
}

// Every mode's --help is its usage on stdout and success; the main one
// starts with what a plain start does and ends with the classic forms.
TEST(Program, HelpOfEachModeIsItsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {{program, "--help"}, "Usage: vellox [OPTIONS] [TORRENT-FILE-OR-URL]"},
      {{program, "--create", "--help"}, "Usage: vellox --create PATH [OPTIONS]"},
      {{program, "--control", "--help"}, "Usage: vellox --control [--settings DIR] COMMAND"},
      {{program, "--control", "-h"}, "Usage: vellox --control [--settings DIR] COMMAND"},
      {{program, "--headless", "--help"}, "Usage: vellox --headless [OPTIONS] [TORRENT-FILE...]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2 % c.args.size()]);
    ChildProcess child(c.args);
    ASSERT_TRUE(child.started());
    std::vector<std::string> lines;
    while (std::optional<std::string> line = child.read_line(run_limit)) lines.push_back(*line);
    EXPECT_EQ(child.wait(run_limit), 0);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first_line);
    if (c.args[1] != "--help") continue;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("Opens the Vellox window", 0), 0u) << lines[1];
    size_t compat = 0, create = 0, classic_directory = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("Compatibility options", 0) == 0) compat = i;
      if (lines[i].rfind("Usage: vellox --create", 0) == 0) create = i;
      if (lines[i].find("/DIRECTORY DIR") != std::string::npos) classic_directory = i;
    }
    EXPECT_GT(compat, create);
    EXPECT_GT(classic_directory, compat);
  }
}

TEST(Program, SaysWhatIsWrongInsteadOfRunningSilently) {
  TempFolder tmp;
  struct Case {
    std::vector<std::string> args;
    std::string said;  // the start of the first line on stderr
    bool usage;        // followed by the usage
  };
  const std::vector<Case> cases = {
      {{program, "--bogus"}, "vellox: unknown option --bogus", true},
      {{program, "--settings", tmp / "s", "--frobnicate", "x.torrent"}, "vellox: unknown option --frobnicate", true},
      {{program, "--settings", tmp / "s", tmp / "missing.torrent"},
       "vellox: no such file: " + (tmp / "missing.torrent"), false},
      // Nothing to do and nobody to hand over to: how to run without a window.
      {{program, "--settings", tmp / "s"}, "vellox: no display to show the window on", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ChildProcess p(c.args);
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(run_limit), 2);
    const std::string said = all_errors(p);
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    EXPECT_EQ(said.find("Usage: vellox") != std::string::npos, c.usage) << said;
  }
  ChildProcess plain({program, "--settings", tmp / "s"});
  EXPECT_EQ(plain.wait(run_limit), 2);
  EXPECT_NE(all_errors(plain).find("vellox --headless [--directory DIR] TORRENT-FILE..."), std::string::npos);
}

}  // namespace
}  // namespace vx
