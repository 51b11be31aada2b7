// The embedded tracker in a running engine: HTTP requests on the listening
// port reach it, hostile clients (huge lines, slow or silent clients,
// garbage, floods of connections and announces) get a clear reply or a
// closed connection and leave it working, and libtorrent and aria2c find
// each other through it and trade a torrent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/client_engine.h"
#include "config/settings_folder.h"
#include "app/torrent_files.h"
#include "app/torrent_maker.h"
#include "base/bencode.h"
#include "engine/apply_settings.h"
#include "config/settings.h"
#include "platform/utf.h"
#include "support/loopback.h"
#include "support/settings_sandbox.h"
#include "web/embedded_tracker.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempFolder;

// Every byte is escaped, letters and digits too, so a 20-byte hash becomes 60 characters. For
// example, 'k' (0x6B) becomes "%6B", from hex[6] and hex[11].
std::string pct(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A plain TCP client on loopback.
class Client {
 public:
  // On a failed connect the socket is closed and fd_ is left at -1, so ok() reports false.
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // False once the other side has closed (or reset) the connection.
  bool send(std::string_view bytes) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, so
    // the test survives servers that drop it. A short write also counts as failure.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Everything until the other side closes; none when it stays open.
  std::optional<std::string> read_to_end(std::chrono::milliseconds limit) {
    // An empty string means the server closed without replying. Bytes received but not followed by
    // a close before the deadline still give nullopt, which is what lets callers tell "closed"
    // from "still open".
    std::string all;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A poll timeout or interruption just loops back to recompute the time left. The check above
      // ends the loop once the deadline has passed.
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return all;  // closed, or reset after a reply it did not wait to be read
      all.append(buffer, size_t(n));
    }
  }

 private:
  int fd_ = -1;
};

// The reply is returned only once the server closes, so this relies on the tracker closing after
// one answer. A silent server costs the full 10 s.
std::optional<std::string> request(uint16_t port, const std::string& target) {
  Client c(port);
  if (!c.ok() || !c.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return std::nullopt;
  return c.read_to_end(10s);
}

// Accepts only a reply that starts with the exact 200 status line. Everything after the first
// blank line must parse as one whole bencoded value; any other status, or a missing header end,
// gives nullopt.
std::optional<BencValue> body_of(const std::optional<std::string>& reply) {
  if (!reply || reply->rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return std::nullopt;
  const size_t at = reply->find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  return BencValue::parse_whole(std::string_view(*reply).substr(at + 4));
}

// Uploaded and downloaded are always 0. The event parameter is appended only when it is non-empty,
// so the default "" sends a regular announce.
std::string announce_target(std::string_view info_hash, std::string_view peer_id, uint16_t port,
                            uint64_t left, const char* event = "") {
  std::string t = "/announce?info_hash=" + pct(info_hash) + "&peer_id=" + pct(peer_id) + "&port=" +
                  std::to_string(port) + "&uploaded=0&downloaded=0&left=" + std::to_string(left);
  if (*event) t += std::string("&event=") + event;
  return t;
}

// Builds a 20-character peer id: an 8-character prefix plus n padded with zeros to 12 digits. For
// example, id(42) gives "-XX0001-000000000042". n must have at most 12 digits.
std::string id(int n) {
  const std::string digits = std::to_string(n);
  return "-XX0001-" + std::string(12 - digits.size(), '0') + digits;
}

class TrackerServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // These settings must be in place before start(), which each test calls itself after choosing
    // limits.
    settings().engine.bt_enable_tracker = true;
    // Passes without the low-CPU pause: a thousand requests in a few seconds.
    settings().general.net_low_cpu = false;
  }
  void TearDown() override {
    // A test whose start() failed leaves the engine not running, so shutdown is skipped.
    if (client_.running()) client_.shutdown();
  }

  void start(const TrackerLimits& limits) {
    // The limits are set before the engine starts so they apply from the first connection. Port 0
    // lets the system pick a port, and listen_port() reads the one chosen.
    client_.tracker().set_limits(limits);
    ClientOptions options;
    options.port = 0;
    std::string why;
    // A fatal assertion here returns only from start(), leaving port_ at 0; the test then fails at
    // its first request.
    ASSERT_TRUE(client_.start(options, why)) << why;
    port_ = client_.listen_port();
  }

  // The tracker still answers an ordinary announce.
  void expect_working(int n) {
    // The same 20-byte hash is used each time with a fresh peer id per call, so each check
    // registers a new peer rather than repeating one.
    std::optional<BencValue> v = body_of(request(port_, announce_target(std::string(20, 'w'), id(n), 7000, 1)));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get_int("interval"), 600);
  }

  TempFolder root_;
  test::SettingsSandbox sandbox_{root_.path()};
  ClientEngine client_;
  uint16_t port_ = 0;
};

TEST_F(TrackerServer, GarbageAndHugeLinesGetAClearReplyOrAClosedConnection) {
  TrackerLimits limits;
  limits.max_line = 4096;
  start(limits);
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply;  // expected start of the reply; "" for a closed connection without one
    // Taken for an encrypted peer handshake: nothing but a key and a pad
    // may come back.
    bool encrypted_attempt = false;
  };
  // The binary case passes an explicit length of 14 (4 + 5 + 3 + 2 bytes) so the embedded \x00 and
  // the bytes after it are sent. A request line of 1<<20 = 1048576 bytes, with no line end, is far
  // past max_line = 4096.
  const std::vector<Case> cases = {
      {"post", "POST /announce HTTP/1.1\r\n\r\n", "invalid request"},
      {"binary after GET", std::string("GET \x01\x02\xff\xfe\x00 zz\r\n", 14), "invalid request"},
      {"no version", "GET /announce?x\r\n\r\n", "invalid request"},
      {"root", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
      {"bad announce", "GET /announce?info_hash=abc HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
      {"huge request line", "GET /" + std::string(1 << 20, 'a'), ""},
      {"huge header", "GET / HTTP/1.1\r\nX: " + std::string(200000, 'b') + "\r\n\r\n", ""},
      // Could open an encrypted handshake, whose hash never comes: closed
      // once the bytes pass the bound it must have arrived within.
      {"neither HTTP nor a handshake", std::string(700, '\x7f'), "", true},
  };
  // Gives each follow-up announce its own peer id.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    ASSERT_TRUE(client.ok());
    // The result is ignored because a close part-way through the send is an accepted outcome.
    client.send(c.bytes);  // the server may close before taking all of it
    std::optional<std::string> reply = client.read_to_end(10s);
    ASSERT_TRUE(reply) << "the connection stayed open";
    if (c.encrypted_attempt)
      EXPECT_LE(reply->size(), 96u + 512u);  // at most a key and a pad, dropped when closed at once
    else if (!c.reply.empty())
      EXPECT_EQ(reply->substr(0, c.reply.size()), c.reply);
    else
      EXPECT_TRUE(reply->empty() || *reply == "invalid request") << *reply;
    // After every hostile case, an ordinary announce must still be answered.
    expect_working(n++);
  }
}

TEST_F(TrackerServer, SlowAndSilentClientsAreDroppedByTheTimeOutWhileOthersAreServed) {
  TrackerLimits limits;
  // With a 2 s timeout, both pending clients must be cut well inside the 8 s bound checked below.
  limits.timeout_seconds = 2;
  start(limits);
  Client silent(port_);
  ASSERT_TRUE(silent.send("GET "));
  Client slow(port_);
  ASSERT_TRUE(slow.ok());
  const auto began = std::chrono::steady_clock::now();
  // The trickle is 24 + 200 = 224 bytes. Sent one byte per pass, with a 100 ms read wait each, it
  // would take over 22 s, so only a server-side close can end the loop early.
  const std::string trickle = "GET /announce?info_hash=" + std::string(200, 'a');
  bool slow_closed = false;
  for (size_t i = 0; i < trickle.size() && std::chrono::steady_clock::now() - began < 8s; ++i) {
    if (!slow.send(trickle.substr(i, 1))) {
      slow_closed = true;
      break;
    }
    // At i == 3 the silent client and the half-sent slow request are both open, and an announce
    // must still get through.
    if (i == 3) expect_working(1);  // served while both others are pending
    // A value here means the server has closed this connection.
    std::optional<std::string> early = slow.read_to_end(100ms);
    if (early) {
      slow_closed = true;
      break;
    }
  }
  EXPECT_TRUE(slow_closed);
  // The silent client, which never got past "GET ", must also be closed.
  EXPECT_TRUE(silent.read_to_end(5s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  expect_working(2);
  const TrackerCounters counters = client_.with([&] { return client_.tracker().counters(); });
  // Each of the two dropped clients is expected to count as a rejection.
  EXPECT_GE(counters.rejected, 2u);
}

TEST_F(TrackerServer, AFloodOfConnectionsIsCutAtTheLimitAndTheTrackerRecovers) {
  TrackerLimits limits;
  limits.max_connections = 8;
  // The 30 s timeout is far beyond the 300 ms reads below, so any closure seen there comes from
  // the connection limit, not from idling.
  limits.timeout_seconds = 30;
  start(limits);
  std::vector<std::unique_ptr<Client>> idle;
  // Each client sends an unfinished request line, so none of the 20 can be answered and released.
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_TRUE(idle.back()->send("GET /"));
  }
  // Past the limit the new ones are closed at once.
  int closed = 0;
  for (auto& c : idle) closed += c->read_to_end(300ms).has_value() ? 1 : 0;
  // With room for 8, at least 20 - 8 = 12 must have been closed.
  EXPECT_GE(closed, 12);
  // Destroying the clients closes their sockets. The loop then waits up to 5 s for the tracker to
  // see every close, because an announce made while it still counts 8 open connections could be
  // refused.
  idle.clear();
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (client_.with([&] { return client_.tracker().counters().open_connections; }) != 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  expect_working(1);
}

TEST_F(TrackerServer, AThousandAnnouncesAreAnsweredWithinThePeerLimitAndScrapeCountsThem) {
  TrackerLimits limits;
  limits.max_peers_per_torrent = 600;
  start(limits);
  const std::string hash(20, 'k');
  for (int i = 0; i < 1000; ++i) {
    // There are 1000 distinct peer ids on ports 10000 to 10999. Each i that is a multiple of 4
    // announces left=0 and so counts as a seed.
    std::optional<BencValue> v = body_of(request(port_, announce_target(hash, id(i), uint16_t(10000 + i), i % 4 == 0 ? 0 : 5)));
    ASSERT_TRUE(v) << "announce " << i;
    // Whatever the swarm size, a reply lists at most 50 peers.
    ASSERT_LE(v->get_list("peers")->size(), 50u);
  }
  // The peer store must stop at max_peers_per_torrent = 600, though 1000 peers announced.
  const size_t stored = client_.with([&] { return client_.tracker().find(*Sha1Digest::from_view(hash))->peers.size(); });
  EXPECT_EQ(stored, 600u);
  std::optional<BencValue> s = body_of(request(port_, "/scrape?info_hash=" + pct(hash)));
  ASSERT_TRUE(s);
  const BencValue* e = s->get_dict("files")->get_dict(hash);
  ASSERT_NE(e, nullptr);
  // Among i = 0 to 599 there are 150 multiples of 4 (seeds), leaving 450 leechers.
  EXPECT_EQ(e->get_int("complete"), 150);    // every fourth of the 600 taken
  EXPECT_EQ(e->get_int("incomplete"), 450);
  // No announce sent event=completed, so nothing counts as downloaded.
  EXPECT_EQ(e->get_int("downloaded"), 0);
}

// ------------------------------------------------------------ real clients

const char* const kPython = "/usr/bin/python3";

bool program_runs(const std::vector<std::string>& argv) {
  // The path is checked first so a missing program skips the test without spawning it. Only exit
  // code 0 within 30 s counts as running.
  if (!fs::exists(argv[0])) return false;
  ChildProcess probe(argv);
  return probe.started() && probe.wait(30s) == 0;
}

TEST_F(TrackerServer, LibtorrentAndAria2FindEachOtherThroughItAndTrade) {
  if (!program_runs({kPython, "-c", "import libtorrent"})) GTEST_SKIP() << "python3-libtorrent is not installed";
  if (!program_runs({"/usr/bin/aria2c", "--version"})) GTEST_SKIP() << "aria2c is not installed";
  start(TrackerLimits{});

  // A torrent made by the maker, announcing to this tracker.
  const std::vector<std::pair<std::string, uint64_t>> files = {{"one.bin", 900000}, {"sub/two.bin", 333333}};
  for (size_t i = 0; i < files.size(); ++i)
    test::write_data_file(root_ / ("seed/set/" + files[i].first), files[i].second, uint32_t(40 + i));
  MakerListing listing = list_maker_source(os::utf8_to_utf16(root_ / "seed/set"));
  ASSERT_EQ(listing.error, "");
  std::string hashes;
  uint32_t piece_length = 0;
  {
    // The disk thread lives only for this block. The maker's disk work completes only while this
    // loop pumps deliver_disk_completions, for up to 30 s.
    DiskThread disk;
    ASSERT_TRUE(disk.start());
    TorrentMaker maker(disk);
    std::string why;
    ASSERT_TRUE(maker.start(listing.source, 32768, why)) << why;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!maker.finished() && std::chrono::steady_clock::now() < end) {
      disk.deliver_disk_completions();
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(maker.succeeded());
    hashes = maker.hashes();
    piece_length = maker.piece_length();
  }
  MakerOptions mo;
  mo.tiers = {{"http://127.0.0.1:" + std::to_string(port_) + "/announce"}};
  // A fixed creation date keeps the encoded torrent identical from run to run.
  mo.creation_date = 1700000000;
  {
    std::ofstream(root_ / "set.torrent", std::ios::binary)
        << encode_torrent_file(listing.source, piece_length, hashes, mo);
  }
  const std::string info = encode_info_dictionary(listing.source, piece_length, hashes, false);
  // The info hash is computed here from the encoded info dictionary; the probe announces and
  // scrapes must use the same hash as the two clients.
  const std::string info_hash(sha1_hash(info.data(), info.size()).view());

  // libtorrent seeds from root_/seed, whose set folder holds the files just written.
  ChildProcess seeder({kPython, test::lt_peer_script(), "seed",
                       root_ / "set.torrent", root_ / "seed", "--timeout", "90"});
  const uint16_t aria_port = test::free_loopback_port();
  fs::create_directories(root_ / "dl");
  // DHT, local peer discovery and peer exchange are all off, so aria2c can learn of the seeder
  // only through this tracker.
  ChildProcess leecher({"/usr/bin/aria2c", "--no-conf=true", "--listen-port=" + std::to_string(aria_port),
                        "--interface=127.0.0.1", "--disable-ipv6=true", "--enable-dht=false",
                        "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--bt-require-crypto=false",
                        "--seed-ratio=0.0", "--quiet=true", "--dir=" + root_ / "dl", root_ / "set.torrent"});

  // Until aria2c has every byte and a third announcer is told of both.
  bool data_done = false;
  std::set<std::string> prefixes;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    data_done = true;
    for (const auto& f : files)
      data_done = data_done && test::same_file_contents(root_ / ("dl/set/" + f.first), root_ / ("seed/set/" + f.first));
    prefixes.clear();
    // Each pass announces as a third peer (id 999, port 9, left 1) and rebuilds the set of client
    // kinds from that reply alone. The prefixes identify libtorrent ("-LT") and aria2 ("A2-") peer
    // ids.
    if (std::optional<BencValue> v = body_of(request(port_, announce_target(info_hash, id(999), 9, 1)))) {
      const BencValue* peers = v->get_list("peers");
      for (size_t i = 0; peers && i < peers->size(); ++i) {
        const std::string* pid = peers->get_dict(i)->get_string("peer id");
        if (pid && pid->rfind("-LT", 0) == 0) prefixes.insert("libtorrent");
        if (pid && pid->rfind("A2-", 0) == 0) prefixes.insert("aria2");
      }
    }
    if (data_done && prefixes.size() == 2) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(data_done) << "aria2c did not get the data from libtorrent";
  EXPECT_EQ(prefixes, (std::set<std::string>{"aria2", "libtorrent"}));

  // Both seed now; the probe is the one leecher; aria2c reported completion.
  std::optional<BencValue> s = body_of(request(port_, "/scrape?info_hash=" + pct(info_hash)));
  ASSERT_TRUE(s);
  const BencValue* e = s->get_dict("files")->get_dict(info_hash);
  ASSERT_NE(e, nullptr);
  int complete = 0;
  // Scrapes again up to 50 times, 100 ms apart, until the seed count reaches 2, giving aria2c's
  // completion announce time to arrive.
  for (int tries = 0; tries < 50 && (complete = e->get_int("complete")) < 2; ++tries) {
    std::this_thread::sleep_for(100ms);
    s = body_of(request(port_, "/scrape?info_hash=" + pct(info_hash)));
    ASSERT_TRUE(s);
    e = s->get_dict("files")->get_dict(info_hash);
  }
  EXPECT_EQ(complete, 2);
  // The one leecher is the probe, which always announced left=1.
  EXPECT_EQ(e->get_int("incomplete"), 1);
  EXPECT_EQ(e->get_int("downloaded"), 1);
  seeder.signal(SIGTERM);
  leecher.signal(SIGTERM);
  // has_value() means the process exited within 20 s, whatever its exit code.
  EXPECT_TRUE(seeder.wait(20s).has_value());
  EXPECT_TRUE(leecher.wait(20s).has_value());
}

}  // namespace
}  // namespace vx
