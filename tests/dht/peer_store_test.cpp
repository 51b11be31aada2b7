/*
 * These tests drive a standalone DhtPeerStore directly, with no network or clock. Each test feeds
 * it announces through store_peer (info-hash id, IPv4 address, port, announce time) and then reads
 * the result back through tracked(), expire_peers or peers_for. The checks cover merging repeat
 * announces, expiry against a time cutoff, the cap on peers handed out in one answer, and the caps
 * on peers per hash and on hashes tracked.
 */
#include "dht/peer_store.h"

#include <gtest/gtest.h>

#include <set>

#include "base/random.h"
#include "dht_fixture.h"

namespace vx {
namespace {

using test::id_with_top;
using test::ip;

// A second announce from the same address and port under the same hash refreshes last_announced
// instead of adding an entry. The compact form is the four address bytes followed by the port in
// big-endian order, so port 5000 = 0x1388 gives the bytes 0x13, 0x88.
TEST(DhtPeerStore, TheSamePeerAnnouncingTwiceKeepsOneEntryWithTheLaterTime) {
  DhtPeerStore s;
  s.store_peer(id_with_top(1), ip(1, 2, 3, 4), 5000, 10);
  s.store_peer(id_with_top(1), ip(1, 2, 3, 4), 5000, 20);
  ASSERT_EQ(s.tracked().size(), 1u);
  ASSERT_EQ(s.tracked()[0].peers.size(), 1u);
  EXPECT_EQ(s.tracked()[0].peers[0].last_announced, 20);
  const std::array<uint8_t, 6> compact{1, 2, 3, 4, 0x13, 0x88};
  EXPECT_EQ(s.tracked()[0].peers[0].compact, compact);
}

TEST(DhtPeerStore, ExpiryKeepsPeersAnnouncedWithinTheLifetimeAndDropsEmptyHashes) {
  DhtPeerStore s;
  const int64_t pass = 100000;
  s.store_peer(id_with_top(1), ip(1, 0, 0, 1), 1, pass - 1799);
  s.store_peer(id_with_top(1), ip(1, 0, 0, 2), 1, pass - 1801);
  s.store_peer(id_with_top(2), ip(1, 0, 0, 3), 1, pass - 1801);
  // With the cutoff at pass - 1800, the peer announced at pass - 1799 is newer than the cutoff and
  // stays, while both peers at pass - 1801 go. Hash 2 then has no peers left and disappears from
  // tracked().
  s.expire_peers(pass - 1800);
  ASSERT_EQ(s.tracked().size(), 1u);
  ASSERT_EQ(s.tracked()[0].peers.size(), 1u);
  EXPECT_EQ(s.tracked()[0].peers[0].compact[3], 1);
  EXPECT_EQ(s.dump_tracked().size(), 2u);
}

// peers_for draws from the store using the supplied random function. Up to 300 stored peers come
// back complete and in storage order; above 300, exactly 300 distinct peers come back and their
// order is not checked.
TEST(DhtPeerStore, AnswersCarryAtMostThreeHundredPeers) {
  Mt19937 rng(3);
  auto random = [&] { return rng.next(); };
  struct Case {
    int stored;
    size_t answered;
    bool in_order;
  };
  for (const Case c : {Case{300, 300, true}, Case{301, 300, false}, Case{500, 300, false}}) {
    DhtPeerStore s;
    // The address carries i in its last two bytes, so all 500 peers are distinct; byte 3 is the
    // low byte of i, which the in-order check compares.
    for (int i = 0; i < c.stored; ++i) s.store_peer(id_with_top(9), ip(2, 0, uint8_t(i >> 8), uint8_t(i)), 80, 1);
    const auto got = s.peers_for(id_with_top(9), kDhtPeersPerAnswer, random);
    ASSERT_EQ(got.size(), c.answered) << c.stored;
    std::set<std::array<uint8_t, 6>> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), c.answered);
    if (c.in_order)
      for (int i = 0; i < c.stored; ++i) EXPECT_EQ(got[size_t(i)][3], uint8_t(i));
  }
  DhtPeerStore empty;
  EXPECT_TRUE(empty.peers_for(id_with_top(9), 300, random).empty());
}

TEST(DhtPeerStore, FloodsOfAnnouncesStayWithinTheCaps) {
  DhtPeerStore s;
  // Each announce is a new address with a strictly increasing time i, so the oldest entries are
  // the ones that must be evicted once the per-hash cap is reached.
  for (uint32_t i = 0; i < kDhtMaxPeersPerHash + 500; ++i) s.store_peer(id_with_top(1), ip(3, 0, 0, 0) + i, 1, i);
  ASSERT_EQ(s.tracked()[0].peers.size(), kDhtMaxPeersPerHash);
  // The newest announce is listed; the stalest made room.
  bool newest = false;
  for (const auto& p : s.tracked()[0].peers) newest |= p.last_announced == int64_t(kDhtMaxPeersPerHash + 499);
  EXPECT_TRUE(newest);
  // Every announce names a fresh hash, so only the cap on tracked hashes limits the count.
  for (uint32_t i = 0; i < kDhtMaxTrackedHashes + 100; ++i) s.store_peer(id_with_top(1000 + i), ip(4, 0, 0, 1), 1, 1);
  EXPECT_EQ(s.tracked().size(), kDhtMaxTrackedHashes);
}

}  // namespace
}  // namespace vx
