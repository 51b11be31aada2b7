// The peer wire codec against hand-built bytes: handshakes, the length rules
// of every message, the extension handshake, bitfield order and the lazy
// bitfield.
#include "net/peer_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "net/peer_log.h"

namespace vx {
namespace {

using namespace std::string_view_literals;

// Sets every byte of the digest to `fill`.
Sha1Digest digest_of(char fill) {
  Sha1Digest d;
  d.bytes.fill(static_cast<uint8_t>(fill));
  return d;
}

// Copies every char of the view, including the embedded NULs that begin the sv literals below.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PeerWireHandshake, LayoutIsHeaderReservedHashAndId) {
  Sha1Digest hash = digest_of('H');
  Sha1Digest id = digest_of('P');
  wire::Handshake h = wire::build_handshake(hash, id);
  // The literal is split because "\x13B" would be read as a single hex escape.
  std::string expected = "\x13" "BitTorrent protocol";
  // The length argument keeps the embedded NULs.
  expected += std::string("\0\0\0\0\0\x10\0\0", 8);
  expected += std::string(20, 'H') + std::string(20, 'P');
  // 1 length byte, a 19-byte name, 8 reserved bytes, a 20-byte hash and a 20-byte id make 68;
  // reserved byte 5 carries 0x10.
  ASSERT_EQ(expected.size(), 68u);
  EXPECT_EQ(std::string(h.begin(), h.end()), expected);
}

TEST(PeerWireHandshake, HeadParsing) {
  wire::Handshake h = wire::build_handshake(digest_of('H'), digest_of('P'));
  auto head = wire::parse_handshake_head(h.data());
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->extensions);
  EXPECT_EQ(head->info_hash, digest_of('H'));

  // Only reserved byte 5's bit 0x10 means the extension protocol.
  h[25] = 0xEF;
  // Reserved bytes start at offset 20 (1 + 19), so h[25] is reserved byte 5. 0xEF is every bit
  // except 0x10, and putting 0x10 in reserved byte 0 shows the bit counts only in byte 5.
  h[20] = 0x10;
  head = wire::parse_handshake_head(h.data());
  ASSERT_TRUE(head);
  EXPECT_FALSE(head->extensions);

  struct Bad {
    size_t offset;
    uint8_t value;
  };
  // Breaks the length byte on either side of 19, the name's first letter, and its last letter as
  // an uppercase 'L', so the name match is case-sensitive.
  for (Bad bad : {Bad{0, 18}, Bad{0, 20}, Bad{1, 'b'}, Bad{19, 'L'}}) {
    wire::Handshake broken = wire::build_handshake(digest_of('H'), digest_of('P'));
    broken[bad.offset] = bad.value;
    EXPECT_FALSE(wire::parse_handshake_head(broken.data())) << bad.offset;
  }
}

TEST(PeerWireLengths, EveryMessageAcceptsExactlyItsLengths) {
  struct Case {
    uint8_t id;
    uint32_t pieces;
    std::vector<uint32_t> good;
    std::vector<uint32_t> bad;
  };
  // Lengths count the id byte. A bitfield of n pieces is 1 + ceil(n / 8), for example 9 pieces
  // give 3 and 65534 give 8193. A piece message has a 9-byte header plus 0 to 131072 data bytes.
  // Ids with an empty good list, such as port, are refused at every tested length.
  const Case cases[] = {
      {msg::choke, 10, {1}, {0, 2, 5}},
      {msg::unchoke, 10, {1}, {0, 2}},
      {msg::interested, 10, {1}, {2, 13}},
      {msg::not_interested, 10, {1}, {0, 4}},
      {msg::have, 10, {5}, {1, 4, 6, 9}},
      {msg::bitfield, 10, {3}, {1, 2, 4, 5}},
      {msg::bitfield, 8, {2}, {1, 3}},
      {msg::bitfield, 9, {3}, {2, 4}},
      {msg::bitfield, 65534, {8193}, {8192, 8194}},
      {msg::request, 10, {13}, {12, 14, 1}},
      {msg::piece, 10, {9, 10, 16393, 9 + 131072}, {8, 1, 9 + 131073, 0x7FFFFFFF, 0xFFFFFFFF}},
      {msg::cancel, 10, {13}, {12, 14}},
      {msg::port, 10, {}, {1, 3, 5}},
      {msg::extended, 10, {4, 5, 1000, 1 << 20}, {1, 2, 3, (1 << 20) + 1, 0xFFFFFFFF}},
      {10, 10, {}, {1, 5, 13}},
      {19, 10, {}, {1, 5}},
      {21, 10, {}, {1, 5}},
      {255, 10, {}, {1, 5}},
  };
  for (const Case& c : cases) {
    // The id is streamed as int because a uint8_t would print as a character.
    for (uint32_t n : c.good) EXPECT_TRUE(wire::message_length_ok(c.id, n, c.pieces)) << int(c.id) << " " << n;
    for (uint32_t n : c.bad) EXPECT_FALSE(wire::message_length_ok(c.id, n, c.pieces)) << int(c.id) << " " << n;
  }
}

TEST(PeerWireMessages, BuildersWriteBigEndianFrames) {
  // Each frame is a four-byte big-endian length, counting the id byte, then the id and the
  // payload.
  EXPECT_EQ(wire::build_message(msg::interested), (std::vector<uint8_t>{0, 0, 0, 1, 2}));
  auto have = wire::u32_payload(0x01020304);
  EXPECT_EQ(wire::build_message(msg::have, have), (std::vector<uint8_t>{0, 0, 0, 5, 4, 1, 2, 3, 4}));
  auto req = wire::block_payload(7, 16384, 16384);
  // 16384 is 0x4000, so begin and length each appear as 0, 0, 0x40, 0.
  EXPECT_EQ(wire::build_message(msg::request, req),
            (std::vector<uint8_t>{0, 0, 0, 13, 6, 0, 0, 0, 7, 0, 0, 0x40, 0, 0, 0, 0x40, 0}));
  // Reads the payload from its first byte, without the id, and recovers all three fields.
  wire::BlockRef r = wire::parse_block_ref(req.data());
  EXPECT_EQ(r.index, 7u);
  EXPECT_EQ(r.begin, 16384u);
  EXPECT_EQ(r.length, 16384u);
}

TEST(PeerWireMessages, SendHoldTable) {
  // Unchoke, interested and requests leave at the end of their pass.
  const uint8_t expected[] = {0, 0, 0, 2, 30, 1, 0, 0, 1, 5};
  // Indexed by message id 0 to 9.
  for (uint8_t id = 0; id < 10; ++id) EXPECT_EQ(wire::send_hold_for(id), expected[id]) << int(id);
  EXPECT_EQ(wire::send_hold_for(msg::extended), wire::extended_hold);
  EXPECT_EQ(wire::keepalive_hold, 5);
}

TEST(PeerWireExtended, OurHandshakeText) {
  // A bencoded dict with keys in sorted order: an empty "m" dict, port "p", "reqq" 500 and the
  // version "v" with its length prefix. The second argument replaces the version text.
  EXPECT_EQ(wire::extension_handshake(32459), "d1:mde1:pi32459e4:reqqi500e1:v14:Vellox 1.1.2.0e");
  EXPECT_EQ(wire::extension_handshake(1, "ab"), "d1:mde1:pi1e4:reqqi500e1:v2:abe");
  // Our own handshake reads back through the validator.
  std::string text = wire::extension_handshake(6881);
  // The leading 0 is the extended message id for the handshake; the "\x01" case below shows
  // another id is refused.
  std::vector<uint8_t> payload{0};
  payload.insert(payload.end(), text.begin(), text.end());
  auto info = wire::parse_extended(payload);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_dict);
  EXPECT_EQ(info->port, 6881);
  EXPECT_EQ(info->client, u"Vellox 1.1.2.0");
}

TEST(PeerWireExtended, Validation) {
  struct Case {
    std::string_view payload;
    bool ok;
    bool is_dict;
    std::optional<uint16_t> port;
    std::optional<std::u16string> client;
  };
  // ok means the payload parsed. A non-dict top value parses but is not a dict. Port is kept only
  // when it is an integer from 1 to 65535, and client only when "v" is a string. Trailing bytes,
  // truncation, an empty payload and two top-level values are refused.
  const Case cases[] = {
      {"\0d1:pi51413e1:v13:Transmission e"sv, true, true, 51413, u"Transmission "},
      {"\0d1:md6:ut_pexi1eee"sv, true, true, {}, {}},
      {"\0de"sv, true, true, {}, {}},
      {"\0i5e"sv, true, false, {}, {}},
      {"\0l1:pe"sv, true, false, {}, {}},
      {"\0d1:pi0ee"sv, true, true, {}, {}},          // zero port: ignored
      {"\0d1:pi-5ee"sv, true, true, {}, {}},         // out of range: ignored
      {"\0d1:pi65536ee"sv, true, true, {}, {}},
      {"\0d1:pi65535ee"sv, true, true, 65535, {}},
      {"\0d1:p3:abce"sv, true, true, {}, {}},        // not an integer
      {"\0d1:vi5ee"sv, true, true, {}, {}},          // not a string
      {"\0d1:v2:\xE9\xFF" "e"sv, true, true, {}, u"\u00E9\u00FF"},  // ANSI code page
      {"\x01" "de"sv, false, false, {}, {}},        // unknown extension id
      {"\0d1:pi1ee trailing"sv, false, false, {}, {}},
      {"\0d1:pi1e"sv, false, false, {}, {}},        // truncated
      {"\0"sv, false, false, {}, {}},
      {""sv, false, false, {}, {}},
      {"\0dd"sv, false, false, {}, {}},
      {"\0i1ei2e"sv, false, false, {}, {}},         // two values
  };
  for (const Case& c : cases) {
    auto info = wire::parse_extended(bytes_of(c.payload));
    // ASSERT stops the case before info is dereferenced. substr(1) drops the id byte from the
    // message.
    ASSERT_EQ(info.has_value(), c.ok) << c.payload.substr(1);
    if (!info) continue;
    EXPECT_EQ(info->is_dict, c.is_dict) << c.payload.substr(1);
    EXPECT_EQ(info->port, c.port) << c.payload.substr(1);
    EXPECT_EQ(info->client, c.client) << c.payload.substr(1);
  }
  // Nesting beyond the parser's bound is refused, not a crash.
  std::string deep(1, '\0');
  // The nesting is well formed, so the refusal can only come from its depth.
  deep += std::string(10000, 'l') + std::string(10000, 'e');
  EXPECT_FALSE(wire::parse_extended(bytes_of(deep)));
}

TEST(PeerWireBitfield, WireOrderIsMostSignificantBitFirst) {
  // Pieces 0, 3 and 9 of 10.
  std::vector<uint8_t> ours{0b0000'1001, 0b0000'0010, 0, 0};
  std::vector<uint8_t> w = wire::bitfield_to_wire(ours, 10);
  // On the wire, piece 0 is the top bit, and 10 pieces take ceil(10 / 8) = 2 bytes.
  EXPECT_EQ(w, (std::vector<uint8_t>{0b1001'0000, 0b0100'0000}));
  // The 0xEE fill shows that bitfield_from_wire overwrites the whole buffer, including the bytes
  // beyond the wire's length.
  std::vector<uint8_t> back(4, 0xEE);
  wire::bitfield_from_wire(w, 10, back);
  EXPECT_EQ(back, ours);
  EXPECT_EQ(wire::count_bits(back), 3u);
}

TEST(PeerWireBitfield, SpareBitsAreClearedOnReceipt) {
  // 10 pieces: the last wire byte's low six bits lie past the end.
  std::vector<uint8_t> w{0xFF, 0xFF};
  std::vector<uint8_t> ours(5);
  wire::bitfield_from_wire(w, 10, ours);
  // 0x03 keeps only pieces 8 and 9 from the second wire byte; the bytes after it are zeroed.
  EXPECT_EQ(ours, (std::vector<uint8_t>{0xFF, 0x03, 0, 0, 0}));
  EXPECT_EQ(wire::count_bits(ours), 10u);
  // A multiple of eight has no spare bits.
  wire::bitfield_from_wire(w, 16, ours);
  EXPECT_EQ(wire::count_bits(ours), 16u);
}

std::vector<uint8_t> all_had(uint32_t pieces) {
  // Sized (pieces + 31) / 8 bytes: 100 pieces take 16 bytes and 3 pieces take 4.
  std::vector<uint8_t> bits((pieces + 31) / 8);
  for (uint32_t i = 0; i < pieces; ++i) wire::set_bit(bits, i);
  return bits;
}

// Decodes the wire bits into internal order and returns the pieces whose bit is clear, in
// ascending order.
std::vector<uint32_t> missing_on_wire(const std::vector<uint8_t>& w, uint32_t pieces) {
  std::vector<uint8_t> ours((pieces + 31) / 8);
  wire::bitfield_from_wire(w, pieces, ours);
  std::vector<uint32_t> missing;
  for (uint32_t i = 0; i < pieces; ++i)
    if (!wire::test_bit(ours, i)) missing.push_back(i);
  return missing;
}

// A random source that always returns 0, so the expected results are fixed.
uint32_t no_random() { return 0; }

TEST(PeerWireLazyBitfield, FrontAndBackOfAHundredPieces) {
  for (uint8_t nohave : {0, 3, 16, 60}) {
    wire::LazyBitfieldOptions o{true, 1, 16, nohave};
    wire::LazyBitfield lb = wire::make_lazy_bitfield(all_had(100), 100, o, no_random);
    // The 16 pieces cleared, in the expected alternation from the front and the back.
    const std::vector<uint32_t> order{0, 99, 1, 98, 2, 97, 3, 96, 4, 95, 5, 94, 6, 93, 7, 92};
    std::vector<uint32_t> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(missing_on_wire(lb.wire, 100), sorted);
    // Haves in reverse order of clearing, without the last `nohave` cleared.
    std::vector<uint32_t> haves;
    size_t hidden = std::min<size_t>(nohave, 50);
    // Counts down from order.size() - hidden to 0, so the haves come in reverse clearing order.
    // The guard keeps the start from wrapping below zero. With nohave 3, the haves run from
    // order[12] = 6 down to 0, and 93, 7 and 92 stay hidden with no have.
    for (size_t i = order.size() > hidden ? order.size() - hidden : 0; i-- > 0;) haves.push_back(order[i]);
    EXPECT_EQ(lb.haves, haves) << int(nohave);
  }
}

TEST(PeerWireLazyBitfield, OnlyHadPiecesAreHiddenAndFactorIsCapped) {
  // Pieces 0 and 99 missing: fewer than n bits get cleared within 2n picks.
  std::vector<uint8_t> have = all_had(100);
  wire::clear_bit(have, 0);
  wire::clear_bit(have, 99);
  wire::LazyBitfield lb = wire::make_lazy_bitfield(have, 100, {true, 1, 2, 0}, no_random);
  // With a factor of 2 the alternation reaches 0, 99, 1 and 98, but only 1 and 98 were held, so
  // only those are hidden.
  EXPECT_EQ(missing_on_wire(lb.wire, 100), (std::vector<uint32_t>{0, 1, 98, 99}));
  EXPECT_EQ(lb.haves, (std::vector<uint32_t>{98, 1}));

  lb = wire::make_lazy_bitfield(all_had(100), 100, {true, 1, 200, 0}, no_random);
  // A factor of 200 on 100 pieces yields 24 haves, not 200.
  EXPECT_EQ(lb.haves.size(), 24u);

  // A tiny torrent: the back walk runs out of range and is skipped.
  lb = wire::make_lazy_bitfield(all_had(3), 3, {true, 1, 16, 0}, no_random);
  EXPECT_EQ(missing_on_wire(lb.wire, 3), (std::vector<uint32_t>{0, 1, 2}));
  // The reversed haves show the clearing order 0, 2, 1. All three pieces are hidden even though
  // the factor is 16.
  EXPECT_EQ(lb.haves, (std::vector<uint32_t>{1, 2, 0}));
  // nohave is limited to half the pieces.
  lb = wire::make_lazy_bitfield(all_had(3), 3, {true, 1, 16, 200}, no_random);
  // 3 / 2 is 1, so only the last cleared piece, 1, gets no have.
  EXPECT_EQ(lb.haves, (std::vector<uint32_t>{2, 0}));
}

TEST(PeerWireLazyBitfield, RandomModeAndDisabled) {
  std::vector<uint32_t> picks{5, 105, 5, 7, 1, 2};  // modulo 100: 5, 5 (again), 5, 7, 1, 2
  size_t at = 0;
  auto random = [&] { return picks[at++ % picks.size()]; };
  wire::LazyBitfield lb = wire::make_lazy_bitfield(all_had(100), 100, {true, 0, 3, 0}, random);
  EXPECT_EQ(missing_on_wire(lb.wire, 100), (std::vector<uint32_t>{1, 5, 7}));
  // Draws 5, 105, 5, 7, 1 map to 5, 5, 5, 7, 1. The repeats are skipped, so five draws clear the
  // three pieces 5, 7 and 1, and the haves list them in reverse order.
  EXPECT_EQ(lb.haves, (std::vector<uint32_t>{1, 7, 5}));
  EXPECT_EQ(at, 5u);

  lb = wire::make_lazy_bitfield(all_had(100), 100, {false, 1, 16, 0}, no_random);
  EXPECT_TRUE(missing_on_wire(lb.wire, 100).empty());
  EXPECT_TRUE(lb.haves.empty());
  // Disabled: every bit is sent in ceil(100 / 8) = 13 bytes.
  EXPECT_EQ(lb.wire.size(), 13u);
}

TEST(PeerLog, PrefixFilterAndCategories) {
  log_clear();
  // Only got_have is enabled, and filter 0 lets every address through.
  set_peer_log_mask(peer_log_bit::got_have);
  set_peer_log_filter(0);
  // Holds an address and an optional peer id; the second line below adds the peer id.
  PeerLogSource who{0x7F000001, nullptr};
  peer_log(peer_log_bit::got_have, who, u"Got Have %d", 17);
  peer_log(peer_log_bit::got_choke, who, u"Got Choke");  // category off
  Sha1Digest id;
  std::memcpy(id.data(), "-VX123B-abcdefghijkl", 20);
  who.peer_id = &id;
  peer_log(peer_log_bit::got_have, who, u"Got Have %d", 18);
  set_peer_log_filter(0x7F000002);
  // The filter now names 0x7F000002 while the source is still 0x7F000001, so this line is dropped.
  peer_log(peer_log_bit::got_have, who, u"Got Have %d", 19);  // another peer's
  who.address = 0x7F000002;
  // The address now matches the filter, and the 3000-character text is cut to peer_log_line_limit.
  peer_log(peer_log_bit::got_have, who, u"%s", std::string(3000, 'x'));
  // Restores the global mask and filter so that other tests log normally.
  set_peer_log_filter(0);
  set_peer_log_mask(0);

  ASSERT_EQ(log_count(), 3u);
  auto body = [](size_t i) {
    std::u16string line = *log_line(i);
    return line.substr(line.find(u"  ") + 2);  // after "[hh:mm:ss]  "
  };
  EXPECT_EQ(body(0), u"127.0.0.1       : Got Have 17");
  // With a peer id, the client name from client_name is padded inside brackets after the padded
  // address.
  EXPECT_EQ(body(1), u"127.0.0.1       : [Vellox/123B    ]: Got Have 18");
  EXPECT_EQ(body(2).size(), peer_log_line_limit);
  // Leaves the shared log empty for the next test.
  log_clear();
}

}  // namespace
}  // namespace vx
