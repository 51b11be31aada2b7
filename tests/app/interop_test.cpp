// Vellox against a client written elsewhere: libtorrent (Debian's
// python3-libtorrent, driven by tests/app/lt_peer.py) on loopback. It seeds
// a multi-file torrent that the headless client downloads completely, and it
// downloads one that the headless client seeds and re-checks what it got.
// Both ends finish with the same bytes. libtorrent dials with the encrypted
// handshake too: with its default settings, and with encryption forced at
// each level, both as downloader and as a seed that dials a Vellox
// downloader. A libtorrent seed that refuses plain connections is dialled
// again with the encrypted handshake. Skipped when libtorrent is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "support/loopback.h"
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
constexpr auto kTransferLimit = 120s;

const std::vector<std::string> kFiles = {"a.bin", "sub/b.bin", "sub/deeper/c.bin", "d.bin"};

// A multi-file torrent "set" of a few pieces of 32 KiB, with a file shorter
// than a block and a short last piece, made by libtorrent itself.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!libtorrent_available()) GTEST_SKIP() << "python3-libtorrent is not installed";
    const std::vector<uint64_t> sizes = {700000, 333333, 1000, 250001};
    for (size_t i = 0; i < kFiles.size(); ++i)
      test::write_data_file(root_ / ("seed/set/" + kFiles[i]), sizes[i], uint32_t(10 + i));
    ChildProcess make({kPython, test::lt_peer_script(), "make", root_ / "seed/set", root_ / "set.torrent", "--piece-size", "32768"});
    ASSERT_EQ(make.wait(kStartLimit), 0) << error_output(make);
  }

  void expect_same_data(const std::string& folder) {
    for (const std::string& f : kFiles)
      EXPECT_TRUE(test::same_file_contents(folder + "/" + f, root_ / ("seed/set/" + f))) << f;
  }

  // The listening port of a headless Vellox seeding "set" once it has
  // checked its data; nothing if it never got there.
  std::optional<std::string> seeding_port(ChildProcess& vellox) {
    std::optional<std::string> port = wait_for_line(vellox, "Listening on port ", kStartLimit);
    if (!port || !wait_for_line(vellox, "set: complete", kStartLimit)) return std::nullopt;
    return port;
  }

  // Stops a libtorrent seed, which says what it uploaded as it ends.
  void stop_libtorrent_seed(ChildProcess& seeder) {
    seeder.signal(SIGTERM);
    std::string lt_out;
    EXPECT_TRUE(wait_for_line(seeder, "UPLOADED ", kStartLimit, &lt_out));
    EXPECT_EQ(seeder.wait(kStartLimit), 0) << lt_out;
  }

  TempFolder root_;
};

TEST_F(Interop, LibtorrentSeedsAndVelloxDownloadsEverything) {
  ChildProcess seeder({kPython, test::lt_peer_script(), "seed", root_ / "set.torrent", root_ / "seed", "--timeout", "150"});
  std::optional<std::string> port = wait_for_line(seeder, "PORT ", kStartLimit);
  ASSERT_TRUE(port) << error_output(seeder);
  ASSERT_TRUE(wait_for_line(seeder, "SEEDING", kStartLimit)) << error_output(seeder);

  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--directory",
                       root_ / "dl", "--exit-when-done", "--peer", "127.0.0.1:" + *port, root_ / "set.torrent"});
  std::string out;
  EXPECT_TRUE(wait_for_line(vellox, "set: complete", kTransferLimit, &out)) << out << error_output(vellox);
  EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
  // --directory is the folder of downloads: the torrent has its own folder there.
  expect_same_data(root_ / "dl/set");

  stop_libtorrent_seed(seeder);
}

TEST_F(Interop, VelloxSeedsAndLibtorrentDownloadsAndVerifies) {
  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--directory",
                       root_ / "seed/set", root_ / "set.torrent"});
  std::optional<std::string> port = seeding_port(vellox);
  ASSERT_TRUE(port) << error_output(vellox);

  // libtorrent's default settings: an encrypted handshake first, which is
  // answered, so no connection ends before the download does.
  ChildProcess leecher({kPython, test::lt_peer_script(), "download", root_ / "set.torrent", root_ / "dl", "--connect", *port,
                        "--timeout", "120"});
  std::string lt_out;
  EXPECT_TRUE(wait_for_line(leecher, "VERIFIED", kTransferLimit, &lt_out)) << lt_out << error_output(leecher);
  EXPECT_EQ(leecher.wait(kStartLimit), 0) << lt_out;
  EXPECT_NE(lt_out.find("\nDISCONNECTS 0\n"), std::string::npos) << lt_out;
  expect_same_data(root_ / "dl/set");

  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
}

TEST_F(Interop, LibtorrentDiallingOnlyEncryptedDownloadsFromVelloxAtEveryLevel) {
  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--directory",
                       root_ / "seed/set", root_ / "set.torrent"});
  std::optional<std::string> port = seeding_port(vellox);
  ASSERT_TRUE(port) << error_output(vellox);

  // "plaintext" and "both" get plaintext chosen, "rc4" the RC4 stream.
  for (const std::string level : {"both", "rc4", "plaintext"}) {
    SCOPED_TRACE(level);
    const std::string dl = root_ / ("dl-" + level);
    ChildProcess leecher({kPython, test::lt_peer_script(), "download", root_ / "set.torrent", dl, "--connect", *port,
                          "--encryption", level, "--timeout", "60"});
    std::string lt_out;
    EXPECT_TRUE(wait_for_line(leecher, "VERIFIED", kTransferLimit, &lt_out)) << lt_out << error_output(leecher);
    EXPECT_EQ(leecher.wait(kStartLimit), 0) << lt_out;
    EXPECT_NE(lt_out.find("\nDISCONNECTS 0\n"), std::string::npos) << lt_out;
    expect_same_data(dl + "/set");
  }

  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
}

TEST_F(Interop, LibtorrentSeedDiallingInRc4OnlyFillsAVelloxDownloader) {
  // Vellox only listens; libtorrent dials it with RC4 forced, so every
  // piece reaches Vellox encrypted.
  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--directory",
                       root_ / "dl", "--exit-when-done", root_ / "set.torrent"});
  std::optional<std::string> port = wait_for_line(vellox, "Listening on port ", kStartLimit);
  ASSERT_TRUE(port) << error_output(vellox);
  ChildProcess seeder({kPython, test::lt_peer_script(), "seed", root_ / "set.torrent", root_ / "seed", "--connect", *port,
                       "--encryption", "rc4", "--timeout", "150"});
  ASSERT_TRUE(wait_for_line(seeder, "SEEDING", kStartLimit)) << error_output(seeder);

  std::string out;
  EXPECT_TRUE(wait_for_line(vellox, "set: complete", kTransferLimit, &out)) << out << error_output(vellox);
  EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
  expect_same_data(root_ / "dl/set");

  stop_libtorrent_seed(seeder);
}

TEST_F(Interop, VelloxDialsALibtorrentSeedThatRequiresEncryptionAgainEncryptedAndDownloadsEverything) {
  // The seed only listens and closes every plain handshake at once; Vellox
  // dials plain first, then, at its next pass, encrypted. "both" gets
  // plaintext selected after the exchange, "rc4" the RC4 stream.
  for (const std::string level : {"both", "rc4"}) {
    SCOPED_TRACE(level);
    ChildProcess seeder({kPython, test::lt_peer_script(), "seed", root_ / "set.torrent", root_ / "seed",
                         "--require-encryption", level, "--timeout", "60"});
    std::optional<std::string> port = wait_for_line(seeder, "PORT ", kStartLimit);
    ASSERT_TRUE(port) << error_output(seeder);
    ASSERT_TRUE(wait_for_line(seeder, "SEEDING", kStartLimit)) << error_output(seeder);

    const std::string dl = root_ / ("dl-" + level);
    ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--settings", root_ / ("cfg-" + level), "--port", "0",
                         "--directory", dl, "--exit-when-done", "--peer", "127.0.0.1:" + *port, root_ / "set.torrent"});
    std::string out;
    // Well within the first retry wait (two minutes): only the prompt
    // encrypted dial can have reached the seed.
    EXPECT_TRUE(wait_for_line(vellox, "set: complete", 30s, &out)) << out << error_output(vellox);
    EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
    expect_same_data(dl + "/set");

    stop_libtorrent_seed(seeder);
  }
}

TEST_F(Interop, APeerNamedOnTheCommandLineThatComesUpLateIsReachedWithinSeconds) {
  // Nothing listens on the named port at first: the early dials fail. A
  // reported peer would wait minutes between tries; a named one seconds.
  const uint16_t late_port = test::free_tcp_udp_port();
  ASSERT_NE(late_port, 0);
  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--directory",
                       root_ / "dl", "--exit-when-done", "--peer", "127.0.0.1:" + std::to_string(late_port),
                       root_ / "set.torrent"});
  ASSERT_TRUE(wait_for_line(vellox, "Listening on port ", kStartLimit)) << error_output(vellox);
  std::this_thread::sleep_for(15s);

  ChildProcess seeder({kPython, test::lt_peer_script(), "seed", root_ / "set.torrent", root_ / "seed",
                       "--listen-port", std::to_string(late_port), "--timeout", "150"});
  std::optional<std::string> port = wait_for_line(seeder, "PORT ", kStartLimit);
  ASSERT_EQ(port, std::to_string(late_port)) << error_output(seeder);
  ASSERT_TRUE(wait_for_line(seeder, "SEEDING", kStartLimit)) << error_output(seeder);
  const auto up = std::chrono::steady_clock::now();

  std::string out;
  EXPECT_TRUE(wait_for_line(vellox, "set: complete", 60s, &out)) << out << error_output(vellox);
  EXPECT_LT(std::chrono::steady_clock::now() - up, 45s);
  EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
  expect_same_data(root_ / "dl/set");

  stop_libtorrent_seed(seeder);
}

}  // namespace
}  // namespace vx
