// The headless client remembering its torrents in resume.dat: a download
// from a rate-limited libtorrent seed killed with SIGKILL again and again
// and continued each time without naming the torrent, and a damaged
// resume.dat replaced by its ".old" copy.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "base/bencode.h"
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

constexpr auto kStartLimit = 30s;
constexpr auto kTransferLimit = 90s;

// The pieces the only entry of a resume.dat calls complete; none when the
// file does not load.
std::optional<std::set<uint32_t>> pieces_in_resume(const std::string& path) {
  const std::string bytes = test::file_bytes(path);
  std::optional<BencValue> top = BencValue::parse_whole(bytes);
  if (!top || !top->is_dict() || top->size() != 1) return std::nullopt;
  const std::string* have = top->as_dict()->front().second.get_string("have");
  if (!have) return std::nullopt;
  std::set<uint32_t> out;
  for (size_t i = 0; i < have->size() * 8; ++i)
    if ((uint8_t((*have)[i / 8]) >> (i % 8)) & 1) out.insert(uint32_t(i));
  return out;
}

// Pieces a run downloaded and hashed ("data: Piece N complete" in its log).
void collect_pieces(const std::string& line, std::set<uint32_t>& pieces) {
  const std::string mark = "data: Piece ";
  const size_t at = line.find(mark);
  if (at == std::string::npos) return;
  pieces.insert(uint32_t(std::stoul(line.substr(at + mark.size()))));
}

class ResumeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!libtorrent_available()) GTEST_SKIP() << "python3-libtorrent is not installed";
    test::write_data_file(root_ / "seed/data/a.bin", 3000000, 7);
    test::write_data_file(root_ / "seed/data/b.bin", 1000000, 8);
    ChildProcess make({kPython, test::lt_peer_script(), "make", root_ / "seed/data", root_ / "data.torrent", "--piece-size", "65536"});
    ASSERT_EQ(make.wait(kStartLimit), 0);
  }

  std::vector<std::string> vellox_args(const std::string& port, bool name_torrent) {
    std::vector<std::string> a = {VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0",
                                  "--peer", "127.0.0.1:" + port, "--plain", "--verbose", "--save-every", "1",
                                  "--exit-when-done"};
    if (name_torrent) {
      a.insert(a.end(), {"--directory", root_ / "dl", root_ / "data.torrent"});
    }
    return a;
  }

  // Reads both streams of a run until `until` (or its end); pieces it
  // completed go to `pieces`, its output lines to `out`.
  static void follow(ChildProcess& p, std::chrono::steady_clock::time_point until, std::set<uint32_t>& pieces,
                     std::string& out) {
    while (std::chrono::steady_clock::now() < until) {
      bool any = false;
      while (std::optional<std::string> line = p.read_error_line(1ms)) {
        collect_pieces(*line, pieces);
        any = true;
      }
      if (std::optional<std::string> line = p.read_line(any ? 1ms : 20ms)) out += *line + "\n";
    }
  }

  TempFolder root_;
};

TEST_F(ResumeRuns, KilledFiveTimesTheDownloadContinuesAndFinishesWithoutRefetchingSavedPieces) {
  // About 20 seconds of transfer at the seed's limit.
  ChildProcess seeder({kPython, test::lt_peer_script(), "seed", root_ / "data.torrent", root_ / "seed", "--timeout", "150",
                       "--upload-limit", "1000000"});
  std::optional<std::string> port = wait_for_line(seeder, "PORT ", kStartLimit);
  ASSERT_TRUE(port);
  ASSERT_TRUE(wait_for_line(seeder, "SEEDING", kStartLimit));

  // Moments after each start: before the peer is reached, during the
  // transfer, and later ones that leave more saved each time.
  const std::vector<std::chrono::milliseconds> kills = {1200ms, 4500ms, 3000ms, 6000ms, 5000ms};
  std::set<uint32_t> claimed;  // pieces some resume.dat called complete before a kill
  for (size_t run = 0; run < kills.size(); ++run) {
    ChildProcess v(vellox_args(*port, run == 0));
    std::set<uint32_t> fetched;
    std::string out;
    follow(v, std::chrono::steady_clock::now() + kills[run], fetched, out);
    v.signal(SIGKILL);
    ASSERT_TRUE(v.wait(kStartLimit).has_value());
    follow(v, std::chrono::steady_clock::now() + 50ms, fetched, out);
    if (run > 0) EXPECT_NE(out.find("Continued data"), std::string::npos) << "run " << run << "\n" << out;
    for (uint32_t p : fetched) EXPECT_EQ(claimed.count(p), 0u) << "run " << run << " fetched piece " << p << " again";
    std::optional<std::set<uint32_t>> saved = pieces_in_resume(root_ / "cfg/resume.dat");
    ASSERT_TRUE(saved) << "resume.dat after kill " << run << " does not load";
    claimed.insert(saved->begin(), saved->end());
  }
  EXPECT_FALSE(claimed.empty());

  ChildProcess last(vellox_args(*port, false));
  std::set<uint32_t> fetched;
  std::string out;
  const auto end = std::chrono::steady_clock::now() + kTransferLimit;
  while (std::chrono::steady_clock::now() < end && !last.wait(1ms).has_value())
    follow(last, std::chrono::steady_clock::now() + 200ms, fetched, out);
  follow(last, std::chrono::steady_clock::now() + 50ms, fetched, out);
  EXPECT_EQ(last.wait(1ms), 0) << out;
  EXPECT_NE(out.find("Continued data"), std::string::npos) << out;
  EXPECT_NE(out.find("data: complete"), std::string::npos) << out;
  for (uint32_t p : fetched) EXPECT_EQ(claimed.count(p), 0u) << "the last run fetched piece " << p << " again";
  // --directory is the folder the torrent's own folder goes into.
  EXPECT_TRUE(test::same_file_contents(root_ / "dl/data/a.bin", root_ / "seed/data/a.bin"));
  EXPECT_TRUE(test::same_file_contents(root_ / "dl/data/b.bin", root_ / "seed/data/b.bin"));
  seeder.signal(SIGTERM);
  EXPECT_TRUE(seeder.wait(kStartLimit).has_value());
}

TEST_F(ResumeRuns, KilledFiveTimesWithoutAPeriodicSaveTheSeedSendsLittleMoreThanThePayload) {
  // 12 MB at 600 kB/s: about 20 seconds of transfer, and each run is killed
  // long before the periodic save (every 30 seconds). What a run wrote must
  // still be found after the kill, not fetched again.
  const uint64_t payload = 12'000'000;
  test::write_data_file(root_ / "seed/big/big.bin", payload, 9);
  ChildProcess make({kPython, test::lt_peer_script(), "make", root_ / "seed/big", root_ / "big.torrent", "--piece-size",
                     "65536"});
  ASSERT_EQ(make.wait(kStartLimit), 0);
  ChildProcess seeder({kPython, test::lt_peer_script(), "seed", root_ / "big.torrent", root_ / "seed", "--timeout",
                       "200", "--upload-limit", "600000"});
  std::optional<std::string> port = wait_for_line(seeder, "PORT ", kStartLimit);
  ASSERT_TRUE(port);
  ASSERT_TRUE(wait_for_line(seeder, "SEEDING", kStartLimit));

  std::vector<std::string> args = {VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--peer",
                                   "127.0.0.1:" + *port, "--plain", "--exit-when-done"};
  for (int run = 0; run < 5; ++run) {
    std::vector<std::string> a = args;
    if (run == 0) a.insert(a.end(), {"--directory", root_ / "dl", root_ / "big.torrent"});
    ChildProcess v(a);
    std::set<uint32_t> ignored;
    std::string out;
    follow(v, std::chrono::steady_clock::now() + 3500ms, ignored, out);
    v.signal(SIGKILL);
    ASSERT_TRUE(v.wait(kStartLimit).has_value());
  }
  ChildProcess last(args);
  std::string out;
  EXPECT_TRUE(wait_for_line(last, "big: complete", kTransferLimit, &out)) << out;
  EXPECT_EQ(last.wait(kStartLimit), 0) << out;
  EXPECT_TRUE(test::same_file_contents(root_ / "dl/big/big.bin", root_ / "seed/big/big.bin"));

  seeder.signal(SIGTERM);
  std::string lt_out;
  std::optional<std::string> uploaded = wait_for_line(seeder, "UPLOADED ", kStartLimit, &lt_out);
  ASSERT_TRUE(uploaded) << lt_out;
  EXPECT_LE(double(std::stoull(*uploaded)), 1.2 * double(payload)) << "the seed sent " << *uploaded;
  EXPECT_TRUE(seeder.wait(kStartLimit).has_value());
}

TEST_F(ResumeRuns, ADamagedResumeFileIsReplacedByItsOldCopy) {
  // Seeding from the source folder itself: complete at once, no peer.
  const std::vector<std::string> first = {VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0",
                                          "--plain", "--directory", root_ / "seed/data", root_ / "data.torrent"};
  const std::vector<std::string> again = {VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0",
                                          "--plain"};
  {
    ChildProcess v(first);
    ASSERT_TRUE(wait_for_line(v, "data: complete", kStartLimit));
    v.signal(SIGTERM);
    ASSERT_EQ(v.wait(kStartLimit), 0);
  }
  ASSERT_TRUE(fs::exists(root_ / "cfg/resume.dat.old"));
  const std::string good = test::file_bytes(root_ / "cfg/resume.dat");
  {
    std::ofstream damaged(root_ / "cfg/resume.dat", std::ios::binary | std::ios::trunc);
    damaged << good.substr(0, good.size() / 2);
  }
  ChildProcess v(again);
  std::string out;
  EXPECT_TRUE(wait_for_line(v, "Continued data", kStartLimit, &out)) << out;
  EXPECT_TRUE(wait_for_line(v, "data: complete", kStartLimit, &out)) << out;
  v.signal(SIGTERM);
  EXPECT_EQ(v.wait(kStartLimit), 0);
  // The clean exit wrote a whole file again.
  std::optional<std::set<uint32_t>> saved = pieces_in_resume(root_ / "cfg/resume.dat");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 62u);  // 4000000 bytes in pieces of 64 KiB
}

}  // namespace
}  // namespace vx
