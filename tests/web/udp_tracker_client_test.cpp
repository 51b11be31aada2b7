// The UDP tracker protocol with a fake socket and clock: the connect
// exchange, announce and scrape packets, connection ids and their lifetime,
// retransmission and its bound, error packets, and replies that must be
// ignored (wrong transaction id, wrong sender).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/endian.h"
#include "web/tracker_tier.h"
#include "web/udp_tracker_client.h"
#include "web/udp_tracker_packets.h"

namespace vx {
namespace {

constexpr uint32_t kTracker = 0x7F000005;
constexpr uint16_t kPort = 6969;

// The request header is big-endian: the connection id in bytes 0–7, the action in 8–11 and the
// transaction id in 12–15.
struct Sent {
  uint32_t address;
  uint16_t port;
  std::vector<uint8_t> data;
  uint32_t action() const { return read_be32(&data[8]); }
  uint32_t transaction() const { return read_be32(&data[12]); }
  uint64_t connection() const { return read_be64(&data[0]); }
};

class UdpTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override { make(UdpTrackerTiming{}); }
  void make(UdpTrackerTiming timing) {
    UdpTrackerClient::Services s;
    // Records every datagram and reports success (0), so the tests see exactly what would be on
    // the wire.
    s.send = [this](uint32_t a, uint16_t p, std::span<const uint8_t> d) {
      sent.push_back({a, p, {d.begin(), d.end()}});
      return 0;
    };
    s.now_ms = [this] { return now; };
    // Gives 500, 501 and so on, so ids are predictable. The tests still read each transaction id
    // back from `sent`.
    s.random = [this] { return next_random++; };
    // The lookup is left pending until the test calls `pending_lookup` itself. This lets a test
    // check that nothing is sent before the answer.
    s.resolve = [this](const std::string& host, std::function<void(std::optional<uint32_t>)> done) {
      lookups.push_back(host);
      pending_lookup = std::move(done);
    };
    client = std::make_unique<UdpTrackerClient>(std::move(s), timing);
  }
  UdpTrackerClient::Done keep() {
    return [this](const UdpTrackerResult& r) { results.push_back(r); };
  }
  void reply(std::vector<uint8_t> d, uint32_t from = kTracker, uint16_t port = kPort) {
    client->on_datagram(d, from, port);
  }
  // A connect reply is 16 bytes: the action, the echoed transaction id and the 64-bit connection
  // id that later requests must carry.
  static std::vector<uint8_t> connect_reply(uint32_t txn, uint64_t id) {
    std::vector<uint8_t> d(16);
    write_be32(&d[0], udp_action::connect);
    write_be32(&d[4], txn);
    write_be64(&d[8], id);
    return d;
  }
  // The announce reply header is 20 bytes: action, transaction, interval, then leechers (3) and
  // seeders (4). The compact peers follow it.
  static std::vector<uint8_t> announce_reply(uint32_t txn, uint32_t interval, std::string peers) {
    std::vector<uint8_t> d(20);
    write_be32(&d[0], udp_action::announce);
    write_be32(&d[4], txn);
    write_be32(&d[8], interval);
    write_be32(&d[12], 3);
    write_be32(&d[16], 4);
    d.insert(d.end(), peers.begin(), peers.end());
    return d;
  }
  AnnounceParams params(uint8_t event = kEventStarted) {
    AnnounceParams p;
    p.info_hash.bytes.fill(0x11);
    p.peer_id.bytes.fill(0x22);
    p.port = 6881;
    p.left = 1234;
    p.event = event;
    p.key = 77;
    return p;
  }
  // The clock moves first and the client is ticked after, so any time-out now past its deadline
  // fires on this tick.
  void time_passes(int64_t ms) {
    now += ms;
    client->tick();
  }

  int64_t now = 1000000;
  uint32_t next_random = 500;
  std::vector<Sent> sent;
  std::vector<UdpTrackerResult> results;
  std::vector<std::string> lookups;
  std::function<void(std::optional<uint32_t>)> pending_lookup;
  std::unique_ptr<UdpTrackerClient> client;
  UdpEndpoint tracker{"127.0.0.5", kPort};
};

TEST_F(UdpTrackerTest, ConnectThenAnnounceBringsPeers) {
  client->announce(tracker, params(), keep());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data.size(), 16u);
  EXPECT_EQ(sent[0].connection(), kUdpTrackerProtocolId);
  EXPECT_EQ(sent[0].action(), udp_action::connect);
  EXPECT_EQ(sent[0].address, kTracker);
  EXPECT_EQ(sent[0].port, kPort);

  reply(connect_reply(sent[0].transaction(), 0xABCDEF));
  ASSERT_EQ(sent.size(), 2u);
  const Sent& a = sent[1];
  // Layout of the 98-byte announce: info hash at 16, peer id at 36, left at 64, event at 80, key
  // at 88 and port at 96.
  ASSERT_EQ(a.data.size(), 98u);
  EXPECT_EQ(a.connection(), 0xABCDEFu);
  EXPECT_EQ(a.action(), udp_action::announce);
  EXPECT_EQ(a.data[16], 0x11);
  EXPECT_EQ(a.data[36], 0x22);
  EXPECT_EQ(read_be64(&a.data[64]), 1234u);  // left
  EXPECT_EQ(read_be32(&a.data[80]), 2u);     // started
  EXPECT_EQ(read_be32(&a.data[88]), 77u);    // key
  EXPECT_EQ(read_be16(&a.data[96]), 6881);

  reply(announce_reply(a.transaction(), 1800, std::string{10, 0, 0, 1, 0x1A, char(0xE1)}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(results[0].interval, 1800u);
  EXPECT_EQ(results[0].leechers, 3u);
  EXPECT_EQ(results[0].seeders, 4u);
  EXPECT_EQ(results[0].peers.size(), 6u);
  EXPECT_EQ(client->pending(), 0u);
}

TEST_F(UdpTrackerTest, WrongTransactionOrSenderIsIgnoredAndUnansweredPacketsBackOffThenFail) {
  client->announce(tracker, params(), keep());
  const uint32_t txn = sent[0].transaction();
  // Four replies are ignored: a wrong transaction id, a wrong sender address, a wrong sender port,
  // and a 3-byte packet too short for any header. None of them triggers a send.
  reply(connect_reply(txn + 1, 9));
  reply(connect_reply(txn, 9), kTracker + 1);
  reply(connect_reply(txn, 9), kTracker, kPort + 1);
  reply({1, 2, 3});
  EXPECT_EQ(client->replies_ignored(), 4u);
  EXPECT_EQ(sent.size(), 1u);
  // Resent after 15, 30 and 60 more seconds; given up 120 seconds later.
  std::vector<int64_t> send_times;
  const int64_t start = now;
  for (int s = 0; s < 300 && results.empty(); ++s) {
    const size_t before = sent.size();
    time_passes(1000);
    if (sent.size() != before) send_times.push_back((now - start) / 1000);
  }
  // The wait doubles from 15 s. Resends come at 15, 15+30=45 and 45+60=105 s, and the client gives
  // up 120 s after the last one, at 225 s.
  EXPECT_EQ(send_times, (std::vector<int64_t>{15, 45, 105}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, u"UDP tracker did not answer");
  EXPECT_EQ((now - start) / 1000, 225);
}

TEST_F(UdpTrackerTest, ASilentTrackerAfterTheConnectExchangeIsStillGivenUp) {
  client->announce(tracker, params(), keep());
  reply(connect_reply(sent[0].transaction(), 8));
  ASSERT_EQ(sent.size(), 2u);
  // 600 one-second ticks are more than the whole back-off and give-up schedule needs.
  for (int s = 0; s < 600 && results.empty(); ++s) time_passes(1000);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, u"UDP tracker did not answer");
  // The connect, then four sends (a fresh connect id is asked for on the way).
  EXPECT_EQ(sent.size(), 5u);
}

TEST_F(UdpTrackerTest, AReplyTooShortForItsActionEndsTheRequest) {
  client->announce(tracker, params(), keep());
  reply(connect_reply(sent[0].transaction(), 8));
  // The header has the right action and transaction id, so it matches the request. At 8 bytes it
  // is shorter than the 20-byte announce reply, so the request ends with an error and the packet
  // is not ignored.
  std::vector<uint8_t> bare(8);
  write_be32(&bare[0], udp_action::announce);
  write_be32(&bare[4], sent[1].transaction());
  reply(bare);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, u"Tracker sending invalid data.");
}

TEST_F(UdpTrackerTest, AStoppedAnnounceIsSentOnceAndGivenUpSoon) {
  // A stopped announce is never retransmitted. It fails within 60 s after a single connect packet.
  client->announce(tracker, params(kEventStopped), keep());
  for (int s = 0; s < 60 && results.empty(); ++s) time_passes(1000);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].error);
  EXPECT_EQ(sent.size(), 1u);
}

// An error action carries text after its 8-byte header. That text becomes `failure`, not a
// transport `error`.
TEST_F(UdpTrackerTest, ErrorPacketsBecomeTheFailureText) {
  client->announce(tracker, params(), keep());
  std::vector<uint8_t> e(8);
  write_be32(&e[0], udp_action::error);
  write_be32(&e[4], sent[0].transaction());
  const std::string text = "torrent not registered";
  e.insert(e.end(), text.begin(), text.end());
  reply(e);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].error);
  EXPECT_EQ(results[0].failure, u"torrent not registered");
}

// The connect reply arrives at the fake time 1000000. The scrape 59 s later still uses id 42, but
// an announce at 61 s has to connect again.
TEST_F(UdpTrackerTest, ConnectionIdsAreKeptForAMinute) {
  client->announce(tracker, params(), keep());
  reply(connect_reply(sent[0].transaction(), 42));
  reply(announce_reply(sent[1].transaction(), 60, ""));
  time_passes(59000);
  Sha1Digest h;
  client->scrape(tracker, h, keep());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].action(), udp_action::scrape);
  EXPECT_EQ(sent[2].connection(), 42u);
  // A scrape reply lists seeders, then completed, then leechers, after the 8-byte header.
  std::vector<uint8_t> s(20);
  write_be32(&s[0], udp_action::scrape);
  write_be32(&s[4], sent[2].transaction());
  write_be32(&s[8], 5);
  write_be32(&s[12], 6);
  write_be32(&s[16], 7);
  reply(s);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].seeders, 5u);
  EXPECT_EQ(results[1].completed, 6u);
  EXPECT_EQ(results[1].leechers, 7u);
  time_passes(2000);
  client->announce(tracker, params(kEventNone), keep());
  EXPECT_EQ(sent.back().action(), udp_action::connect);
}

TEST_F(UdpTrackerTest, APeerListOfABadLengthIsAnError) {
  client->announce(tracker, params(), keep());
  reply(connect_reply(sent[0].transaction(), 1));
  // 8 bytes is not a multiple of the 6-byte peer entry.
  reply(announce_reply(sent[1].transaction(), 60, "12345678"));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, u"Peers field is of invalid length");
}

TEST_F(UdpTrackerTest, HostNamesAreLookedUpAndUnknownOnesFail) {
  client->announce({"tracker.example", kPort}, params(), keep());
  ASSERT_EQ(lookups, std::vector<std::string>{"tracker.example"});
  EXPECT_TRUE(sent.empty());
  // The connect is only sent once the lookup answers, and it goes to the resolved address.
  pending_lookup(kTracker);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].address, kTracker);

  client->announce({"nowhere.example", kPort}, params(), keep());
  // An empty lookup result ends the request with an error and sends nothing.
  pending_lookup(std::nullopt);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].error);
}

TEST_F(UdpTrackerTest, CancelledRequestsNeverCallBack) {
  client->announce(tracker, params(), keep());
  client->cancel_all();
  reply(connect_reply(sent[0].transaction(), 1));
  // A million milliseconds would otherwise run out every retry. After `cancel_all`, neither the
  // late reply nor the time-out reaches the callback.
  time_passes(1000000);
  EXPECT_TRUE(results.empty());
}

}  // namespace
}  // namespace vx
