/*
 * Tests DhtNode by feeding it bencoded datagrams through receive and reading what it sends from a
 * RecordingTransport, with a fake clock moved by ticks. query builds each query as text, and
 * answer finds a reply again by its transaction id. invalid derives the rejected-message count
 * from the node's stats. The tests cover the answer to each query type, token expiry across secret
 * rotations, the global and per-address answer limits, bootstrap name resolution, table growth,
 * reply matching, login state, saved state, contact text parsing and the debug dump.
 */
#include "dht/dht_node.h"

#include <gtest/gtest.h>

#include "dht_fixture.h"

namespace vx {
namespace {

using test::FakeTime;
using test::ip;
using test::parse;
using test::RecordingTransport;

// Bencoded string form: counted("aa") gives "2:aa".
std::string counted(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

// Keys come in sorted order (a, q, t, y), as bencoded dictionaries require. args is spliced into
// the a dictionary after id, so it must already be bencoded and its keys must sort after "id".
std::string query(std::string_view t, std::string_view q, std::string_view id, std::string_view args = "") {
  return "d1:ad2:id" + counted(id) + std::string(args) + "e1:q" + counted(q) + "1:t" + counted(t) + "1:y1:qe";
}

const std::string kPeerId(20, 'P');

class DhtNodeTest : public ::testing::Test {
 protected:
  // Every node here listens on 6881 with 4096 as the second set_port argument; the budget test
  // shows the answer credit capped at four times that figure.
  DhtNodeTest() : node(transport, test::fake_services(time)) { node.set_port(6881, 4096); }

  void receive(const std::string& bytes, uint32_t address = ip(10, 9, 9, 9), uint16_t port = 4000) {
    node.receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), address, port);
  }
  // Each step advances the fake clock by one before calling tick, so n ticks cover n seconds of
  // node time.
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      ++time.now;
      node.tick();
    }
  }
  std::string own() const { return dht_id_bytes(node.own_id()); }
  // The answer sent for transaction `t`, parsed; none when there is none.
  std::optional<BencValue> answer(const std::string& t) const {
    // Returns the first sent datagram that is a reply ('y' is "r") with transaction id t.
    for (const test::Datagram& d : transport.sent) {
      BencValue v = parse(d.bytes);
      const std::string* y = v.get_string("y");
      const std::string* tid = v.get_string("t");
      if (y && *y == "r" && tid && *tid == t) return v;
    }
    return std::nullopt;
  }
  uint64_t invalid() const {
    const DhtStats& s = node.stats();
    // Received messages that counted as neither query nor reply, which is how the stats expose
    // rejected datagrams.
    return s.received.messages - s.queries_received.messages - s.replies_received.messages;
  }

  FakeTime time;
  RecordingTransport transport;
  DhtNode node;
};

TEST_F(DhtNodeTest, PingIsAnsweredWithTheOwnIdToTheSender) {
  receive(query("aa", "ping", kPeerId), ip(10, 9, 9, 9), 4000);
  ASSERT_EQ(transport.sent.size(), 1u);
  // The reply must match byte for byte: an r dictionary holding only the node's own id, the echoed
  // transaction id, and type r.
  EXPECT_EQ(transport.sent[0].bytes, "d1:rd2:id20:" + own() + "e1:t2:aa1:y1:re");
  EXPECT_EQ(transport.sent[0].address, ip(10, 9, 9, 9));
  EXPECT_EQ(transport.sent[0].port, 4000);
  // Answering a ping also adds the querier to the routing table.
  EXPECT_EQ(node.table().contact_count(), 1u);
  EXPECT_EQ(node.stats().queries_received.messages, 1u);
  EXPECT_EQ(node.stats().replies_sent.messages, 1u);
}

TEST_F(DhtNodeTest, FindNodeAnswersWithCompactContactsNearestTheTarget) {
  // Twelve contacts: contact i has the byte i * 16 repeated as its id and sends from 10.0.0.i,
  // port 5000 + i.
  for (int i = 1; i <= 12; ++i) {
    std::string id(20, char(i * 16));
    receive(query("x", "ping", id), ip(10, 0, 0, uint8_t(i)), uint16_t(5000 + i));
  }
  transport.sent.clear();
  const std::string target(20, char(0x30));
  receive(query("fn", "find_node", kPeerId, "6:target" + counted(target)));
  ASSERT_EQ(transport.sent.size(), 1u);
  BencValue reply = parse(transport.sent[0].bytes);
  const std::string* nodes = reply.get_dict("r") ? reply.get_dict("r")->get_string("nodes") : nullptr;
  ASSERT_NE(nodes, nullptr);
  // Eight compact records of 26 bytes (a 20-byte id plus 6 bytes of address and port), although
  // twelve contacts are known.
  ASSERT_EQ(nodes->size(), 8u * 26);
  // Nearest first: id 0x30.. itself, from 10.0.0.3:5003.
  EXPECT_EQ(nodes->substr(0, 20), target);
  EXPECT_EQ(nodes->substr(20, 6), std::string("\x0a\x00\x00\x03\x13\x8b", 6));
}

TEST_F(DhtNodeTest, AnnouncedPeerIsHandedOutWithItsTokenCheckedAcrossOneRotation) {
  const std::string hash(20, 'H');
  // A first get_peers for an unknown hash brings back a 20-byte token and nearer nodes, but no
  // values.
  receive(query("g1", "get_peers", kPeerId, "9:info_hash" + counted(hash)));
  std::optional<BencValue> first = answer("g1");
  ASSERT_TRUE(first && first->get_dict("r"));
  const std::string* token = first->get_dict("r")->get_string_exact("token", 20);
  ASSERT_NE(token, nullptr);
  EXPECT_NE(first->get_dict("r")->get_string("nodes"), nullptr);
  EXPECT_EQ(first->get_dict("r")->get_list("values"), nullptr);

  // kDhtSecretPeriod ticks make one secret rotation.
  ticks(kDhtSecretPeriod);  // one rotation: the old token still counts
  receive(query("a1", "announce_peer", kPeerId, "9:info_hash" + counted(hash) + "4:porti6000e5:token" + counted(*token)));
  std::optional<BencValue> ack = answer("a1");
  ASSERT_TRUE(ack);
  EXPECT_EQ(BencWriter::encode(*ack), "d1:rd2:id20:" + own() + "e1:t2:a11:y1:re");

  // A different node at a different address now receives the announced peer.
  receive(query("g2", "get_peers", std::string(20, 'Q'), "9:info_hash" + counted(hash)), ip(10, 8, 8, 8), 4100);
  std::optional<BencValue> second = answer("g2");
  ASSERT_TRUE(second);
  const BencValue* values = second->get_dict("r") ? second->get_dict("r")->get_list("values") : nullptr;
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), 1u);
  // The single value must be the 6-byte compact form of the announcer's address with the port from
  // its announce, not its source port.
  EXPECT_EQ(*values->get_string(size_t(0)), std::string("\x0a\x09\x09\x09\x17\x70", 6));

  // After a second rotation the same token is refused: no reply goes out and the store still holds
  // only the first peer.
  ticks(kDhtSecretPeriod);  // a second rotation: refused
  receive(query("a2", "announce_peer", kPeerId, "9:info_hash" + counted(hash) + "4:porti6001e5:token" + counted(*token)));
  EXPECT_FALSE(answer("a2"));
  EXPECT_EQ(node.peer_store().tracked()[0].peers.size(), 1u);
}

TEST_F(DhtNodeTest, HostileQueriesGetNoAnswerAndCountAsInvalid) {
  const std::string hash(20, 'H');
  // A valid token for the default sender, so each announce case below fails only on the field it
  // breaks.
  const std::string tok = node.token_for(ip(10, 9, 9, 9), 4000);
  const std::string announce_args = "9:info_hash" + counted(hash);
  // Each case breaks one rule. Some are not a dictionary or have bytes after it. Others have a
  // short id or hash, a 17-byte transaction id, an unknown method or type, or missing arguments.
  // The port may be 0, above 65535, negative or not an integer. The token may be one the node
  // never issued. One string's length runs past the end, and one datagram is a byte over
  // kDhtMaxDatagram.
  const std::vector<std::string> cases = {
      "",
      "garbage",
      "i42e",
      "le",
      "d1:y1:qe",
      query("aa", "ping", kPeerId) + "x",                        // trailing bytes
      query("aa", "ping", std::string(19, 'P')),                 // short id
      query(std::string(17, 't'), "ping", kPeerId),              // long transaction id
      query("aa", "pong", kPeerId),                              // unknown method
      query("aa", "get", kPeerId),
      "d1:q4:ping1:t2:aa1:y1:qe",                                // no arguments
      "d1:ad2:id20:" + kPeerId + "e1:q4:ping1:t2:aa1:y2:qqe",    // long type
      "d1:ad2:id20:" + kPeerId + "e1:q4:ping1:t2:aa1:y1:ze",     // unknown type
      query("aa", "find_node", kPeerId),                         // no target
      query("aa", "find_node", kPeerId, "6:target21:" + std::string(21, 'x')),
      query("aa", "get_peers", kPeerId, "9:info_hash19:" + std::string(19, 'x')),
      query("aa", "announce_peer", kPeerId, announce_args + "4:porti6000e"),  // no token
      query("aa", "announce_peer", kPeerId, announce_args + "4:porti0e5:token" + counted(tok)),
      query("aa", "announce_peer", kPeerId, announce_args + "4:porti70000e5:token" + counted(tok)),
      query("aa", "announce_peer", kPeerId, announce_args + "4:porti-1e5:token" + counted(tok)),
      query("aa", "announce_peer", kPeerId, announce_args + "4:port4:60005:token" + counted(tok)),
      query("aa", "announce_peer", kPeerId, announce_args + "4:porti6000e5:token20:" + std::string(20, 'z')),
      "d1:ad2:id20:" + kPeerId + "e1:q4:ping1:t999999999999:a",  // huge, truncated string
      std::string(kDhtMaxDatagram + 1, 'd'),
  };
  for (const std::string& c : cases) receive(c);
  EXPECT_TRUE(transport.sent.empty());
  // Each case must be counted as invalid exactly once.
  EXPECT_EQ(invalid(), cases.size());
  EXPECT_TRUE(node.peer_store().tracked().empty());
}

TEST_F(DhtNodeTest, AnswersStopWhenTheBudgetRunsOutAndResumeAfterATick) {
  // Fifty idle seconds fill the credit to its cap.
  ticks(50);
  EXPECT_EQ(node.rate_credit(), 4 * 4096);  // never above four seconds' worth
  int answered = 0;
  for (int i = 0; i < 2000; ++i) {
    const size_t before = transport.sent.size();
    // Addresses 10.9.(i >> 8).(i & 255) differ for every i, so the per-address limit is not what
    // leaves pings unanswered.
    receive(query("aa", "ping", kPeerId), ip(10, 9, uint8_t(i >> 8), uint8_t(i)));
    if (transport.sent.size() > before) ++answered;
  }
  EXPECT_GT(answered, 100);
  EXPECT_LT(answered, 2000);
  // Once the credit is below zero no answer goes out; one tick brings it back to at least zero.
  EXPECT_LT(node.rate_credit(), 0);
  const size_t before = transport.sent.size();
  receive(query("bb", "ping", kPeerId));
  EXPECT_EQ(transport.sent.size(), before);
  ticks(1);
  EXPECT_GE(node.rate_credit(), 0);
  receive(query("cc", "ping", kPeerId));
  EXPECT_EQ(transport.sent.size(), before + 1);
}

TEST_F(DhtNodeTest, AFloodFromOneAddressDoesNotSilenceTheOthers) {
  // Ten seconds of credit first, so the global budget is not what limits the flood.
  ticks(10);
  int flood_answered = 0;
  for (int i = 0; i < 500; ++i) {
    const size_t before = transport.sent.size();
    receive(query("ff", "ping", kPeerId), ip(10, 6, 6, 6), 4000);
    flood_answered += transport.sent.size() > before;
  }
  // The flooding address gets exactly kDhtAnswersPerAddress answers in this second.
  EXPECT_EQ(flood_answered, int(kDhtAnswersPerAddress));
  // A different address is still answered in the same second, and the flooding address is answered
  // again after one tick.
  receive(query("ok", "ping", std::string(20, 'O')), ip(10, 5, 5, 5), 4000);
  EXPECT_TRUE(answer("ok"));
  ticks(1);
  receive(query("f2", "ping", kPeerId), ip(10, 6, 6, 6), 4000);
  EXPECT_TRUE(answer("f2"));
}

TEST_F(DhtNodeTest, BootstrapHostsArePingedAtOnceOrAfterTheirNameResolves) {
  std::vector<std::pair<std::string, std::function<void(uint32_t)>>> asked;
  DhtServices s = test::fake_services(time);
  // The resolve callbacks are stored, so the test decides when each name resolves and to what
  // address.
  s.resolve = [&](const std::string& host, std::function<void(uint32_t)> done) { asked.emplace_back(host, done); };
  RecordingTransport out;
  DhtNode n(out, s);
  n.set_port(6881, 4096);
  n.add_node_host("10.1.2.3", 7000);
  n.add_node_host("node.example", 7001);
  n.add_node_host("gone.example", 7002);
  n.add_node_host("10.1.2.3", 0);  // no port: dropped
  // Only the literal address is pinged at once; the two names wait for resolution, and the
  // portless entry never reaches resolve.
  ASSERT_EQ(out.sent.size(), 1u);
  EXPECT_EQ(out.sent[0].address, ip(10, 1, 2, 3));
  EXPECT_EQ(parse(out.sent[0].bytes).get_string("q") ? *parse(out.sent[0].bytes).get_string("q") : "", "ping");
  ASSERT_EQ(asked.size(), 2u);
  asked[0].second(ip(10, 4, 4, 4));
  asked[1].second(0);  // did not resolve: nothing sent
  ASSERT_EQ(out.sent.size(), 2u);
  EXPECT_EQ(out.sent[1].address, ip(10, 4, 4, 4));
  EXPECT_EQ(out.sent[1].port, 7001);
  // Two pings are outstanding: one to the literal host and one to the resolved name.
  EXPECT_EQ(n.outstanding_requests(), 2u);
}

TEST_F(DhtNodeTest, AFloodOfIdsFromOneAddressCannotGrowTheTableWithoutEnd) {
  Mt19937 rng(99);
  // 20000 random ids, all from one address with changing ports.
  for (int i = 0; i < 20000; ++i) {
    std::string id(20, '\0');
    for (char& c : id) c = char(rng.next());
    receive(query("aa", "ping", id), ip(10, 7, 7, 7), uint16_t(1 + i % 60000));
  }
  // Contacts stay at most 161 * 17 and buckets at most 161, however many distinct ids arrive.
  EXPECT_LE(node.table().contact_count(), 161u * 17u);
  EXPECT_LE(node.table().buckets().size(), 161u);
}

TEST_F(DhtNodeTest, RepliesWithAShortTransactionIdOrFromAnotherAddressAreIgnored) {
  node.ping(ip(10, 1, 1, 1), 6881);
  ASSERT_EQ(transport.sent.size(), 1u);
  BencValue ping = parse(transport.sent[0].bytes);
  const std::string tid = *ping.get_string("t");
  ASSERT_EQ(tid.size(), 4u);
  // The first transaction id the node issues must be exactly these four bytes.
  EXPECT_EQ(tid, std::string("\x01\x00\x00\x00", 4));
  const std::string body = "d1:rd2:id20:" + kPeerId + "e1:t";
  receive(body + "3:" + tid.substr(0, 3) + "1:y1:re", ip(10, 1, 1, 1), 6881);
  receive(body + "4:" + tid + "1:y1:re", ip(10, 1, 1, 2), 6881);
  EXPECT_EQ(node.outstanding_requests(), 1u);
  EXPECT_EQ(node.table().contact_count(), 0u);
  // The ping times out and, with an empty table, the login retries later.
  ticks(int(kDhtRequestTimeout) + 1);
  EXPECT_EQ(node.outstanding_requests(), 0u);
  EXPECT_GT(node.bootstrap_state(), 0);
}

TEST_F(DhtNodeTest, AnnounceIsRefusedBeforeTheLogin) {
  // After eight seconds with no contact answering, announce is refused and starts no lookup.
  ticks(8);
  EXPECT_FALSE(node.announce(Sha1Digest{}));
  EXPECT_EQ(node.running_lookups(), 0u);
  EXPECT_EQ(node.status_text(), "DHT: Waiting to log in");
  // Port 0 switches the node off.
  node.set_port(0, 4096);
  EXPECT_EQ(node.status_text(), "DHT: Disabled");
}

TEST_F(DhtNodeTest, SavedStateKeepsTheIdAndTheContactsWithoutFailures) {
  // Six contacts; contact i has the byte i * 32 repeated as its id and sends from 10.0.0.i.
  for (int i = 1; i <= 6; ++i) receive(query("x", "ping", std::string(20, char(i * 32))), ip(10, 0, 0, uint8_t(i)), 6000);
  DhtContact failing = node.table().buckets()[0].main[0];
  // The failed contact must be left out of the saved nodes, leaving 5 records of 26 bytes.
  node.table().contact_failed(failing, time.now);
  const std::string saved = node.save_state();
  BencValue v = parse(saved);
  ASSERT_NE(v.get_string("nodes"), nullptr);
  EXPECT_EQ(v.get_string("nodes")->size(), 5u * 26);

  RecordingTransport other;
  DhtNode restored(other, test::fake_services(time));
  // load_state works on a node that never had a port set.
  ASSERT_TRUE(restored.load_state(saved));
  EXPECT_EQ(restored.own_id(), node.own_id());
  EXPECT_EQ(restored.table().contact_count(), 5u);
  for (const DhtContact& c : restored.table().buckets()[0].main) {
    // Loaded contacts start unseen, and the failed one is not among them.
    EXPECT_FALSE(c.seen);
    EXPECT_FALSE(c.same(failing));
  }
}

TEST_F(DhtNodeTest, DamagedStatesAreRangeChecked) {
  const DhtId before = node.own_id();
  // Text that does not parse, and a list instead of a dictionary, are refused without touching the
  // id.
  EXPECT_FALSE(node.load_state("not bencoding"));
  EXPECT_FALSE(node.load_state("li1ee"));
  EXPECT_EQ(node.own_id(), before);
  // A "nodes" string that is not whole records loads the id only.
  const std::string id(20, 'I');
  // 27 bytes is one whole record plus one stray byte.
  EXPECT_TRUE(node.load_state("d2:id20:" + id + "5:nodes27:" + std::string(27, 'n') + "e"));
  EXPECT_EQ(dht_id_bytes(node.own_id()), id);
  EXPECT_EQ(node.table().contact_count(), 0u);
  // An id of the wrong size is ignored; records with port or address 0 too.
  std::string record = std::string(20, 'a') + std::string("\x00\x00\x00\x00\x1a\xe1", 6) + std::string(20, 'b') +
                       std::string("\x0a\x00\x00\x01\x00\x00", 6) + std::string(20, 'c') +
                       std::string("\x0a\x00\x00\x01\x1a\xe1", 6);
  // The 3-byte id is ignored, so the id from the previous load stays.
  EXPECT_TRUE(node.load_state("d2:id3:abc5:nodes" + counted(record) + "e"));
  EXPECT_EQ(dht_id_bytes(node.own_id()), id);
  EXPECT_EQ(node.table().contact_count(), 1u);
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

TEST(DhtContacts, BootstrapTextBecomesHostsAndPorts) {
  // Entries are split at commas, spaces and newlines, and their order is kept. An entry is dropped
  // if its port is 0 or above 65535, it has no colon, its host is empty, or its port digits are
  // followed by other text.
  const std::vector<DhtHostPort> got =
      parse_dht_contacts("router.example:6881, 127.0.0.10:7000\n127.0.0.11:0,nohost,:5,h:99999,h:1x 10.0.0.1:1");
  const std::vector<DhtHostPort> want = {{"router.example", 6881}, {"127.0.0.10", 7000}, {"10.0.0.1", 1}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(parse_dht_contacts("").empty());
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

TEST(DhtDump, BucketsContactsAndTrafficLines) {
  test::FakeTime time;
  test::RecordingTransport out;
  DhtNode node(out, test::fake_services(time));
  node.set_port(6881, 4096);
  const std::string id(20, '\x11');
  const std::string ping = "d1:ad2:id20:" + id + "e1:q4:ping1:t2:aa1:y1:qe";
  node.receive(reinterpret_cast<const uint8_t*>(ping.data()), ping.size(), test::ip(10, 0, 0, 7), 6881);
  const std::string junk = "junk";
  node.receive(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), test::ip(10, 0, 0, 7), 6881);
  const std::vector<std::string> lines = node.dump_buckets();
  // A header, one bucket line, one contact line, the total, then the received and sent traffic.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Num buckets: 1. My DHT ID: " + dht_id_hex(node.own_id()));
  EXPECT_EQ(lines[1], "Bucket 0: 0000000000000000000000000000000000000000");
  // The contact line shows the id in hex, then address:port, the failure count and the seen flag.
  EXPECT_EQ(lines[2], "  1111111111111111111111111111111111111111        10.0.0.7:6881  fail:0 seen:1");
  EXPECT_EQ(lines[3], "Total peers: 1");
  // The invalid byte count is the junk datagram's four bytes.
  EXPECT_EQ(lines[4], "Recieved: 1 requests (" + std::to_string(ping.size()) + " bytes), 0 replies (0 bytes), 1 invalid (4 bytes)");
  EXPECT_EQ(lines[5], "Sent: 0 requests (0 bytes), 1 replies (" + std::to_string(out.sent[0].bytes.size()) + " bytes)");
  // store_peer adds a peer directly, with no announce or token, so dump_tracked lists one torrent.
  node.peer_store().store_peer(dht_id_from_bytes(id.data()), test::ip(1, 2, 3, 4), 80, time.now);
  EXPECT_EQ(node.dump_tracked(), (std::vector<std::string>{"List of tracked torrents:",
                                                           "0: 1111111111111111111111111111111111111111: 1 peers"}));
}

}  // namespace
}  // namespace vx
