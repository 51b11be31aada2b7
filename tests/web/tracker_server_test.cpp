// The tracker client against Debian's opentracker on loopback over UDP:
// announces list the other peers, scrapes count seeds and leechers, a
// "stopped" announce takes us out of the swarm, and a hash the tracker does
// not serve comes back as its failure text. Skipped without opentracker.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>

#include "engine/tick_fixture.h"
#include "app/app_test_support.h"
#include "support/opentracker.h"
#include "web/tracker_client.h"
#include "web/udp_tracker_client.h"
#include "web/tracker_test_support.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// Reads a compact peer list, where each peer takes 6 bytes: a 4-byte IPv4 address and then a
// big-endian port. For example, bytes 0x1B 0x59 at offsets 4 and 5 give 0x1B59 = 7001. The `i + 6
// <= size` bound means a short tail is never read.
bool lists_port(const std::string& compact, uint16_t port) {
  for (size_t i = 0; i + 6 <= compact.size(); i += 6)
    if ((uint8_t(compact[i + 4]) << 8 | uint8_t(compact[i + 5])) == port) return true;
  return false;
}

// Each test gets its own opentracker, serving only `hash_` from a temporary folder. A separate
// loopback socket drives the UDP client, so no state is kept between tests.
class OpentrackerUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::Opentracker::available()) GTEST_SKIP() << "opentracker is not installed";
    // The hash must be set before the tracker starts, because the tracker is told to serve just
    // this one. The second test changes `hash_` after SetUp to get a hash that the tracker does
    // not know.
    hash_.bytes.fill(0x5A);
    tracker_ = std::make_unique<test::Opentracker>(folder_.path(), std::vector<Sha1Digest>{hash_});
    ASSERT_TRUE(tracker_->ready());
    endpoint_ = {"127.0.0.1", tracker_->port()};
  }

  // The id letter fills all 20 bytes of the peer id, so each letter is a different peer. A `left`
  // of 0 makes the peer a seed, and any other value makes it a leecher.
  UdpTrackerResult announce(char id, uint16_t port, uint64_t left, uint8_t event) {
    AnnounceParams p;
    p.info_hash = hash_;
    p.peer_id.bytes.fill(uint8_t(id));
    p.port = port;
    p.left = left;
    p.event = event;
    p.numwant = 50;
    return run([&](UdpTrackerClient::Done d) { udp_.client->announce(endpoint_, p, std::move(d)); });
  }
  UdpTrackerResult scrape() {
    return run([&](UdpTrackerClient::Done d) { udp_.client->scrape(endpoint_, hash_, std::move(d)); });
  }
  // Starts the request with a callback that stores the result, then pumps the socket until the
  // result is there. On a time-out, the EXPECT records the failure and a default result is
  // returned, so the assertions that follow still run.
  UdpTrackerResult run(const std::function<void(UdpTrackerClient::Done)>& start) {
    std::optional<UdpTrackerResult> got;
    start([&](const UdpTrackerResult& r) { got = r; });
    EXPECT_TRUE(udp_.run_until([&] { return got.has_value(); }));
    return got.value_or(UdpTrackerResult{});
  }

  test::TempFolder folder_;
  Sha1Digest hash_;
  std::unique_ptr<test::Opentracker> tracker_;
  UdpEndpoint endpoint_;
  test::LoopbackUdp udp_;
};

TEST_F(OpentrackerUdp, AnnouncesListPeersScrapesCountThemAndStoppedRemovesUs) {
  // A still has 1000 bytes left, so it is the leecher, and B with nothing left is the seed. This
  // is the 1-and-1 split that the scrape below expects.
  UdpTrackerResult a = announce('A', 7001, 1000, kEventStarted);
  ASSERT_FALSE(a.error) << std::string(a.error->begin(), a.error->end());
  ASSERT_FALSE(a.failure);
  EXPECT_GT(a.interval, 0u);

  UdpTrackerResult b = announce('B', 7002, 0, kEventStarted);
  ASSERT_FALSE(b.error);
  EXPECT_TRUE(lists_port(b.peers, 7001));
  EXPECT_EQ(b.peers.size() % 6, 0u);

  UdpTrackerResult s = scrape();
  ASSERT_FALSE(s.error);
  EXPECT_EQ(s.seeders, 1u);
  EXPECT_EQ(s.leechers, 1u);

  // After A's stopped announce, the seed count stays at 1 but the leecher count drops to 0. B's
  // next announce no longer lists port 7001.
  UdpTrackerResult stop = announce('A', 7001, 1000, kEventStopped);
  EXPECT_FALSE(stop.error);
  s = scrape();
  EXPECT_EQ(s.seeders, 1u);
  EXPECT_EQ(s.leechers, 0u);
  b = announce('B', 7002, 0, kEventNone);
  EXPECT_FALSE(lists_port(b.peers, 7001));
}

TEST_F(OpentrackerUdp, AHashTheTrackerDoesNotServeEndsAtOnceWithAStatus) {
  // opentracker answers with a bare header, which is no announce reply.
  hash_.bytes.fill(0x11);
  const auto start = std::chrono::steady_clock::now();
  UdpTrackerResult r = announce('A', 7001, 1000, kEventStarted);
  EXPECT_EQ(r.error, u"Tracker sending invalid data.");
  // The reply ends the request straight away. Waiting out LoopbackUdp's first 1000 ms time-out
  // would fail this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(OpentrackerUdp, ATorrentsTierWorksAndLearnsThePeersOfTheSwarm) {
  // The seed on port 7005 joins first, so the tier's announce has exactly one other peer to learn.
  announce('S', 7005, 0, kEventStarted);  // a seed already there

  std::unique_ptr<Torrent> t = test::make_torrent(4);
  t->info_hash = hash_;
  const std::string url = tracker_->udp_url();
  t->tracker_urls = {{std::u16string(url.begin(), url.end())}};
  t->state |= kStateRunning;
  TrackerClient::Services s;
  s.udp = udp_.client.get();
  // The services return fixed values, so the torrent announces port 7006 with no tracker IP
  // override.
  s.port = [] { return uint16_t(7006); };
  s.tracker_ip = [] { return 0u; };
  s.scrape_interval = [] { return 1800; };
  Sha1Digest id;
  id.bytes.fill('V');
  TrackerClient client(std::move(s), id, 1);
  client.announce_due(*t);
  ASSERT_EQ(t->tracker_tiers.size(), 1u);
  TrackerTier& tier = *t->tracker_tiers[0];
  // `announce_due` starts both an announce and a scrape, so the wait lasts until neither is in
  // flight.
  ASSERT_TRUE(udp_.run_until([&] { return !tier.busy && tier.scrape_state != kScrapeInFlight; }));
  EXPECT_EQ(tier.status, u"working");
  EXPECT_EQ(t->tracker_mode & kTrackerStartedAcked, kTrackerStartedAcked);
  ASSERT_EQ(t->peer_entries.size(), 1u);  // the seed; our own listing is skipped
  EXPECT_EQ(t->peer_entries[0]->port, 7005);
  EXPECT_GE(tier.interval, 60);
  EXPECT_EQ(client.tracker_counts(*t).seeds, 1u);
  EXPECT_EQ(tracker_summary(*t), u"working with 1 peer");

  // Clearing the running flag makes the client send a stopped announce. That send is not done at
  // once, so `all_stopped_sent` is false until datagrams and ticks are pumped.
  t->state &= uint8_t(~kStateRunning);
  EXPECT_FALSE(client.all_stopped_sent(*t));
  ASSERT_TRUE(udp_.run_until([&] { return client.all_stopped_sent(*t); }));
  EXPECT_EQ(scrape().leechers, 0u);
}

}  // namespace
}  // namespace vx
