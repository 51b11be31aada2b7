// The program itself, started as separate processes: the hand-off between a
// running instance and a second start.
#include "app/program.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app_test_support.h"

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

TEST(Program, SecondStartHandsOffToTheRunningInstance) {
  TempFolder tmp;
  std::string settings = tmp / "settings";
  ChildProcess first({program, "--settings", settings});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(test::wait_for_path(channel_of(settings), start_limit));

  EXPECT_EQ(run({program, "--settings", settings, "/DIRECTORY", "/dl", "/tmp/a b.torrent"}), 0);
  EXPECT_EQ(first.read_line(run_limit), "Received: /tmp/a b.torrent in /dl");
  // Without an argument the hand-off is empty, and the start still ends.
  EXPECT_EQ(run({program, "--settings", settings}), 0);
  EXPECT_EQ(first.read_line(run_limit), "Received nothing");

  // /RECOVER never contacts the running instance: it becomes a client of
  // its own, finds the channel taken and says so.
  {
    ChildProcess recover({program, "--settings", settings, "/RECOVER", "x.torrent"});
    ASSERT_TRUE(recover.started());
    std::optional<std::string> note = recover.read_error_line(start_limit);
    ASSERT_TRUE(note);
    EXPECT_NE(note->find("cannot listen"), std::string::npos) << *note;
    recover.signal(SIGTERM);
    EXPECT_EQ(recover.wait(run_limit), 0);
  }
  // The next line the running instance prints is the next hand-off: it
  // heard nothing from the recovering start.
  EXPECT_EQ(run({program, "--settings", settings, "http://h/t.torrent"}), 0);
  EXPECT_EQ(first.read_line(run_limit), "Received: http://h/t.torrent");

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(run_limit), 0);
  EXPECT_FALSE(fs::exists(channel_of(settings)));
}

TEST(Program, InstancesWithDifferentSettingsFoldersRunSideBySide) {
  TempFolder tmp;
  std::string one = tmp / "one";
  std::string two = tmp / "two";
  ChildProcess a({program, "--settings", one});
  ChildProcess b({program, "--settings", two});
  ASSERT_TRUE(test::wait_for_path(channel_of(one), start_limit));
  ASSERT_TRUE(test::wait_for_path(channel_of(two), start_limit));
  EXPECT_EQ(run({program, "--settings", two, "for-two"}), 0);
  EXPECT_EQ(b.read_line(run_limit), "Received: for-two");
  EXPECT_EQ(run({program, "--settings", one, "for-one"}), 0);
  EXPECT_EQ(a.read_line(run_limit), "Received: for-one");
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
  {
    ChildProcess dead({program, "--settings", settings});
    ASSERT_TRUE(test::wait_for_path(channel, start_limit));
    dead.signal(SIGKILL);
    EXPECT_EQ(dead.wait(run_limit), -SIGKILL);
  }
  ino_t stale = inode_of(channel);
  ASSERT_NE(stale, 0u);

  // A start with a torrent finds nobody listening and becomes the client.
  ChildProcess next({program, "--settings", settings, "mine.torrent"});
  ASSERT_TRUE(next.started());
  auto deadline = std::chrono::steady_clock::now() + start_limit;
  while (inode_of(channel) == stale && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(inode_of(channel), stale);

  EXPECT_EQ(run({program, "--settings", settings, "other.torrent"}), 0);
  EXPECT_EQ(next.read_line(run_limit), "Received: other.torrent");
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

}  // namespace
}  // namespace vx
