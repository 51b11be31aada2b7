// The engine as the program runs it: started from the settings, torrents
// added through the operations on the caller's thread, and an exit that
// waits for held writes however long the disk takes, even past its tries.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <filesystem>
#include <thread>

#include "app/client_engine.h"
#include "app/settings_folder.h"
#include "app_test_support.h"
#include "config/apply_settings.h"
#include "config/settings.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "torrent_files.h"
#include "engine/metainfo.h"
#include "support/opentracker.h"
#include "web/tracker_tier.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ClientEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_settings_ = settings();
    saved_folder_ = settings_folder();
    settings() = Settings();
    SettingsFolder folder;
    folder.path = root_.wide() + u"/";
    set_settings_folder(folder);
  }
  void TearDown() override {
    set_settings_folder(saved_folder_);
    settings() = saved_settings_;
    apply_settings();
  }

  test::TempFolder root_;

 private:
  Settings saved_settings_;
  SettingsFolder saved_folder_;
};

TEST_F(ClientEngineTest, ExitWaitsForHeldWritesPastItsTries) {
  test::write_data_file(root_ / "src/x.bin", 100000, 7);
  test::make_torrent_file(root_ / "src/x.bin", root_ / "x.torrent");

  ClientEngine client;
  // Every write takes longer than all the tries together.
  int slow_writes = 0;
  client.engine().disk().set_work_observer([&](const DiskJob& job, uint32_t) {
    if (job.kind != DiskJobKind::write) return;
    ++slow_writes;
    std::this_thread::sleep_for(300ms);
  });
  ClientOptions options;
  options.port = 0;
  std::string why;
  ASSERT_TRUE(client.start(options, why)) << why;
  EXPECT_NE(client.listen_port(), 0);

  Torrent* t = nullptr;
  {
    ClientEngine::Scope scope(client);
    t = add_torrent(root_.wide() + u"/x.torrent", kAddSilent, root_.wide() + u"/dl");
  }
  ASSERT_NE(t, nullptr);
  const std::vector<uint8_t> block = [&] {
    const std::string all = test::file_bytes(root_ / "src/x.bin");
    return std::vector<uint8_t>(all.begin(), all.begin() + 16384);
  }();
  client.with([&] {
    EXPECT_TRUE(t->has_state(kStateQueued));
    // A received block: its write is held in memory for now.
    t->start_partial(0);
    EXPECT_TRUE(t->block_received(0, 0, make_disk_block(block), nullptr));
    return 0;
  });

  EXPECT_EQ(client.shutdown(3, 10) & kShutdownDiskJobs, 0);
  EXPECT_FALSE(client.running());
  EXPECT_EQ(slow_writes, 1);
  const std::string on_disk = test::file_bytes(root_ / "dl/x.bin");
  ASSERT_GE(on_disk.size(), block.size());
  EXPECT_EQ(std::vector<uint8_t>(on_disk.begin(), on_disk.begin() + 16384), block);
}

TEST_F(ClientEngineTest, ExitWithATrackerThatNeverAnswersEndsAfterItsTries) {
  // A UDP port that swallows every datagram.
  const int hole = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(hole, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/announce";
  test::write_data_file(root_ / "src/x.bin", 100000, 7);
  test::make_torrent_file(root_ / "src/x.bin", root_ / "x.torrent", 32768, url);

  ClientEngine client;
  ClientOptions options;
  options.port = 0;
  std::string why;
  ASSERT_TRUE(client.start(options, why)) << why;
  Torrent* t = nullptr;
  {
    ClientEngine::Scope scope(client);
    t = add_torrent(root_.wide() + u"/x.torrent", kAddSilent, root_.wide() + u"/src");
  }
  ASSERT_NE(t, nullptr);
  bool asked = false;
  for (int i = 0; i < 100 && !asked; ++i) {
    std::this_thread::sleep_for(50ms);
    asked = client.with([&] { return !t->tracker_tiers.empty() && t->tracker_tiers[0]->busy; });
  }
  ASSERT_TRUE(asked);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(client.shutdown(20, 50) & kShutdownTrackers, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  close(hole);
}

TEST_F(ClientEngineTest, UpdateTrackerAnnouncesAgainAndARemovedTorrentIsFreedOnlyAfterStopped) {
  if (!test::Opentracker::available()) GTEST_SKIP() << "opentracker is not installed";
  const uint16_t port = test::free_tcp_udp_port();
  const std::string url = "udp://127.0.0.1:" + std::to_string(port) + "/announce";
  test::write_data_file(root_ / "src/x.bin", 100000, 7);
  test::make_torrent_file(root_ / "src/x.bin", root_ / "x.torrent", 32768, url);
  std::optional<Metainfo> m = load_metainfo_file(root_.wide() + u"/x.torrent");
  ASSERT_TRUE(m);
  fs::create_directories(root_ / "tracker");
  test::Opentracker tracker(root_ / "tracker", {m->info_hash}, port);
  ASSERT_TRUE(tracker.ready());

  ClientEngine client;
  ClientOptions options;
  options.port = 0;
  std::string why;
  ASSERT_TRUE(client.start(options, why)) << why;
  Torrent* t = nullptr;
  {
    ClientEngine::Scope scope(client);
    t = add_torrent(root_.wide() + u"/x.torrent", kAddSilent, root_.wide() + u"/src");
  }
  ASSERT_NE(t, nullptr);
  auto wait_for = [&](const std::function<bool()>& what) {
    for (int i = 0; i < 200; ++i) {
      if (client.with([&] { return what(); })) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return !t->tracker_tiers.empty() && t->tracker_tiers[0]->status == u"working"; }));
  std::weak_ptr<TrackerTier> tier = client.with([&] { return std::weak_ptr<TrackerTier>(t->tracker_tiers[0]); });

  // Update Tracker reaches this engine's tracker client: announced again
  // long before the tracker's interval.
  const int64_t first = client.with([&] { return tier.lock()->last_announce; });
  std::this_thread::sleep_for(1100ms);
  {
    ClientEngine::Scope scope(client);
    update_tracker(*t);
  }
  EXPECT_TRUE(wait_for([&] {
    auto held = tier.lock();
    return held->last_announce > first && !held->busy;
  }));

  {
    ClientEngine::Scope scope(client);
    remove(*t, 0);
  }
  EXPECT_TRUE(client.with([&] {
    auto held = tier.lock();
    return held && held->busy && held->last_event == kEventStopped && !client.ticker().removed_list_ref().empty();
  }));
  EXPECT_TRUE(wait_for([&] { return client.ticker().removed_list_ref().empty(); }));
  EXPECT_TRUE(tier.expired());
  EXPECT_EQ(client.shutdown(20, 50), 0);
}

TEST_F(ClientEngineTest, ABusyPortIsAReasonNotACrash) {
  ClientEngine first;
  ClientOptions options;
  options.port = 0;
  std::string why;
  ASSERT_TRUE(first.start(options, why)) << why;
  ClientEngine second;
  options.port = first.listen_port();
  EXPECT_FALSE(second.start(options, why));
  EXPECT_NE(why.find(std::to_string(first.listen_port())), std::string::npos);
  EXPECT_FALSE(second.running());
}

}  // namespace
}  // namespace vx
