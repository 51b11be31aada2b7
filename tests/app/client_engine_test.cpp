// The engine as the program runs it: started from the settings, torrents
// added through the operations on the caller's thread, and an exit that
// waits for held writes however long the disk takes, even past its tries.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/client_engine.h"
#include "config/settings_folder.h"
#include "app_test_support.h"
#include "config/settings.h"
#include "engine/apply_settings.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "torrent_files.h"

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
