// Magnet links against libtorrent (Debian's python3-libtorrent, driven by
// tests/app/lt_peer.py) on loopback: a libtorrent downloader given only a
// magnet link fetches the metadata and then the data from a Vellox seed,
// and the headless client given only a magnet link finds a libtorrent seed
// through the link's x.pe peer or through opentracker, fetches the metadata
// from it and downloads everything. Skipped when libtorrent is missing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "engine/magnet_uri.h"
#include "engine/metainfo.h"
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

constexpr auto kStartLimit = 30s;
constexpr auto kTransferLimit = 120s;

const std::vector<std::string> kFiles = {"a.bin", "sub/b.bin", "sub/deeper/c.bin", "d.bin"};

// A multi-file torrent "set" whose info dictionary spans several metadata
// pieces (16 KiB each): about 900 data pieces make its piece list long.
class MagnetInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!libtorrent_available()) GTEST_SKIP() << "python3-libtorrent is not installed";
    const std::vector<uint64_t> sizes = {20000000, 7333333, 1000, 2500001};
    for (size_t i = 0; i < kFiles.size(); ++i)
      test::write_data_file(root_ / ("seed/set/" + kFiles[i]), sizes[i], uint32_t(30 + i));
    ChildProcess make({kPython, test::lt_peer_script(), "make", root_ / "seed/set", root_ / "set.torrent",
                       "--piece-size", "32768"});
    ASSERT_EQ(make.wait(kStartLimit), 0) << error_output(make);
    std::optional<Metainfo> m = load_metainfo_file(u16(root_ / "set.torrent"));
    ASSERT_TRUE(m);
    ASSERT_GT(m->info_bytes.size(), 16384u);
    magnet_ = make_magnet_link(m->info_hash, u"set", {});
  }

  static std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

  void expect_same_data(const std::string& folder) {
    for (const std::string& f : kFiles)
      EXPECT_TRUE(test::same_file_contents(folder + "/" + f, root_ / ("seed/set/" + f))) << f;
  }

  // A libtorrent seed of "set", announcing to `tracker` when given; its port.
  std::optional<std::string> start_seed(std::unique_ptr<ChildProcess>& seeder, const std::string& tracker = {}) {
    std::vector<std::string> args = {kPython, test::lt_peer_script(), "seed", root_ / "set.torrent", root_ / "seed",
                                     "--timeout", "150"};
    if (!tracker.empty()) args.insert(args.end(), {"--tracker", tracker});
    seeder = std::make_unique<ChildProcess>(args);
    std::optional<std::string> port = wait_for_line(*seeder, "PORT ", kStartLimit);
    if (!port || !wait_for_line(*seeder, "SEEDING", kStartLimit)) return std::nullopt;
    return port;
  }

  // The headless client given only `link`: it fetches the metadata, then
  // completes, exits 0, keeps a .torrent copy and has the same bytes.
  void download_magnet(const std::string& link) {
    ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--directory",
                         root_ / "dl", "--exit-when-done", link});
    std::string out;
    EXPECT_TRUE(wait_for_line(vellox, "set: complete", kTransferLimit, &out)) << out << error_output(vellox);
    EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
    expect_same_data(root_ / "dl/set");
    EXPECT_TRUE(fs::exists(root_ / "cfg/set.torrent"));
    std::optional<Metainfo> kept = load_metainfo_file(u16(root_ / "cfg/set.torrent"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(make_magnet_link(kept->info_hash, u"set", {}), magnet_);
  }

  TempFolder root_;
  std::string magnet_;
};

TEST_F(MagnetInterop, VelloxGivenAMagnetWithOnlyItsSeedAsPeerDownloadsEverything) {
  std::unique_ptr<ChildProcess> seeder;
  std::optional<std::string> port = start_seed(seeder);
  ASSERT_TRUE(port) << error_output(*seeder);
  download_magnet(magnet_ + "&x.pe=127.0.0.1:" + *port);
  seeder->signal(SIGTERM);
  EXPECT_EQ(seeder->wait(kStartLimit), 0);
}

TEST_F(MagnetInterop, VelloxGivenAMagnetWithOnlyATrackerFindsTheSeedThereAndDownloadsEverything) {
  if (!test::Opentracker::available()) GTEST_SKIP() << "opentracker is not installed";
  std::optional<Metainfo> m = load_metainfo_file(u16(root_ / "set.torrent"));
  ASSERT_TRUE(m);
  fs::create_directories(root_ / "tracker");
  test::Opentracker tracker(root_ / "tracker", {m->info_hash});
  ASSERT_TRUE(tracker.ready());
  std::unique_ptr<ChildProcess> seeder;
  ASSERT_TRUE(start_seed(seeder, tracker.http_url())) << error_output(*seeder);
  download_magnet(magnet_ + "&tr=" + tracker.http_url());
  seeder->signal(SIGTERM);
  EXPECT_EQ(seeder->wait(kStartLimit), 0);
}

TEST_F(MagnetInterop, LibtorrentGivenOnlyAMagnetGetsTheMetadataAndTheDataFromAVelloxSeed) {
  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--directory",
                       root_ / "seed/set", root_ / "set.torrent"});
  std::optional<std::string> port = wait_for_line(vellox, "Listening on port ", kStartLimit);
  ASSERT_TRUE(port) << error_output(vellox);
  ASSERT_TRUE(wait_for_line(vellox, "set: complete", kStartLimit)) << error_output(vellox);

  ChildProcess leecher({kPython, test::lt_peer_script(), "download", magnet_, root_ / "dl", "--connect", *port,
                        "--timeout", "120"});
  std::string lt_out;
  EXPECT_TRUE(wait_for_line(leecher, "VERIFIED", kTransferLimit, &lt_out)) << lt_out << error_output(leecher);
  EXPECT_EQ(leecher.wait(kStartLimit), 0) << lt_out;
  expect_same_data(root_ / "dl/set");

  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
}

}  // namespace
}  // namespace vx
