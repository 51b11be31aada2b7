// A liar and an honest seed feed one Vellox downloader: the liar (a small
// peer of the test's own, tests/app/liar_peer.py) answers every request with
// wrong bytes, the seed is libtorrent. Pieces they shared fail their hash
// check; only the liar may be banned, and the download must go on to the
// end without a stall. Skipped when libtorrent is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "app_test_support.h"
#include "torrent_files.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::error_output;
using test::kPython;
using test::wait_for_line;

constexpr auto kStartLimit = 30s;

TEST(SmartBan, OnlyTheLiarIsBannedAndTheDownloadCompletesFromTheHonestSeed) {
  if (!test::libtorrent_available()) GTEST_SKIP() << "python3-libtorrent is not installed";
  test::TempFolder root;
  // 16 pieces of 16 blocks: both peers are asked for blocks of the same pieces.
  test::write_data_file(root / "seed/big.bin", 4u << 20, 41);
  ChildProcess make({kPython, test::lt_peer_script(), "make", root / "seed/big.bin", root / "big.torrent",
                     "--piece-size", "262144"});
  ASSERT_EQ(make.wait(kStartLimit), 0) << error_output(make);

  ChildProcess seeder({kPython, test::lt_peer_script(), "seed", root / "big.torrent", root / "seed", "--timeout", "150"});
  std::optional<std::string> seed_port = wait_for_line(seeder, "PORT ", kStartLimit);
  ASSERT_TRUE(seed_port) << error_output(seeder);
  ASSERT_TRUE(wait_for_line(seeder, "SEEDING", kStartLimit)) << error_output(seeder);
  ChildProcess liar({kPython, std::string(VELLOX_SOURCE_DIR) + "/tests/app/liar_peer.py", "--pieces", "16",
                     "--timeout", "150"});
  std::optional<std::string> liar_port = wait_for_line(liar, "PORT ", kStartLimit);
  ASSERT_TRUE(liar_port) << error_output(liar);

  // The liar is named first and answers at once: it gets its share of
  // every early piece.
  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--plain", "--verbose", "--settings", root / "cfg", "--port", "0",
                       "--directory", root / "dl", "--peer", "127.0.0.1:" + *liar_port, "--peer",
                       "127.0.0.1:" + *seed_port, root / "big.torrent"});
  std::string out;
  std::string log;
  bool complete = false;
  for (auto end = std::chrono::steady_clock::now() + 90s; !complete && std::chrono::steady_clock::now() < end;) {
    // The verbose log is read as it comes, so its pipe never fills.
    while (auto line = vellox.read_error_line(5ms)) log += *line + "\n";
    if (auto line = vellox.read_line(100ms)) {
      out += *line + "\n";
      complete = line->find("big.bin: complete") != std::string::npos;
    }
  }
  EXPECT_TRUE(complete) << out << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  // The pieces are judged once they passed: the ban follows within moments.
  const std::string liar_banned = "BANNED 127.0.0.1:" + *liar_port + ",";
  for (auto end = std::chrono::steady_clock::now() + 10s;
       log.find(liar_banned) == std::string::npos && std::chrono::steady_clock::now() < end;)
    if (auto line = vellox.read_error_line(100ms)) log += *line + "\n";
  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(kStartLimit), 0);
  while (auto line = vellox.read_error_line(100ms)) log += *line + "\n";
  EXPECT_TRUE(test::same_file_contents(root / "dl/big.bin", root / "seed/big.bin"));
  EXPECT_NE(log.find("FAILED HASH CHECK"), std::string::npos) << log;
  EXPECT_NE(log.find(liar_banned), std::string::npos) << log;
  EXPECT_EQ(log.find("BANNED 127.0.0.1:" + *seed_port + ","), std::string::npos) << log;

  liar.signal(SIGTERM);
  liar.wait(kStartLimit);
  seeder.signal(SIGTERM);
  seeder.wait(kStartLimit);
}

}  // namespace
}  // namespace vx
