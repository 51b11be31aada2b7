// The engine as the program runs it: started from the settings, torrents
// added through the operations on the caller's thread, the file settings
// reaching each torrent's files, an exit that waits for held writes
// however long the disk takes, even past its tries, and turns callers away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <filesystem>
#include <thread>

#include "app/client_engine.h"
#include "config/settings_folder.h"
#include "app_test_support.h"
#include "config/settings.h"
#include "engine/apply_settings.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "net/listen_socket.h"
#include "storage/disk_job.h"
#include "torrent_files.h"
#include "engine/metainfo.h"
#include "support/opentracker.h"
#include "support/settings_sandbox.h"
#include "web/tracker_tier.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// root_ is declared before sandbox_ and members are built in that order, so the folder exists
// before the sandbox is given its path.
class ClientEngineTest : public ::testing::Test {
 protected:
  test::TempFolder root_;
  test::SettingsSandbox sandbox_{root_.path()};
};

// The observer sleeps 300ms on every write job. shutdown(3, 10) must still leave the disk-jobs bit
// of its result clear and get the held block onto disk exactly once.
TEST_F(ClientEngineTest, ExitWaitsForHeldWritesPastItsTries) {
  test::write_data_file(root_ / "src/x.bin", 100000, 7);
  test::make_torrent_file(root_ / "src/x.bin", root_ / "x.torrent");

  ClientEngine client;
  // Every write takes longer than all the tries together.
  int slow_writes = 0;
  // Only write jobs are slowed and counted; reads and other kinds pass through untouched.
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

  // kAddSilent adds without asking anything. The data goes to dl, which is empty, so the torrent
  // starts queued with no data.
  Torrent* t = add_torrent(client.services(), root_.wide() + u"/x.torrent", kAddSilent, root_.wide() + u"/dl");
  ASSERT_NE(t, nullptr);
  // The first 16 KiB of the source file, which is block 0 of piece 0, is what must end up at the
  // start of dl/x.bin.
  const std::vector<uint8_t> block = [&] {
    const std::string all = test::file_bytes(root_ / "src/x.bin");
    return std::vector<uint8_t>(all.begin(), all.begin() + 16384);
  }();
  // client.with runs the lambda in one hold of the engine lock and returns the lambda's value; the
  // tests here use it for every look at engine state.
  client.with([&] {
    EXPECT_TRUE(t->has_state(kStateQueued));
    // A received block: its write is held in memory for now.
    t->start_partial(0);
    EXPECT_TRUE(t->block_received(0, 0, make_disk_block(block), nullptr));
    return 0;
  });

  // The engine must also report itself stopped, and the single slow write must be done before
  // shutdown returns.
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
  Torrent* t = add_torrent(client.services(), root_.wide() + u"/x.torrent", kAddSilent, root_.wide() + u"/src");
  ASSERT_NE(t, nullptr);
  bool asked = false;
  // Polls for up to 100 × 50ms = 5s until the first tier is busy, meaning an announce is in flight
  // at the moment of exit.
  for (int i = 0; i < 100 && !asked; ++i) {
    std::this_thread::sleep_for(50ms);
    asked = client.with([&] { return !t->tracker_tiers.empty() && t->tracker_tiers[0]->busy; });
  }
  ASSERT_TRUE(asked);
  const auto start = std::chrono::steady_clock::now();
  // The trackers bit must be set, because the announce never finished. The exit must still end
  // within 3s instead of waiting on the silent tracker.
  EXPECT_NE(client.shutdown(20, 50) & kShutdownTrackers, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  close(hole);
}

TEST_F(ClientEngineTest, UpdateTrackerAnnouncesAgainAndARemovedTorrentIsFreedOnlyAfterStopped) {
  // Needs a real tracker to answer announces, including the final stopped one.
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
  Torrent* t = add_torrent(client.services(), root_.wide() + u"/x.torrent", kAddSilent, root_.wide() + u"/src");
  ASSERT_NE(t, nullptr);
  // Checks the condition under the lock up to 200 times, 25ms apart, which is about 5s, and
  // reports whether it ever held.
  auto wait_for = [&](const std::function<bool()>& what) {
    for (int i = 0; i < 200; ++i) {
      if (client.with([&] { return what(); })) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for([&] { return !t->tracker_tiers.empty() && t->tracker_tiers[0]->status == u"working"; }));
  // A weak_ptr lets the test see when the engine frees the tier without keeping it alive itself.
  std::weak_ptr<TrackerTier> tier = client.with([&] { return std::weak_ptr<TrackerTier>(t->tracker_tiers[0]); });

  // Update Tracker reaches this engine's tracker client: announced again
  // long before the tracker's interval.
  const int64_t first = client.with([&] { return tier.lock()->last_announce; });
  // Waits longer than a second so that a second announce can be told from the first by a larger
  // last_announce.
  std::this_thread::sleep_for(1100ms);
  {
    update_tracker(*t);
  }
  EXPECT_TRUE(wait_for([&] {
    auto held = tier.lock();
    return held->last_announce > first && !held->busy;
  }));

  // Removed and looked at in one hold of the lock: the tracker's answer to
  // "stopped" can arrive on loopback before a second hold.
  EXPECT_TRUE(client.with([&] {
    remove(client.services(), t, 0);
    auto held = tier.lock();
    return held && held->busy && held->last_event == kEventStopped && !client.ticker().removed_list_ref().empty();
  }));
  // Once stopped is answered the removed list empties and the tier is freed; only then does the
  // weak_ptr expire.
  EXPECT_TRUE(wait_for([&] { return client.ticker().removed_list_ref().empty(); }));
  EXPECT_TRUE(tier.expired());
  // A result of 0 means nothing was left pending at exit.
  EXPECT_EQ(client.shutdown(20, 50), 0);
}

// The second engine asks for the port the first one holds. start must return false with the port
// number in why and leave the engine not running.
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

// ---------------------------------------------------------------- storage settings

// A started client with one torrent added from `source` into `dl`.
struct StartedClient {
  ClientEngine client;
  Torrent* torrent = nullptr;

  // Each byte of torrent_file becomes one UTF-16 unit, so only ASCII names come through unchanged.
  // Data always goes to root/dl.
  bool start(test::TempFolder& root, const std::string& torrent_file) {
    ClientOptions options;
    options.port = 0;
    std::string why;
    if (!client.start(options, why)) return false;
    torrent = add_torrent(client.services(), root.wide() + u"/" + std::u16string(torrent_file.begin(), torrent_file.end()), kAddSilent,
                          root.wide() + u"/dl");
    return torrent != nullptr;
  }
  // A write of `length` bytes of `seed` at `offset`, as a downloaded block
  // would be; it is held until the exit forces it out.
  void write(uint64_t offset, uint32_t length) {
    client.with([&] {
      // The job is built and queued under the lock, filled with 0x5A bytes. Whether it reaches the
      // disk before exit is decided by the engine.
      auto job = new_disk_job(DiskJobKind::write, torrent->storage.get(), nullptr, nullptr);
      job->offset = offset;
      job->length = length;
      job->buffer = make_disk_block(std::vector<uint8_t>(length, 0x5A));
      client.engine().disk().queue_disk_job(std::move(job));
      return 0;
    });
  }
  // Bounded wait until the torrent's storage has no job out.
  bool wait_for_disk() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (client.with([&] { return torrent->storage->pending_jobs.load(); }) != 0)
      if (std::chrono::steady_clock::now() > end)
        return false;
      else
        std::this_thread::sleep_for(10ms);
    return true;
  }
};

// st_blocks counts 512-byte units, so this is the space really allocated, not the file size. It
// returns 0 when stat fails.
uint64_t allocated_bytes(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_blocks) * 512 : 0;
}

// The expected sparseness always follows the last value of the setting, whether it was set before
// start or applied to the running engine.
TEST_F(ClientEngineTest, SparseFilesSettingReachesTheFilesOnDisk) {
  constexpr uint64_t kSize = 8 << 20;
  test::write_data_file(root_ / "src/big.bin", kSize, 8);
  test::make_torrent_file(root_ / "src/big.bin", root_ / "big.torrent", 1 << 20);
  struct Case {
    bool at_start;
    std::optional<bool> applied_later;  // the setting changed after the torrent was added
    bool sparse;
  };
  // In order, the cases are: off; on; off then on; on then off.
  for (const Case& c : {Case{false, std::nullopt, false}, Case{true, std::nullopt, true}, Case{false, true, true},
                        Case{true, false, false}}) {
    SCOPED_TRACE(testing::Message() << c.at_start << " then " << (c.applied_later ? int(*c.applied_later) : -1));
    fs::remove_all(root_ / "dl");
    settings().disk.diskio_sparse_files = c.at_start;
    StartedClient s;
    ASSERT_TRUE(s.start(root_, "big.torrent"));
    if (c.applied_later) {
      settings().disk.diskio_sparse_files = *c.applied_later;
      apply_settings(s.client.services());
    }
    s.write(0, 16384);
    s.client.shutdown();
    // The file always has its full 8 MiB length. Only the allocated space differs: under 4 MiB
    // when sparse, at least 8 MiB when not.
    ASSERT_EQ(fs::file_size(root_ / "dl/big.bin"), kSize);
    if (c.sparse)
      EXPECT_LT(allocated_bytes(root_ / "dl/big.bin"), kSize / 2);
    else
      EXPECT_GE(allocated_bytes(root_ / "dl/big.bin"), kSize);
  }
}

// a.bin takes bytes 0–39999 of the stream and b.bin 40000–139999. File 1 is b.bin, and offset
// 65536 falls inside it.
TEST_F(ClientEngineTest, PartFileSettingDecidesWhereASkippedFilesDataGoes) {
  test::write_data_file(root_ / "src/pay/a.bin", 40000, 9);
  test::write_data_file(root_ / "src/pay/b.bin", 100000, 10);
  test::make_torrent_file(root_ / "src/pay", root_ / "pay.torrent");
  for (bool use_partfile : {true, false}) {
    SCOPED_TRACE(use_partfile);
    fs::remove_all(root_ / "dl");
    // Off at start, then switched as the user would.
    settings().disk.diskio_use_partfile = false;
    StartedClient s;
    ASSERT_TRUE(s.start(root_, "pay.torrent"));
    settings().disk.diskio_use_partfile = use_partfile;
    // The setting is applied and b.bin is skipped in one hold of the lock, so the priority change
    // sees the new part-file setting.
    s.client.with([&] {
      apply_settings(s.client.services());
      s.torrent->set_file_priority(1, 0);  // skip b.bin
      s.torrent->recompute_priorities(false);
      return 0;
    });
    // Lets the disk jobs started by the priority change finish before the write is queued.
    ASSERT_TRUE(s.wait_for_disk());
    s.write(65536, 16384);  // inside b.bin
    s.client.shutdown();
    const std::string part = root_ / "dl/~VelloxPartFile_222E0.dat";
    // With the part file the skipped file's data goes there and b.bin is never created; without
    // it, b.bin itself takes the write.
    EXPECT_EQ(fs::exists(part), use_partfile);
    EXPECT_EQ(fs::exists(root_ / "dl/b.bin"), !use_partfile);
  }
}

// Six 32768-byte pieces. The only write is 16 KiB into the last piece, at stream offset 163840.
TEST_F(ClientEngineTest, CompactAllocationGrowsTheFileOnlyToTheSlotsUsed) {
  test::write_data_file(root_ / "src/six.bin", 6 * 32768, 11);
  test::make_torrent_file(root_ / "src/six.bin", root_ / "six.torrent");
  for (bool compact : {true, false}) {
    SCOPED_TRACE(compact);
    fs::remove_all(root_ / "dl");
    settings().engine.bt_compact_allocation = compact;
    StartedClient s;
    ASSERT_TRUE(s.start(root_, "six.torrent"));
    s.client.with([&] {
      run_torrent(*s.torrent);
      return 0;
    });
    s.write(5 * 32768, 16384);  // the last piece arrives first: it takes slot 0
    s.client.shutdown();
    // Compact: the block went to the file's start and nothing was sized.
    EXPECT_EQ(fs::file_size(root_ / "dl/six.bin"), compact ? 16384u : 6u * 32768);
  }
}

// ---------------------------------------------------------------- shut-down

TEST_F(ClientEngineTest, PeersCallingDuringTheExitAreTurnedAway) {
  ClientEngine client;
  ClientOptions options;
  options.port = 0;
  std::string why;
  ASSERT_TRUE(client.start(options, why)) << why;
  // Takes one step of the exit without finishing it, so the listener is still open when the peer
  // calls.
  shutdown_step(client.services());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(client.listen_port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect succeeds because the kernel accepts the connection on the still-open listening socket
  // before the engine sees it.
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The listener closes it at once: end of stream, long before any time-out.
  pollfd p{fd, POLLIN, 0};
  // Waits at most 5s for the socket to become readable.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char byte = 0;
  // recv returning 0 or less means the engine closed the connection instead of reading from it.
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  // The listener must hold no incoming connection afterwards.
  EXPECT_EQ(client.with([&] { return client.engine().listener()->incoming_count(); }), 0u);
  client.shutdown();
}

}  // namespace
}  // namespace vx
