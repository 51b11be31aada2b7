// The DHT node against DHT nodes written elsewhere: a swarm of libtorrent
// sessions with only the DHT on (tests/app/lt_dht.py), each on its own
// loopback address. Vellox joins it from one contact, finds a libtorrent
// seed through it with no tracker and no dialled peer, is found by a
// libtorrent downloader in turn, and rejoins after a restart from its
// dht.dat alone. Skipped when libtorrent is missing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "base/bencode.h"
#include "dht/node_id.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::error_output;
using test::kPython;
using test::libtorrent_available;
using test::wait_for_line;
using test::TempFolder;

// These are the limits for an instance to start or stop, for joining the swarm, and for a whole
// transfer. kSwarmNodes is passed to lt_dht.py as --nodes and is also the contact count awaited
// from Vellox.
constexpr auto kStartLimit = 30s;
constexpr auto kJoinLimit = 30s;
constexpr auto kTransferLimit = 60s;
constexpr int kSwarmNodes = 5;

// Gives the path of a helper script kept beside this test in the source tree.
std::string script(const char* name) { return std::string(VELLOX_SOURCE_DIR) + "/tests/app/" + name; }


// Binds a fresh IPv4 socket of the given type to the address and port, then closes it at once. The
// result only tells whether the bind succeeded at that moment.
bool bindable(int type, uint32_t address, uint16_t port) {
  const int s = socket(AF_INET, type, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A port free for TCP and UDP on every address (the swarm's and ours).
uint16_t free_port() {
  // Picks random ports from 20000 to 49999, that is 20000 plus a value below 30000. Each is tried
  // on address 0, meaning every local address, for both TCP and UDP. After 200 misses it returns
  // 0, which SetUp rejects.
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 200; ++i) {
    const uint16_t port = uint16_t(20000 + rng() % 30000);
    if (bindable(SOCK_STREAM, 0, port) && bindable(SOCK_DGRAM, 0, port)) return port;
  }
  return 0;
}


// Waits for a status line "DHT: N peers" after the login with at least
// `contacts`; returns N.
std::optional<int> wait_logged_in(ChildProcess& p, int contacts, std::chrono::milliseconds limit, std::string* seen) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::optional<std::string> n = wait_for_line(p, "DHT: ", left, seen);
    if (!n) return std::nullopt;
    // Login lines and lines without " peers" are skipped. The count is parsed from the start of
    // the text wait_for_line returns. A count below `contacts` keeps the loop waiting for a later
    // line within the same deadline.
    if (n->find("(Login)") != std::string::npos || n->find(" peers") == std::string::npos) continue;
    const int count = std::atoi(n->c_str());
    if (count >= contacts) return count;
  }
  return std::nullopt;
}


std::optional<BencValue> read_state(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  // A missing or unreadable file yields an empty string to parse.
  return BencValue::parse_whole(bytes.str());
}

// The nested entry gives the torrent a subfolder, so the tests also cover a path inside the
// torrent.
const std::vector<std::string> kFiles = {"a.bin", "sub/b.bin", "c.bin"};

class DhtInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!libtorrent_available()) GTEST_SKIP() << "python3-libtorrent is not installed";
    swarm_port_ = free_port();
    vellox_port_ = free_port();
    ASSERT_NE(swarm_port_, 0);
    ASSERT_NE(vellox_port_, 0);
    ASSERT_NE(swarm_port_, vellox_port_);
    // The sizes total 134333 bytes, so 32768-byte pieces give five pieces, the last one 3261
    // bytes. Each file is written with a distinct value, 40 to 42.
    const std::vector<uint64_t> sizes = {100000, 33333, 1000};
    for (size_t i = 0; i < kFiles.size(); ++i)
      test::write_data_file(root_ / ("seed/set/" + kFiles[i]), sizes[i], uint32_t(40 + i));
    ChildProcess make({kPython, script("lt_peer.py"), "make", root_ / "seed/set", root_ / "set.torrent",
                       "--piece-size", "32768"});
    ASSERT_EQ(make.wait(kStartLimit), 0) << error_output(make);
  }

  std::vector<std::string> swarm_args(const std::vector<std::string>& more) const {
    std::vector<std::string> a = {kPython, script("lt_dht.py"), "--nodes", std::to_string(kSwarmNodes),
                                  "--port", std::to_string(swarm_port_), "--timeout", "90"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // This is the one swarm node handed to Vellox as a contact; the swarm runs on loopback addresses
  // of its own, separate from Vellox's 127.0.0.1.
  std::string first_node() const { return "127.0.0.10:" + std::to_string(swarm_port_); }
  std::string vellox_endpoint() const { return "127.0.0.1:" + std::to_string(vellox_port_); }
  std::vector<std::string> vellox_args(const std::vector<std::string>& more) const {
    std::vector<std::string> a = {VELLOX_PROGRAM, "--headless", "--plain", "--settings", root_ / "cfg",
                                  "--port", std::to_string(vellox_port_)};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  void expect_same_data(const std::string& folder) {
    for (const std::string& f : kFiles)
      EXPECT_TRUE(test::same_file_contents(folder + "/" + f, root_ / ("seed/set/" + f))) << f;
  }

  TempFolder root_;
  uint16_t swarm_port_ = 0;
  uint16_t vellox_port_ = 0;
};

TEST_F(DhtInterop, VelloxJoinsALibtorrentSwarmAnswersItsNodesAndRejoinsFromDhtDat) {
  ChildProcess swarm(swarm_args({"--watch", vellox_endpoint()}));
  std::string swarm_out;
  ASSERT_TRUE(wait_for_line(swarm, "SWARM", kStartLimit, &swarm_out)) << swarm_out << error_output(swarm);

  std::string out;
  DhtId saved_id{};
  {
    // Told of one node only, it learns the rest of the swarm.
    ChildProcess vellox(vellox_args({"--dht-node", first_node()}));
    std::optional<int> contacts = wait_logged_in(vellox, kSwarmNodes, kJoinLimit, &out);
    EXPECT_TRUE(contacts) << out << error_output(vellox);
    // Every libtorrent node holds it as a live node: it answered them.
    EXPECT_TRUE(wait_for_line(swarm, "KNOWN " + std::to_string(kSwarmNodes), kJoinLimit, &swarm_out)) << swarm_out;
    vellox.signal(SIGTERM);
    EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
    std::optional<BencValue> state = read_state(root_ / "cfg/dht.dat");
    ASSERT_TRUE(state);
    const std::string* id = state->get_string_exact("id", 20);
    const std::string* nodes = state->get_string("nodes");
    ASSERT_TRUE(id && nodes);
    // dht.dat stores nodes as 26-byte compact entries: a 20-byte node id, a 4-byte IPv4 address
    // and a 2-byte port. At least 26 * 5 = 130 bytes means at least five entries were saved.
    EXPECT_EQ(nodes->size() % 26, 0u);
    EXPECT_GE(nodes->size(), size_t(26 * kSwarmNodes));
    saved_id = dht_id_from_bytes(id->data());
  }
  {
    // No bootstrap contact at all: the saved table is the way back in.
    out.clear();
    // "none" gives no bootstrap contact, so this login can only come from the table saved in
    // dht.dat.
    ChildProcess vellox(vellox_args({"--dht-node", "none"}));
    EXPECT_TRUE(wait_logged_in(vellox, kSwarmNodes, kJoinLimit, &out)) << out << error_output(vellox);
    vellox.signal(SIGTERM);
    EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
    std::optional<BencValue> state = read_state(root_ / "cfg/dht.dat");
    ASSERT_TRUE(state && state->get_string_exact("id", 20));
    // The second run keeps the node id that the first run saved instead of choosing a new one.
    EXPECT_EQ(dht_id_from_bytes(state->get_string_exact("id", 20)->data()), saved_id);
  }
  swarm.signal(SIGTERM);
  EXPECT_EQ(swarm.wait(kStartLimit), 0) << error_output(swarm);
}

TEST_F(DhtInterop, VelloxFindsALibtorrentSeedThroughTheDhtAndDownloadsIt) {
  ChildProcess swarm(swarm_args({"--seed", root_ / "set.torrent", root_ / "seed"}));
  std::string swarm_out;
  ASSERT_TRUE(wait_for_line(swarm, "ANNOUNCED", kStartLimit, &swarm_out)) << swarm_out << error_output(swarm);

  // No tracker in the torrent and no --peer.
  ChildProcess vellox(vellox_args(
      {"--dht-node", first_node(), "--directory", root_ / "dl", "--exit-when-done", root_ / "set.torrent"}));
  std::string out;
  // --exit-when-done lets the instance end by itself after "set: complete", so the wait below
  // checks for an exit code of 0.
  EXPECT_TRUE(wait_for_line(vellox, "set: complete", kTransferLimit, &out)) << out << error_output(vellox);
  EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
  expect_same_data(root_ / "dl/set");
  swarm.signal(SIGTERM);
  EXPECT_EQ(swarm.wait(kStartLimit), 0) << error_output(swarm);
}

TEST_F(DhtInterop, ALibtorrentNodeFindsVelloxSeedingThroughTheDht) {
  ChildProcess swarm(swarm_args({"--bootstrap", vellox_endpoint(), "--download", root_ / "set.torrent", root_ / "dl"}));
  std::string swarm_out;
  ASSERT_TRUE(wait_for_line(swarm, "SWARM", kStartLimit, &swarm_out)) << swarm_out << error_output(swarm);

  // Vellox is the only seed here. The swarm's downloader bootstrapped from Vellox's endpoint, and
  // after VERIFIED its data is compared with the originals.
  ChildProcess vellox(vellox_args({"--dht-node", first_node(), "--directory", root_ / "seed/set", root_ / "set.torrent"}));
  EXPECT_TRUE(wait_for_line(swarm, "VERIFIED", kTransferLimit, &swarm_out)) << swarm_out << error_output(swarm);
  EXPECT_EQ(swarm.wait(kStartLimit), 0) << swarm_out;
  expect_same_data(root_ / "dl/set");
  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
}

}  // namespace
}  // namespace vx
