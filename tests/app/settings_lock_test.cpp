// One instance per settings folder: starts at the same moment meet at the
// folder's lock, and a run folder that others could write to is refused.
// Real processes of the program.
#include "app/settings_lock.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "platform/error_codes.h"
#include "platform/folder_lock.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::error_output;
using test::TempFolder;
using test::wait_for_line;

constexpr auto kStartLimit = 30s;

std::string program() { return VELLOX_PROGRAM; }

std::string control_list(const std::string& settings) {
  ChildProcess p({program(), "--control", "--settings", settings, "list"});
  std::string out;
  while (std::optional<std::string> line = p.read_line(10s)) out += *line + "\n";
  p.wait(kStartLimit);
  return out;
}

TEST(SettingsLock, TwoSimultaneousStartsLeaveOneEngineAndEveryTorrentListed) {
  TempFolder root;
  test::write_data_file(root / "data/x.bin", 100000, 3);
  test::write_data_file(root / "data/y.bin", 60000, 4);
  test::make_torrent_file(root / "data/x.bin", root / "x.torrent");
  test::make_torrent_file(root / "data/y.bin", root / "y.torrent");
  // A few rounds: which start wins differs from one to the next.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string settings = root / ("cfg" + std::to_string(round));
    auto start = [&](const std::string& torrent) {
      return std::make_unique<ChildProcess>(std::vector<std::string>{
          program(), "--headless", "--settings", settings, "--port", "0", "--plain", "--directory", root / "data",
          root / torrent});
    };
    std::unique_ptr<ChildProcess> a = start("x.torrent"), b = start("y.torrent");
    // One of them hands its torrent over and ends; the other runs both.
    ChildProcess* running = nullptr;
    for (auto end = std::chrono::steady_clock::now() + kStartLimit; !running && std::chrono::steady_clock::now() < end;) {
      if (a->wait(50ms)) running = b.get();
      else if (b->wait(50ms)) running = a.get();
    }
    ASSERT_TRUE(running) << "both starts still run";
    ChildProcess* ended = running == a.get() ? b.get() : a.get();
    EXPECT_EQ(ended->wait(1s), 0) << error_output(*ended);
    std::string seen;
    for (const char* line : {"x.bin: complete", "y.bin: complete"})
      if (seen.find(line) == std::string::npos) {
        EXPECT_TRUE(wait_for_line(*running, line, kStartLimit, &seen)) << line << "\n" << seen;
      }
    const std::string listed = control_list(settings);
    EXPECT_NE(listed.find("|x.bin\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find("|y.bin\n"), std::string::npos) << listed;

    running->signal(SIGTERM);
    EXPECT_EQ(running->wait(kStartLimit), 0);
    // The one engine's resume.dat keeps both.
    const std::string resume = test::file_bytes(settings + "/resume.dat");
    EXPECT_NE(resume.find("x.torrent"), std::string::npos);
    EXPECT_NE(resume.find("y.torrent"), std::string::npos);
  }
}

TEST(SettingsLock, ARunFolderOthersMayWriteToIsRefusedWithAMessage) {
  TempFolder root;
  test::write_data_file(root / "data/x.bin", 1000, 3);
  test::make_torrent_file(root / "data/x.bin", root / "x.torrent");
  fs::create_directories(root / "cfg/run");
  fs::permissions(root / "cfg/run", fs::perms::all);
  // The headless client and the window's entry alike.
  const std::vector<std::vector<std::string>> starts = {
      {program(), "--headless", "--settings", root / "cfg", "--port", "0", root / "x.torrent"},
      {program(), "--settings", root / "cfg", root / "x.torrent"},
  };
  for (const std::vector<std::string>& args : starts) {
    SCOPED_TRACE(args[1]);
    ChildProcess p(args);
    EXPECT_EQ(p.wait(kStartLimit), 1);
    EXPECT_NE(error_output(p).find("vellox: refusing to use " + (root / "cfg") + "/run: "), std::string::npos);
    // Nothing was loaded or written.
    EXPECT_FALSE(fs::exists(root / "cfg/settings.dat"));
    EXPECT_FALSE(fs::exists(root / "cfg/x.torrent"));
  }
}

TEST(SettingsLock, AHolderThatNeverAnswersEndsTheWaitWithAMessage) {
  TempFolder root;
  fs::create_directories(root / "cfg");
  SettingsFolder folder{.path = root.wide() + u"/cfg/", .own_folder = true};
  const InstanceChannel channel = instance_channel(folder);
  ASSERT_EQ(channel.error, err::ok);
  os::FolderLock holder;
  ASSERT_EQ(holder.try_lock(folder.path), err::ok);
  int asked = 0;
  SettingsClaim claim = claim_settings_folder(folder, channel, [&] { return ++asked, false; }, 500ms);
  EXPECT_EQ(claim.result, SettingsClaim::Result::refused);
  EXPECT_GE(asked, 2);  // asked again while it waited
  EXPECT_NE(claim.message.find("another Vellox is running with the settings folder"), std::string::npos);
  // Once the holder lets go, the next start holds it.
  holder.unlock();
  claim = claim_settings_folder(folder, channel, [] { return false; }, 500ms);
  EXPECT_EQ(claim.result, SettingsClaim::Result::run);
  EXPECT_TRUE(claim.lock.held());
}

}  // namespace
}  // namespace vx
