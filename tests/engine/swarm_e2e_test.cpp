// Three engines in one process on loopback: one seeds, two download. The
// downloaders know the seeder and each other only as peer entries added the
// way the peers pane's "Add Peer" adds them; the engine tick connects,
// chokes and queues. Each downloader first wants one of the torrent's two
// files, then both: the file it lacks is at the other downloader, so they
// trade. Everyone ends with the right bytes, and both downloaders have
// uploaded to the other.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "engine/add_peer.h"
#include "engine/apply_settings.h"
#include "engine/block_transfer.h"
#include "engine/engine.h"
#include "engine/engine_tick.h"
#include "engine/peer_connection.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "net/net_clock.h"
#include "engine/torrent_ops.h"
#include "platform/utf.h"
#include "torrent_test_fixture.h"

namespace vx {
namespace {

constexpr uint32_t kPieceLength = 32768;
// Two files on a piece boundary, so that no piece belongs to both; the
// second ends in a short piece.
constexpr uint64_t kFirstSize = 16 * uint64_t(kPieceLength);
constexpr uint64_t kSecondSize = 16 * uint64_t(kPieceLength) - 1000;
// The seeder is slow next to loopback: the downloaders gain by trading.
constexpr uint32_t kSeederLimit = 256 * 1024;  // bytes per second
constexpr auto kLimit = std::chrono::seconds(90);

// Saves the settings the engines read, and puts them back afterwards.
class SharedState {
 public:
  SharedState() : settings_(settings()) { settings() = Settings(); }
  ~SharedState() { settings() = settings_; }

 private:
  Settings settings_;
};

struct Node {
  Engine engine;
  Torrent* torrent = nullptr;
  uint32_t address = 0;

  bool start(uint32_t listen_address, uint16_t port) {
    address = listen_address;
    EngineServices& services = engine.services();
    install_block_transfer_hooks(services);
    install_engine_hooks(services);
    install_torrent_ops_hooks(services);
    apply_settings(services);
    engine.tick = [&services](uint32_t elapsed_ms, bool second) { services.ticker.tick(elapsed_ms, second); };
    EngineOptions options;
    options.listen_address = listen_address;
    options.listen_port = port;
    // Pieces reach the disk (and get announced) soon after they arrive.
    options.disk.write_queue_size_kib = 64;
    options.disk.sleep_ms = 20;
    return engine.start(options);
  }

  // Lists the torrent in this engine, saved in `folder`, wanting only file
  // `only` (or every file), and starts it under the queue.
  void add(const Metainfo& m, const std::string& folder, bool complete, int only = -1) {
    engine.with([&] {
      auto t = std::make_unique<Torrent>();
      EXPECT_TRUE(t->load_metainfo(m));
      t->storage->choose_save_path(test::wide(folder));
      if (only >= 0) {
        for (size_t f = 0; f < t->storage->file_count(); ++f)
          if (int(f) != only) t->set_file_priority(f, 0);
        t->recompute_priorities(true);
      }
      torrent = insert_torrent(engine.services(), std::move(t), complete);
      vx::start(*torrent);
      return 0;
    });
  }

  void want_everything() {
    engine.with([&] {
      for (size_t f = 0; f < torrent->storage->file_count(); ++f)
        torrent->set_file_priority(f, kPriorityNormal / 4);
      torrent->recompute_priorities(false);
      return 0;
    });
  }

  void add_peer_of(const Node& other) {
    engine.with([&] {
      // As a tracker reports it: a contact the user named would be dialled
      // again within seconds, and the seed would leave no room for trading.
      PeerReport r;
      r.address = other.address;
      r.port = other.engine.listen_port();
      EXPECT_NE(add_peer(*torrent, r, now_seconds()).entry, nullptr);
      return 0;
    });
  }

  template <class F>
  auto read(F&& fn) {
    return engine.with([&] { return fn(*torrent); });
  }

  bool complete() {
    return read([](Torrent& t) { return t.has_all_wanted(); });
  }

  std::string summary() {
    return read([](Torrent& t) {
      return "had " + std::to_string(t.pieces_had) + " of " + std::to_string(t.piece_count) + ", " +
             std::to_string(t.connections.size()) + " connections, down " + std::to_string(t.downloaded) +
             ", up " + std::to_string(t.uploaded);
    });
  }
};

bool wait_for(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Whether every file of the torrent holds the content it should.
bool files_hold_content(const Torrent& t) {
  for (size_t f = 0; f < t.storage->file_count(); ++f) {
    const TorrentFile& file = t.storage->files()[f];
    std::ifstream in(os::utf16_to_utf8(t.storage->file_path(f)), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes != test::content(file.offset, file.size)) return false;
  }
  return true;
}

TEST(Swarm, DownloadersFinishFromOneSeederAndTradeWithEachOther) {
  SharedState shared;
  test::TempFolder root;
  ASSERT_FALSE(root.path().empty());
  const std::array<std::string, 3> folders = {root / "seed", root / "one", root / "two"};
  for (const auto& f : folders) std::filesystem::create_directories(f);

  const Metainfo m =
      test::make_metainfo({{"first.bin", kFirstSize}, {"second.bin", kSecondSize}}, kPieceLength, "pair");
  {
    auto probe = std::make_unique<Torrent>();
    ASSERT_TRUE(probe->load_metainfo(m));
    test::write_content(*probe, folders[0]);
  }

  // Each engine listens on its own loopback address, so that a downloader's
  // two entries are two peers and not one; all on the same port, the one the
  // settings name, which is what the extension handshake tells peers.
  Node seed, one, two;
  ASSERT_TRUE(seed.start(0x7F000002, 0));
  const uint16_t port = seed.engine.listen_port();
  ASSERT_TRUE(one.start(0x7F000003, port));
  ASSERT_TRUE(two.start(0x7F000004, port));
  settings().general.bind_port = port;
  for (Node* n : {&seed, &one, &two}) apply_settings(n->engine.services());

  seed.add(m, folders[0], true);
  seed.engine.with([&] {
    seed.torrent->rate_group.upload_limit = kSeederLimit;
    return 0;
  });
  one.add(m, folders[1], false, 0);
  two.add(m, folders[2], false, 1);
  one.add_peer_of(seed);
  one.add_peer_of(two);
  two.add_peer_of(seed);
  two.add_peer_of(one);

  // Each takes its file from the seeder.
  ASSERT_TRUE(wait_for([&] { return one.complete() && two.complete(); }))
      << "one: " << one.summary() << "; two: " << two.summary();
  ASSERT_EQ(one.read([](Torrent& t) { return t.uploaded; }), 0u);

  // Now each needs the other's file.
  one.want_everything();
  two.want_everything();
  const bool finished = wait_for([&] { return one.complete() && two.complete(); });
  EXPECT_TRUE(finished) << "one: " << one.summary() << "; two: " << two.summary();
  EXPECT_TRUE(seed.read([](Torrent& t) { return t.has_state(kStateRunning); }));
  EXPECT_GT(seed.read([](Torrent& t) { return t.uploaded; }), 0u);
  EXPECT_GT(one.read([](Torrent& t) { return t.uploaded; }), 0u);
  EXPECT_GT(two.read([](Torrent& t) { return t.uploaded; }), 0u);

  // Stopping writes out what the disk threads still hold.
  seed.engine.stop();
  one.engine.stop();
  two.engine.stop();
  EXPECT_TRUE(files_hold_content(*seed.torrent));
  EXPECT_TRUE(files_hold_content(*one.torrent));
  EXPECT_TRUE(files_hold_content(*two.torrent));
}

// One seed and three downloaders that all know each other, with no limit
// on anyone: every downloader ends with files identical to the seed's.
TEST(Swarm, FourPeersOneSeedThreeDownloadersEndWithIdenticalData) {
  SharedState shared;
  test::TempFolder root;
  ASSERT_FALSE(root.path().empty());
  const std::array<std::string, 4> folders = {root / "seed", root / "a", root / "b", root / "c"};
  for (const auto& f : folders) std::filesystem::create_directories(f);

  const Metainfo m =
      test::make_metainfo({{"first.bin", kFirstSize}, {"second.bin", kSecondSize}}, kPieceLength, "four");
  {
    auto probe = std::make_unique<Torrent>();
    ASSERT_TRUE(probe->load_metainfo(m));
    test::write_content(*probe, folders[0]);
  }

  std::array<Node, 4> nodes;
  ASSERT_TRUE(nodes[0].start(0x7F000002, 0));
  const uint16_t port = nodes[0].engine.listen_port();
  for (uint32_t i = 1; i < nodes.size(); ++i) ASSERT_TRUE(nodes[i].start(0x7F000002 + i, port));
  settings().general.bind_port = port;
  for (Node& n : nodes) apply_settings(n.engine.services());

  nodes[0].add(m, folders[0], true);
  for (size_t i = 1; i < nodes.size(); ++i) nodes[i].add(m, folders[i], false);
  for (size_t i = 1; i < nodes.size(); ++i)
    for (size_t j = 0; j < nodes.size(); ++j)
      if (j != i) nodes[i].add_peer_of(nodes[j]);

  const bool finished = wait_for([&] {
    for (size_t i = 1; i < nodes.size(); ++i)
      if (!nodes[i].complete()) return false;
    return true;
  });
  EXPECT_TRUE(finished) << "a: " << nodes[1].summary() << "; b: " << nodes[2].summary()
                        << "; c: " << nodes[3].summary();
  EXPECT_GT(nodes[0].read([](Torrent& t) { return t.uploaded; }), 0u);

  for (Node& n : nodes) n.engine.stop();
  for (Node& n : nodes) EXPECT_TRUE(files_hold_content(*n.torrent));
}

}  // namespace
}  // namespace vx
