// resume.dat over a run, as the window and the headless client keep it:
// torrents added in one run come back in the next with their state, and a
// save happens when asked for, when a torrent stops, and when the period ran
// out since the last one. Real engines on loopback; time is a fake clock.
#include "app/resume_keeper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/client_engine.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "platform/utf.h"
#include "support/settings_sandbox.h"
#include "support/temp_folder.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ResumeKeeperTest : public ::testing::Test {
 protected:
  std::u16string wide(const std::string& path) const { return os::utf8_to_utf16(path); }

  ResumeKeeperOptions options() {
    ResumeKeeperOptions o;
    o.path = wide(root_ / "resume.dat");
    o.fallback_folder = wide(root_ / "dl");
    o.now = [this] { return now_; };
    return o;
  }

  static void start(ClientEngine& client) {
    ClientOptions o;
    o.port = 0;
    std::string why;
    ASSERT_TRUE(client.start(o, why)) << why;
  }

  static Torrent* add(ClientEngine& client, const std::string& torrent, const std::string& folder) {
    return add_torrent(client.services(), os::utf8_to_utf16(torrent), kAddSilent, os::utf8_to_utf16(folder));
  }

  // Bounded: the engine's own threads make the change.
  template <class Cond>
  static bool wait_for(ClientEngine& client, Cond cond) {
    for (int i = 0; i < 1000; ++i) {
      if (client.with([&] { return cond(); })) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempFolder root_;
  test::SettingsSandbox sandbox_{root_ / "cfg"};
  Clock::time_point now_ = Clock::time_point(100h);
};

TEST_F(ResumeKeeperTest, TorrentsAddedInOneRunAreListedAgainAfterARestartWithTheirState) {
  // x: complete on disk, seeding after its check. y: nothing on disk, stopped.
  test::write_data_file(root_ / "dl/x.bin", 100000, 7);
  test::make_torrent_file(root_ / "dl/x.bin", root_ / "x.torrent");
  test::write_data_file(root_ / "src/y.bin", 70000, 8);
  test::make_torrent_file(root_ / "src/y.bin", root_ / "y.torrent");
  {
    ClientEngine client;
    start(client);
    ResumeKeeper keeper(client, options());
    const ResumeLoad none = keeper.load();
    EXPECT_FALSE(none.file_found);
    EXPECT_TRUE(none.listed.empty());
    Torrent* x = add(client, root_ / "x.torrent", root_ / "dl");
    Torrent* y = add(client, root_ / "y.torrent", root_ / "dl2");
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    ASSERT_TRUE(wait_for(client, [&] { return x->has_state(kStateChecked) && x->pieces_had == x->piece_count; }));
    client.with([&] {
      stop(*y);
      return 0;
    });
    client.shutdown(kShutdownTries, kShutdownPauseMs, [&] { EXPECT_TRUE(keeper.save_at_exit()); });
  }

  ClientEngine client;
  start(client);
  ResumeKeeper keeper(client, options());
  const ResumeLoad loaded = keeper.load();
  EXPECT_TRUE(loaded.file_found);
  EXPECT_EQ(loaded.refused, 0u);
  ASSERT_EQ(loaded.listed.size(), 2u);
  client.with([&] {
    const Torrent& x = *loaded.listed[0];
    const Torrent& y = *loaded.listed[1];
    // The copies the engine keeps in the settings folder.
    EXPECT_EQ(x.torrent_path, wide(root_ / "cfg/x.torrent"));
    EXPECT_EQ(y.torrent_path, wide(root_ / "cfg/y.torrent"));
    // Its pieces come from the file, not from a new check.
    EXPECT_EQ(x.pieces_had, x.piece_count);
    EXPECT_FALSE(x.has_state(kStateChecking));
    EXPECT_TRUE(x.has_state(kStateQueued));
    EXPECT_FALSE(y.has_state(kStateQueued) || y.has_state(kStateRunning));
    EXPECT_EQ(y.pieces_had, 0u);
    return 0;
  });
  client.shutdown();
}

TEST_F(ResumeKeeperTest, SavesWhenAskedWhenATorrentStopsAndWhenThePeriodRanOut) {
  test::write_data_file(root_ / "src/y.bin", 70000, 8);
  test::make_torrent_file(root_ / "src/y.bin", root_ / "y.torrent");
  ClientEngine client;
  start(client);
  ResumeKeeperOptions o = options();
  o.period = 30s;
  {
    ResumeKeeper keeper(client, std::move(o));
    keeper.load();
    Torrent* y = add(client, root_ / "y.torrent", root_ / "dl");
    ASSERT_NE(y, nullptr);
    ASSERT_TRUE(wait_for(client, [&] { return y->has_state(kStateRunning); }));

    // Nothing asked and the period not over: no save.
    now_ += 29s;
    EXPECT_EQ(keeper.save_if_due(), std::nullopt);
    EXPECT_FALSE(fs::exists(root_ / "resume.dat"));
    // A stop asks for one through the engine.
    client.with([&] {
      stop(*y);
      return 0;
    });
    EXPECT_EQ(keeper.save_if_due(), std::optional<bool>(true));
    EXPECT_TRUE(fs::exists(root_ / "resume.dat"));
    EXPECT_EQ(keeper.save_if_due(), std::nullopt);
    // The period counts from the last save.
    now_ += 29s;
    EXPECT_EQ(keeper.save_if_due(), std::nullopt);
    now_ += 1s;
    EXPECT_EQ(keeper.save_if_due(), std::optional<bool>(true));
    // Asked directly (an add).
    keeper.save_soon();
    EXPECT_EQ(keeper.save_if_due(), std::optional<bool>(true));
    EXPECT_EQ(keeper.save_if_due(), std::nullopt);
  }
  // Gone, the keeper is no longer asked: a later stop reaches nothing.
  client.with([&] {
    EXPECT_FALSE(client.services().torrent_hooks.save_resume);
    return 0;
  });
  client.shutdown();
}

}  // namespace
}  // namespace vx
