// Finding peers through a tracker with no --peer: Debian's opentracker on
// loopback, a multi-file torrent made by mktorrent that announces to it, and
// two clients that only know the tracker. Both ends finish with the same
// bytes. Skipped when opentracker or mktorrent is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "engine/metainfo.h"
#include "web/tracker_reply.h"
#include "support/opentracker.h"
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

// Separate limits apply to startup waits and to a whole transfer.
constexpr auto kStartLimit = 30s;
constexpr auto kTransferLimit = 90s;

// Reads lines until one contains text and returns the rest of that line after it. For example,
// "tracker: working" in "... tracker: working with 1 peer" returns " with 1 peer". Every line read
// is appended to seen for failure messages. A closed or silent child gives nullopt.
std::optional<std::string> wait_for_text(ChildProcess& p, const std::string& text, std::chrono::milliseconds limit,
                                         std::string* seen = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::optional<std::string> line = p.read_line(left);
    if (!line) return std::nullopt;
    if (seen) *seen += *line + "\n";
    if (const size_t at = line->find(text); at != std::string::npos) return line->substr(at + text.size());
  }
  return std::nullopt;
}


// The seeds opentracker counts for a hash, asked over plain HTTP.
int64_t tracker_seeds(uint16_t port, const Sha1Digest& hash) {
  // Gives -1 when the scrape reply has no counts for the hash, so a caller waiting for 1 keeps
  // waiting.
  const std::string body = test::loopback_http_get(port, "/scrape?info_hash=" + test::url_escaped(hash));
  const auto counts = parse_scrape_reply(body, hash);
  return counts ? counts->complete : -1;
}

// These flags keep aria2c on IPv4 loopback and leave the tracker as its only way to find peers.
const std::vector<std::string> kAria2Flags = {
    "--no-conf=true", "--interface=127.0.0.1", "--disable-ipv6=true", "--enable-dht=false",
    "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--bt-require-crypto=false",
    "--summary-interval=0", "--console-log-level=warn", "--file-allocation=none"};

const std::vector<std::string> kFiles = {"a.bin", "sub/b.bin", "sub/deeper/c.bin", "d.bin"};

// A multi-file torrent "set" whose only tracker is opentracker on loopback.
class TrackerSwarm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::Opentracker::available() || !fs::exists("/usr/bin/mktorrent"))
      GTEST_SKIP() << "opentracker or mktorrent is not installed";
    // The sizes follow kFiles by index. With mktorrent's -l 15, pieces are 2^15 = 32768 bytes.
    // None of these sizes is a multiple of that, so pieces span file boundaries; 700000 leaves
    // 11872 bytes past 21 whole pieces.
    const std::vector<uint64_t> sizes = {700000, 333333, 1000, 250001};
    for (size_t i = 0; i < kFiles.size(); ++i)
      test::write_data_file(root_ / ("seed/set/" + kFiles[i]), sizes[i], uint32_t(20 + i));
    port_ = test::free_tcp_udp_port();
    ASSERT_NE(port_, 0);
  }

  // Makes set.torrent announcing to `url` and starts the tracker for it.
  void make_torrent_and_tracker(const std::string& url) {
    // The tracker is built with the info hash read back from this file, so the torrent must exist
    // before the tracker starts.
    ChildProcess make({"/usr/bin/mktorrent", "-a", url, "-l", "15", "-o", root_ / "set.torrent", root_ / "seed/set"});
    ASSERT_EQ(make.wait(kStartLimit), 0) << error_output(make);
    std::optional<Metainfo> m = load_metainfo_file(std::u16string(root_.wide()) + u"/set.torrent");
    ASSERT_TRUE(m);
    hash_ = m->info_hash;
    fs::create_directories(root_ / "tracker");
    tracker_ = std::make_unique<test::Opentracker>(root_ / "tracker", std::vector<Sha1Digest>{m->info_hash}, port_);
    ASSERT_TRUE(tracker_->ready());
  }

  void expect_same_data(const std::string& folder) {
    for (const std::string& f : kFiles)
      EXPECT_TRUE(test::same_file_contents(folder + "/" + f, root_ / ("seed/set/" + f))) << f;
  }

  std::vector<std::string> aria2(std::vector<std::string> args) {
    // The common flags come first; each test's own arguments follow them.
    std::vector<std::string> all = {"/usr/bin/aria2c"};
    all.insert(all.end(), kAria2Flags.begin(), kAria2Flags.end());
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  TempFolder root_;
  Sha1Digest hash_;
  uint16_t port_ = 0;
  std::unique_ptr<test::Opentracker> tracker_;
};

TEST_F(TrackerSwarm, VelloxFindsAVelloxSeedThroughAUdpTracker) {
  // By name: the tracker's address comes from the resolver.
  make_torrent_and_tracker("udp://localhost:" + std::to_string(port_) + "/announce");
  ChildProcess seed({VELLOX_PROGRAM, "--headless", "--plain", "--settings", root_ / "cfg1", "--port", "0",
                     "--directory", root_ / "seed/set", root_ / "set.torrent"});
  std::string seed_out;
  ASSERT_TRUE(wait_for_text(seed, "tracker: working", kStartLimit, &seed_out)) << seed_out << error_output(seed);

  ChildProcess download({VELLOX_PROGRAM, "--headless", "--plain", "--settings", root_ / "cfg2", "--port", "0",
                         "--directory", root_ / "dl", "--exit-when-done", root_ / "set.torrent"});
  std::string out;
  EXPECT_TRUE(wait_for_text(download, "set: complete", kTransferLimit, &out)) << out << error_output(download);
  EXPECT_NE(out.find("tracker: working with 1 peer"), std::string::npos) << out;
  EXPECT_EQ(download.wait(kStartLimit), 0) << error_output(download);
  expect_same_data(root_ / "dl/set");

  // The timer starts at the signal. The seed's stop announce must not hold up the exit for
  // anything like the 5 s bound.
  const auto asked = std::chrono::steady_clock::now();
  seed.signal(SIGTERM);
  EXPECT_EQ(seed.wait(kStartLimit), 0) << error_output(seed);
  // "stopped" is answered at once by a live tracker: no wait for the cap.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

TEST_F(TrackerSwarm, ThreeVelloxDownloadersOnOneAddressAndASeedAllFinish) {
  // Four peers on 127.0.0.1, told apart only by their ports: each downloader
  // must keep every one the tracker lists, not the last port reported.
  make_torrent_and_tracker("http://127.0.0.1:" + std::to_string(port_) + "/announce");
  // Every downloader starts only after the seed has registered with the tracker.
  ChildProcess seed({VELLOX_PROGRAM, "--headless", "--plain", "--settings", root_ / "cfg-seed", "--port", "0",
                     "--directory", root_ / "seed/set", root_ / "set.torrent"});
  std::string seed_out;
  ASSERT_TRUE(wait_for_text(seed, "tracker: working", kStartLimit, &seed_out)) << seed_out << error_output(seed);

  std::vector<std::unique_ptr<ChildProcess>> downloads;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    // Each downloader gets its own settings and download folder; they share only the torrent file
    // and the tracker.
    downloads.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
        VELLOX_PROGRAM, "--headless", "--plain", "--settings", root_ / ("cfg" + n), "--port", "0", "--directory",
        root_ / ("dl" + n), "--exit-when-done", root_ / "set.torrent"}));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string out;
    // Each downloader in turn must report completion within the transfer limit.
    EXPECT_TRUE(wait_for_text(*downloads[size_t(i)], "set: complete", kTransferLimit, &out))
        << out << error_output(*downloads[size_t(i)]);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(downloads[size_t(i)]->wait(kStartLimit), 0) << error_output(*downloads[size_t(i)]);
    expect_same_data(root_ / ("dl" + std::to_string(i) + "/set"));
  }
  seed.signal(SIGTERM);
  EXPECT_EQ(seed.wait(kStartLimit), 0) << error_output(seed);
}

TEST_F(TrackerSwarm, Aria2SeedsThroughAnHttpTrackerAndVelloxFindsIt) {
  if (!fs::exists("/usr/bin/aria2c")) GTEST_SKIP() << "aria2 is not installed";
  make_torrent_and_tracker("http://127.0.0.1:" + std::to_string(port_) + "/announce");
  const uint16_t aria2_port = test::free_tcp_udp_port();
  // Integrity checking with unverified seeding off makes aria2c hash the existing files before it
  // seeds them.
  ChildProcess seed(aria2({"--listen-port=" + std::to_string(aria2_port), "--seed-ratio=0.0",
                           "--check-integrity=true", "--bt-seed-unverified=false", "-d", root_ / "seed",
                           root_ / "set.torrent"}));
  // Wait until the tracker counts it as a seed.
  bool counted = false;
  // Polls the scrape every 100 ms until exactly one seed is counted, so the Vellox downloader
  // starts only once the tracker can name a peer.
  for (auto end = std::chrono::steady_clock::now() + kStartLimit; !counted && std::chrono::steady_clock::now() < end;) {
    counted = tracker_seeds(port_, hash_) == 1;
    if (!counted) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(counted) << error_output(seed);

  ChildProcess download({VELLOX_PROGRAM, "--headless", "--plain", "--settings", root_ / "cfg", "--port", "0",
                         "--directory", root_ / "dl", "--exit-when-done", root_ / "set.torrent"});
  std::string out;
  EXPECT_TRUE(wait_for_text(download, "set: complete", kTransferLimit, &out)) << out << error_output(download);
  EXPECT_NE(out.find("tracker: working with 1 peer"), std::string::npos) << out;
  EXPECT_EQ(download.wait(kStartLimit), 0) << error_output(download);
  expect_same_data(root_ / "dl/set");
  seed.signal(SIGTERM);
  seed.wait(kStartLimit);
}

TEST_F(TrackerSwarm, VelloxSeedsThroughAnHttpTrackerAndAria2Downloads) {
  if (!fs::exists("/usr/bin/aria2c")) GTEST_SKIP() << "aria2 is not installed";
  make_torrent_and_tracker("http://127.0.0.1:" + std::to_string(port_) + "/announce");
  ChildProcess seed({VELLOX_PROGRAM, "--headless", "--plain", "--settings", root_ / "cfg", "--port", "0",
                     "--directory", root_ / "seed/set", root_ / "set.torrent"});
  std::string seed_out;
  ASSERT_TRUE(wait_for_text(seed, "tracker: working", kStartLimit, &seed_out)) << seed_out << error_output(seed);

  const uint16_t aria2_port = test::free_tcp_udp_port();
  // With seed time 0, aria2c exits as soon as the download is done; exit code 0 within the
  // transfer limit is taken as success.
  ChildProcess download(aria2({"--listen-port=" + std::to_string(aria2_port), "--seed-time=0",
                               "--bt-stop-timeout=60", "-d", root_ / "dl", root_ / "set.torrent"}));
  EXPECT_EQ(download.wait(kTransferLimit), 0) << error_output(download);
  expect_same_data(root_ / "dl/set");

  seed.signal(SIGTERM);
  EXPECT_EQ(seed.wait(kStartLimit), 0) << error_output(seed);
}

}  // namespace
}  // namespace vx
