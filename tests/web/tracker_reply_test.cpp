// Announce and scrape replies of HTTP trackers as they come off the wire:
// compact and dictionary peer lists, the texts of bad replies, and the
// bounds that keep a hostile tracker from flooding the peer list.
#include <gtest/gtest.h>

#include <string>

#include "base/bencode.h"
#include "web/tracker_reply.h"

namespace vx {
namespace {

// Our own peer id, used to recognise our own listing in dictionary peer lists.
Sha1Digest own_id() {
  Sha1Digest d;
  d.bytes.fill(0x42);
  return d;
}

// Six bytes per peer: address then port, each high byte first.
std::string compact(std::initializer_list<std::pair<uint32_t, uint16_t>> peers) {
  std::string out;
  for (auto [a, p] : peers) {
    out += char(a >> 24);
    out += char(a >> 16);
    out += char(a >> 8);
    out += char(a);
    out += char(p >> 8);
    out += char(p);
  }
  return out;
}

// Wraps a peer string in a reply with interval 900 and a length prefix. A string whose length is
// not a multiple of six still parses as bencode, so only the peer check can reject it.
std::string with_peers(const std::string& peers) {
  return "d8:intervali900e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
}

TEST(TrackerReply, CompactPeersOfSixBytesBecomeEntries) {
  // 0.0.0.0 names nobody and is left out.
  const AnnounceReply r =
      parse_announce_reply(with_peers(compact({{0x0A000001, 6881}, {0, 80}, {0xC0A80102, 51413}})), own_id());
  ASSERT_EQ(r.outcome, ReplyOutcome::ok);
  // Only two entries remain, and they keep the order of the peer string.
  ASSERT_EQ(r.peers.size(), 2u);
  EXPECT_EQ(r.peers[0].address, 0x0A000001u);
  EXPECT_EQ(r.peers[0].port, 6881);
  EXPECT_EQ(r.peers[1].address, 0xC0A80102u);
  EXPECT_EQ(r.peers[1].port, 51413);
  EXPECT_EQ(r.interval, 900);
}

TEST(TrackerReply, BadRepliesGetTheirStatusTexts) {
  struct Case {
    std::string body;
    std::u16string status;
  };
  // Empty, non-bencoded and cut-off bodies are invalid data, and a list root is bad format. A
  // failure reason is prefixed with "Failure: ", and a missing or integer peers key means no peers
  // field. 13 bytes, or a five-byte cut of one peer, are not whole six-byte entries.
  const Case cases[] = {
      {"", u"Tracker sending invalid data."},
      {"<html>nope</html>", u"Tracker sending invalid data."},
      {"d8:intervali9", u"Tracker sending invalid data."},
      {"li1ei2ee", u"Tracker reply in bad format"},
      {"d14:failure reason11:not allowede", u"Failure: not allowed"},
      {"d8:intervali60ee", u"Tracker reply has no peers field"},
      {"d5:peersi3ee", u"Tracker reply has no peers field"},
      {with_peers(std::string(13, 'x')), u"Peers field is of invalid length"},
      {with_peers(compact({{1, 2}}).substr(0, 5)), u"Peers field is of invalid length"},
  };
  for (const Case& c : cases) {
    const AnnounceReply r = parse_announce_reply(c.body, own_id());
    EXPECT_NE(r.outcome, ReplyOutcome::ok) << c.body;
    EXPECT_EQ(reply_status_text(r), c.status) << c.body;
    // A failed reply never returns peers, not even partial ones.
    EXPECT_TRUE(r.peers.empty()) << c.body;
  }
}

TEST(TrackerReply, TrailingBytesAfterTheDictionaryAreAllowed) {
  // Bytes after the closing e of the root dictionary are ignored.
  const AnnounceReply r = parse_announce_reply(with_peers(compact({{0x7F000001, 1}})) + "\r\n<junk>", own_id());
  EXPECT_EQ(r.outcome, ReplyOutcome::ok);
  EXPECT_EQ(r.peers.size(), 1u);
}

TEST(TrackerReply, DictionaryPeersSkipOurOwnIdAndKeepHostNames) {
  BencValue root = BencValue::make_dict();
  root.dict_set("interval", BencValue::make_int(120));
  root.dict_set("complete", BencValue::make_int(3));
  root.dict_set("incomplete", BencValue::make_int(7));
  root.dict_set("warning message", BencValue::make_string("slow down"));
  BencValue& list = root.dict_set("peers", BencValue::make_list());
  // Appends a peer dictionary with ip and port, and a peer id only when one is given.
  auto add = [&](const char* ip, int64_t port, std::optional<std::string> id) {
    BencValue& d = list.list_append(BencValue::make_dict());
    d.dict_set("ip", BencValue::make_string(ip));
    d.dict_set("port", BencValue::make_int(port));
    if (id) d.dict_set("peer id", BencValue::make_string(std::string_view(*id)));
  };
  add("10.1.2.3", 6881, std::string(20, 'a'));
  add("10.9.9.9", 6882, std::string(own_id().view()));  // ourselves
  add("peer.example", 7000, std::nullopt);
  add("10.4.4.4", 99999, std::nullopt);  // port out of range
  add("00.0.0.0", 6883, std::nullopt);   // nobody
  list.list_append(BencValue::make_int(5));  // not a dictionary
  const AnnounceReply r = parse_announce_reply(BencWriter::encode(root), own_id());
  ASSERT_EQ(r.outcome, ReplyOutcome::ok);
  ASSERT_EQ(r.peers.size(), 3u);
  EXPECT_EQ(r.peers[0].address, 0x0A010203u);
  ASSERT_TRUE(r.peers[0].peer_id);
  EXPECT_EQ(r.peers[0].peer_id->bytes[0], 'a');
  EXPECT_EQ(r.peers[1].address, 0u);
  EXPECT_EQ(r.peers[1].host_name, "peer.example");
  EXPECT_EQ(r.peers[1].port, 7000);
  EXPECT_EQ(r.peers[2].port, -1);
  EXPECT_EQ(r.complete, 3);
  EXPECT_EQ(r.incomplete, 7);
  EXPECT_EQ(r.warning, u"slow down");
}

TEST(TrackerReply, AHugePeerListIsCutToTheLimit) {
  std::string peers;
  // Ports run from 1000 up and are never zero, so all 5000 listings are valid and only the limit
  // drops any.
  for (uint32_t i = 0; i < 5000; ++i) peers += compact({{0x0A000000 + i, uint16_t(1000 + i % 50000)}});
  const AnnounceReply r = parse_announce_reply(with_peers(peers), own_id());
  ASSERT_EQ(r.outcome, ReplyOutcome::ok);
  EXPECT_EQ(r.peers.size(), kMaxPeersPerReply);
  // Listings past the limit are counted in peers_dropped rather than silently lost.
  EXPECT_EQ(r.peers_dropped, 5000 - kMaxPeersPerReply);
}

TEST(TrackerReply, ScrapeCountsComeFromOurHashElseTheFirstEntry) {
  Sha1Digest ours;
  ours.bytes.fill(7);
  BencValue root = BencValue::make_dict();
  BencValue& files = root.dict_set("files", BencValue::make_dict());
  BencValue& other = files.dict_set(std::string(20, '\x01'), BencValue::make_dict());
  other.dict_set("complete", BencValue::make_int(1));
  BencValue& mine = files.dict_set(std::string(ours.view()), BencValue::make_dict());
  mine.dict_set("complete", BencValue::make_int(4));
  mine.dict_set("incomplete", BencValue::make_int(9));
  // The entry under our hash is used even though another entry exists.
  const auto c = parse_scrape_reply(BencWriter::encode(root), ours);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->complete, 4);
  EXPECT_EQ(c->incomplete, 9);

  Sha1Digest unknown;
  // A hash absent from files falls back to the first entry, whose missing incomplete reads as 0.
  const auto first = parse_scrape_reply(BencWriter::encode(root), unknown);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->complete, 1);
  EXPECT_EQ(first->incomplete, 0);

  // Each of these gives no counts: an empty or non-bencoded body, a files key that is not a
  // dictionary, an empty files dictionary, and an entry that is not a dictionary.
  for (const char* bad : {"", "garbage", "d5:filesi1ee", "d5:filesdee", "d5:filesd1:ai1eee"})
    EXPECT_FALSE(parse_scrape_reply(bad, ours)) << bad;
}

}  // namespace
}  // namespace vx
