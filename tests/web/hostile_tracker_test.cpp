// A tracker that misbehaves on purpose (tests/web/hostile_tracker.py) on
// loopback: a UDP tracker that never answers, one that answers with the
// wrong transaction id and one that sends garbage. Each gives a clear
// status, nothing crashes, and the tier is asked again after its back-off.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/tick_fixture.h"
#include "web/tracker_client.h"
#include "web/tracker_test_support.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

class HostileTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    torrent_ = test::make_torrent(4);
    torrent_->state |= kStateRunning;
    TrackerClient::Services s;
    s.udp = udp_.client.get();
    s.now = [this] { return now_; };
    s.port = [] { return uint16_t(7010); };
    s.tracker_ip = [] { return 0u; };
    s.scrape_interval = [] { return 0; };
    Sha1Digest id;
    id.bytes.fill('V');
    client_ = std::make_unique<TrackerClient>(std::move(s), id, 1);
  }

  std::u16string url(const std::string& name) {
    const std::string u = "udp://127.0.0.1:" + std::to_string(server_.port(name)) + "/announce";
    return std::u16string(u.begin(), u.end());
  }

  test::HostileTracker server_;
  test::LoopbackUdp udp_{200, 2};
  int64_t now_ = 50000;
  std::unique_ptr<Torrent> torrent_;
  std::unique_ptr<TrackerClient> client_;
};

TEST_F(HostileTrackerTest, BrokenUdpTrackersGiveStatusTextsAndAreAskedAgain) {
  struct Case {
    std::string server;
    std::u16string status;
  };
  const Case cases[] = {
      {"UDP-SILENT", u"UDP tracker did not answer"},
      {"UDP-WRONG", u"UDP tracker did not answer"},
      {"UDP-GARBAGE", u"Tracker sending invalid data."},
  };
  for (const Case& c : cases) {
    torrent_->tracker_urls = {{url(c.server)}};
    torrent_->tracker_tiers.clear();
    const uint64_t ignored_before = udp_.client->replies_ignored();
    client_->announce_due(*torrent_);
    ASSERT_EQ(torrent_->tracker_tiers.size(), 1u);
    TrackerTier& tier = *torrent_->tracker_tiers[0];
    ASSERT_TRUE(tier.busy);
    ASSERT_TRUE(udp_.run_until([&] { return !tier.busy; }, 5s)) << c.server;
    EXPECT_EQ(tier.status, c.status) << c.server;
    EXPECT_EQ(tier.interval, 8) << c.server;
    EXPECT_TRUE(torrent_->peer_entries.empty());
    if (c.server == "UDP-WRONG") {
      EXPECT_GT(udp_.client->replies_ignored(), ignored_before);
    }
    // The torrent goes on: the tier is asked again after its back-off.
    now_ += 8;
    client_->announce_due(*torrent_);
    EXPECT_TRUE(tier.busy) << c.server;
    ASSERT_TRUE(udp_.run_until([&] { return !tier.busy; }, 5s));
  }
}

}  // namespace
}  // namespace vx
