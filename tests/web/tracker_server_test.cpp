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

namespace vx {
namespace {

using namespace std::chrono_literals;

// A plain UDP socket on 127.0.0.1 feeding one client, with its clock.
class LoopbackUdp {
 public:
  LoopbackUdp() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    UdpTrackerClient::Services s;
    s.send = [this](uint32_t address, uint16_t port, std::span<const uint8_t> d) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(address);
      to.sin_port = htons(port);
      return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
    };
    UdpTrackerTiming timing;
    timing.first_timeout_ms = 1000;
    timing.tries = 2;
    client = std::make_unique<UdpTrackerClient>(std::move(s), timing);
  }
  ~LoopbackUdp() { close(fd_); }

  // Delivers datagrams and ticks until `done` or the limit; false on time-out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        uint8_t buffer[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0)
          client->on_datagram({buffer, size_t(n)}, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
      }
      client->tick();
    }
    return true;
  }

  std::unique_ptr<UdpTrackerClient> client;

 private:
  int fd_ = -1;
};

bool lists_port(const std::string& compact, uint16_t port) {
  for (size_t i = 0; i + 6 <= compact.size(); i += 6)
    if ((uint8_t(compact[i + 4]) << 8 | uint8_t(compact[i + 5])) == port) return true;
  return false;
}

class OpentrackerUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::Opentracker::available()) GTEST_SKIP() << "opentracker is not installed";
    hash_.bytes.fill(0x5A);
    tracker_ = std::make_unique<test::Opentracker>(folder_.path(), std::vector<Sha1Digest>{hash_});
    ASSERT_TRUE(tracker_->ready());
    endpoint_ = {"127.0.0.1", tracker_->port()};
  }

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
  LoopbackUdp udp_;
};

TEST_F(OpentrackerUdp, AnnouncesListPeersScrapesCountThemAndStoppedRemovesUs) {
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(OpentrackerUdp, ATorrentsTierWorksAndLearnsThePeersOfTheSwarm) {
  announce('S', 7005, 0, kEventStarted);  // a seed already there

  std::unique_ptr<Torrent> t = test::make_torrent(4);
  t->info_hash = hash_;
  const std::string url = tracker_->udp_url();
  t->tracker_urls = {{std::u16string(url.begin(), url.end())}};
  t->state |= kStateRunning;
  TrackerClient::Services s;
  s.udp = udp_.client.get();
  s.port = [] { return uint16_t(7006); };
  s.tracker_ip = [] { return 0u; };
  s.scrape_interval = [] { return 1800; };
  Sha1Digest id;
  id.bytes.fill('V');
  TrackerClient client(std::move(s), id, 1);
  client.announce_due(*t);
  ASSERT_EQ(t->tracker_tiers.size(), 1u);
  TrackerTier& tier = *t->tracker_tiers[0];
  ASSERT_TRUE(udp_.run_until([&] { return !tier.busy && tier.scrape_state != kScrapeInFlight; }));
  EXPECT_EQ(tier.status, u"working");
  EXPECT_EQ(t->tracker_mode & kTrackerStartedAcked, kTrackerStartedAcked);
  ASSERT_EQ(t->peer_entries.size(), 1u);  // the seed; our own listing is skipped
  EXPECT_EQ(t->peer_entries[0]->port, 7005);
  EXPECT_GE(tier.interval, 60);
  EXPECT_EQ(client.tracker_counts(*t).seeds, 1u);
  EXPECT_EQ(tracker_summary(*t), u"working with 1 peer");

  t->state &= uint8_t(~kStateRunning);
  EXPECT_FALSE(client.all_stopped_sent(*t));
  ASSERT_TRUE(udp_.run_until([&] { return client.all_stopped_sent(*t); }));
  EXPECT_EQ(scrape().leechers, 0u);
}

}  // namespace
}  // namespace vx
