// Several nodes on an in-memory network: login, lookups and announces end
// to end, with the clock under the test's control.
#include <gtest/gtest.h>

#include <algorithm>

#include "dht_fixture.h"

namespace vx {
namespace {

using test::FakeNetwork;
using test::FakeTime;
using test::ip;

constexpr int kNodes = 24;

class DhtSwarm : public ::testing::Test {
 protected:
  DhtSwarm() : net(time) {
    for (int i = 0; i < kNodes; ++i) {
      FakeNetwork::Member& m = net.add();
      if (i > 0) m.node->set_bootstrap({{"10.0.0.1", 6881}});
    }
  }
  // Runs seconds until every node but the first is logged in (bounded).
  bool everyone_logged_in(int limit) {
    for (int s = 0; s < limit; ++s) {
      net.second();
      bool all = true;
      for (int i = 1; i < kNodes; ++i) all &= net.members[size_t(i)]->node->logged_in();
      if (all) return true;
    }
    return false;
  }
  // Retries the announce each second until a slot takes it, then lets the
  // lookup run out.
  bool announce(DhtNode& node, const Sha1Digest& hash) {
    for (int s = 0; s < 400; ++s) {
      if (node.announce(hash)) {
        for (int k = 0; k < 40 && node.running_lookups() > 0; ++k) net.second();
        return true;
      }
      net.second();
    }
    return false;
  }
  size_t stored_copies(const Sha1Digest& hash) {
    size_t n = 0;
    for (auto& m : net.members)
      for (const DhtTrackedHash& t : m->node->peer_store().tracked())
        if (t.info_hash == dht_id_from_digest(hash)) n += t.peers.size();
    return n;
  }

  FakeTime time;
  FakeNetwork net;
};

TEST_F(DhtSwarm, NodesLogInThroughOneBootstrapContactAndFillTheirTables) {
  ASSERT_TRUE(everyone_logged_in(30));
  for (int i = 1; i < kNodes; ++i) {
    EXPECT_GE(net.members[size_t(i)]->node->table().contact_count(), 8u) << i;
    EXPECT_EQ(net.members[size_t(i)]->node->status_text().rfind("DHT: ", 0), 0u);
  }
  // The first node had nobody to ask but learned everyone from their queries.
  EXPECT_GE(net.members[0]->node->table().contact_count(), 16u);
}

TEST_F(DhtSwarm, AnnouncedPeerIsFoundByAnotherNodesLookup) {
  ASSERT_TRUE(everyone_logged_in(30));
  Sha1Digest hash;
  for (size_t i = 0; i < 20; ++i) hash.bytes[i] = uint8_t(0xA5 ^ i);
  FakeNetwork::Member& seed = *net.members[5];
  FakeNetwork::Member& leech = *net.members[17];
  ASSERT_TRUE(announce(*seed.node, hash));
  EXPECT_EQ(std::count(seed.lookups_ended.begin(), seed.lookups_ended.end(), hash), 1);
  // Every node answers: exactly three acknowledged announces.
  EXPECT_EQ(stored_copies(hash), 3u);
  ASSERT_TRUE(announce(*leech.node, hash));
  ASSERT_FALSE(leech.peers_found.empty());
  const std::vector<uint8_t> expected = {10, 0, 0, 6, 0x1a, 0xe1};
  bool found = false;
  for (const auto& batch : leech.peers_found)
    for (size_t i = 0; i + 6 <= batch.size(); i += 6) found |= std::equal(expected.begin(), expected.end(), batch.begin() + i);
  EXPECT_TRUE(found);
  EXPECT_EQ(std::count(leech.lookups_ended.begin(), leech.lookups_ended.end(), hash), 1);
}

TEST_F(DhtSwarm, LookupsFinishWhenTheNodesTheyAskStopAnswering) {
  ASSERT_TRUE(everyone_logged_in(30));
  for (int i = 1; i < kNodes; ++i)
    if (i != 3) net.dropped[ip(10, 0, 0, uint8_t(i + 1))] = true;
  net.dropped[ip(10, 0, 0, 1)] = true;
  Sha1Digest hash;
  hash.bytes.fill(0x42);
  DhtNode& node = *net.members[3]->node;
  ASSERT_TRUE(announce(node, hash));
  EXPECT_EQ(node.running_lookups(), 0u);
  EXPECT_EQ(std::count(net.members[3]->lookups_ended.begin(), net.members[3]->lookups_ended.end(), hash), 1);
  EXPECT_TRUE(net.members[3]->peers_found.empty());
  EXPECT_EQ(node.outstanding_requests(), 0u);
}

TEST_F(DhtSwarm, ARestartedNodeRejoinsFromItsSavedTableAlone) {
  ASSERT_TRUE(everyone_logged_in(30));
  const std::string saved = net.members[9]->node->save_state();
  // The same node comes back with its saved state and no bootstrap contact.
  net.members[9]->node = std::make_unique<DhtNode>(*net.members[9], test::fake_services(time));
  DhtNode& node = *net.members[9]->node;
  ASSERT_TRUE(node.load_state(saved));
  node.set_port(6881, 1 << 20);
  for (int s = 0; s < 10 && !node.logged_in(); ++s) net.second();
  EXPECT_TRUE(node.logged_in());
  EXPECT_GE(node.table().contact_count(), 8u);
}

}  // namespace
}  // namespace vx
