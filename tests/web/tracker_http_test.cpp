// HTTP trackers through the program's HTTP client: Debian's opentracker on
// loopback (announces list the other peers, seeds and leechers are counted,
// "stopped" takes a peer out) and the hostile tracker script (garbage, a
// truncated or huge peer list, odd intervals, a failure reason, a redirect
// loop): clear statuses, no crash, and the tier is asked again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "engine/peer_entry.h"
#include "engine/tick_fixture.h"
#include "support/opentracker.h"
#include "web/http_client.h"
#include "web/tracker_client.h"
#include "web/tracker_http.h"
#include "web/tracker_test_support.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// Widens byte by byte, which keeps ASCII URLs as they are.
std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// One member of a swarm: a torrent and the tracker client announcing it.
struct Member {
  // Builds a running torrent with one tier holding url, and a client whose peer id is id repeated,
  // announcing port. now is wired into the client only when given; the hostile-tracker cases use
  // it to step time.
  Member(TrackerHttp& fetch, const Sha1Digest& hash, const std::u16string& url, char id, uint16_t port, bool seed,
         const int64_t* now = nullptr) {
    torrent = test::make_torrent(4, 1, seed);
    torrent->info_hash = hash;
    torrent->tracker_urls = {{url}};
    torrent->state |= kStateRunning;
    // A torrent started complete sends "started", never "completed".
    if (seed) torrent->tracker_mode = kTrackerCompletedAcked;
    TrackerClient::Services s;
    s.http = &fetch;
    s.port = [port] { return port; };
    s.tracker_ip = [] { return 0u; };
    s.scrape_interval = [] { return 0; };
    if (now) s.now = [now] { return *now; };
    Sha1Digest peer_id;
    peer_id.bytes.fill(uint8_t(id));
    client = std::make_unique<TrackerClient>(std::move(s), peer_id, uint32_t(id));
  }
  TrackerTier& tier() { return *torrent->tracker_tiers.at(0); }
  // Checks ports only, as each member in a test announces its own port.
  bool knows_port(uint16_t port) const {
    for (const auto& e : torrent->peer_entries)
      if (e->port == port) return true;
    return false;
  }
  std::unique_ptr<Torrent> torrent;
  std::unique_ptr<TrackerClient> client;
};

class HttpTrackers : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(http_.start()); }
  void TearDown() override {
    // Outstanding fetches are cancelled before the HTTP client stops.
    fetch_.cancel_all();
    http_.stop();
  }
  // Polls done, delivering finished HTTP responses on this thread every 5 ms, so tracker callbacks
  // run here between checks. Returns false if limit passes first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      http_.deliver();
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // update_tracker with true makes an announce due regardless of the interval. busy must be set
  // right after announce_due, proving a request went out, and the wait ends once the reply has
  // been handled.
  bool announce(Member& m) {
    m.client->update_tracker(*m.torrent, true);
    m.client->announce_due(*m.torrent);
    return m.tier().busy && run_until([&] { return !m.tier().busy; });
  }

  HttpClient http_;
  HttpTrackerFetch fetch_{http_};
};

TEST_F(HttpTrackers, OpentrackerListsPeersCountsThemAndForgetsAStoppedOne) {
  if (!test::Opentracker::available()) GTEST_SKIP() << "opentracker is not installed";
  test::TempFolder folder;
  Sha1Digest hash;
  hash.bytes.fill(0x6B);
  test::Opentracker tracker(folder.path(), {hash});
  ASSERT_TRUE(tracker.ready());
  const std::u16string url = wide(tracker.http_url());

  Member leecher(fetch_, hash, url, 'L', 7001, false);
  ASSERT_TRUE(announce(leecher));
  EXPECT_EQ(leecher.tier().status, u"working");
  // A tracker-given interval shows the reply was parsed rather than defaults kept.
  EXPECT_NE(leecher.tier().interval, kDefaultAnnounceInterval);
  EXPECT_EQ(leecher.torrent->tracker_mode, kTrackerStartedAcked);

  // The seed announces second, so the tracker can list the leecher to it. The leecher then learns
  // the seed on its next announce, with one seed and one leecher counted.
  Member seed(fetch_, hash, url, 'S', 7002, true);
  ASSERT_TRUE(announce(seed));
  EXPECT_EQ(seed.tier().status, u"working");
  EXPECT_TRUE(seed.knows_port(7001));
  EXPECT_EQ(tracker_summary(*seed.torrent), u"working with 1 peer");

  ASSERT_TRUE(announce(leecher));
  EXPECT_TRUE(leecher.knows_port(7002));
  EXPECT_EQ(leecher.tier().seeds, 1);
  EXPECT_EQ(leecher.tier().leechers, 1);

  // A scrape gives the same counts.
  leecher.tier().seeds = leecher.tier().leechers = 0;
  // scrape puts the tier in kScrapeInFlight at once; the wait ends when it leaves that state.
  leecher.client->scrape(*leecher.torrent, leecher.torrent->tracker_tiers[0]);
  ASSERT_EQ(leecher.tier().scrape_state, kScrapeInFlight);
  ASSERT_TRUE(run_until([&] { return leecher.tier().scrape_state != kScrapeInFlight; }));
  EXPECT_EQ(leecher.tier().seeds, 1);
  EXPECT_EQ(leecher.tier().leechers, 1);

  // Clearing running makes the first all_stopped_sent call send "stopped". The wait ends when the
  // tracker has acknowledged it.
  leecher.torrent->state &= uint8_t(~kStateRunning);
  EXPECT_FALSE(leecher.client->all_stopped_sent(*leecher.torrent));
  ASSERT_TRUE(run_until([&] { return leecher.client->all_stopped_sent(*leecher.torrent); }));

  // The seed's peers are cleared, so the next reply alone decides what it knows, which no longer
  // includes the stopped leecher.
  seed.torrent->peer_entries.clear();
  ASSERT_TRUE(announce(seed));
  EXPECT_FALSE(seed.knows_port(7001));
  EXPECT_EQ(tracker_summary(*seed.torrent), u"working with 0 peers");
}

TEST_F(HttpTrackers, HostileRepliesGiveClearStatusesAndTheTierIsAskedAgain) {
  test::HostileTracker server;
  ASSERT_TRUE(server.ready());
  struct Case {
    std::string path;
    std::u16string status;
    int32_t interval;
  };
  const Case cases[] = {
      {"ok", u"working", 900},
      {"garbage", u"Tracker sending invalid data.", 8},
      {"truncated", u"Peers field is of invalid length", 900},
      {"huge", u"working", 900},
      {"negative", u"working", 60},
      {"zero", u"working", 60},
      {"failure", u"Failure: torrent not allowed", 180},
      {"loop", u"Too many redirects", 8},
  };
  for (const Case& c : cases) {
    int64_t now = 100000;
    Sha1Digest hash;
    // The path before /announce picks the hostile tracker's behaviour. A fresh member and clock
    // per case keep the cases apart.
    const std::u16string url = wide("http://127.0.0.1:" + std::to_string(server.port("HTTP")) + "/" + c.path + "/announce");
    Member m(fetch_, hash, url, 'M', 7003, false, &now);
    m.client->announce_due(*m.torrent);
    ASSERT_TRUE(run_until([&] { return !m.tier().busy; })) << c.path;
    EXPECT_EQ(m.tier().status, c.status) << c.path;
    EXPECT_EQ(m.tier().interval, c.interval) << c.path;
    EXPECT_LE(m.torrent->peer_entries.size(), kMaxPeersPerReply) << c.path;
    // Moving the clock by exactly the interval must make the next announce_due start a request
    // again, for every case including failures.
    now += m.tier().interval;
    m.client->announce_due(*m.torrent);
    EXPECT_TRUE(m.tier().busy) << c.path;
    ASSERT_TRUE(run_until([&] { return !m.tier().busy; })) << c.path;
  }
}

}  // namespace
}  // namespace vx
