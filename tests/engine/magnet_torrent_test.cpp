// A torrent added from a magnet link, before its metadata: its connections
// ask peers that offer the dictionary for its pieces, ignore what only
// makes sense with pieces, and drop peers that send what was not asked or
// a dictionary that does not match the info hash. Nothing is loaded then.
#include "engine/magnet_torrent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/peer_fixture.h"

namespace vx {
namespace {

using test::extended;
using test::logged;
using test::message;
using test::PeerWorld;

// The id this fake peer gives ut_metadata in its handshake. Our requests to it must carry this id,
// while its replies come under kOurUtMetadataId. Because the two differ, a test can tell which
// side's id a message used.
constexpr uint8_t kPeerMetadataId = 3;

// Builds a bencoded dictionary with a single name key whose letters follow 'a' + i*7 % 26. For
// size 40000 the header "d4:name40000:" adds 13 bytes and the closing 'e' adds one, for 40014
// bytes in all.
std::string dictionary_of(size_t size) {
  std::string info = "d4:name" + std::to_string(size) + ":";
  for (size_t i = 0; i < size; ++i) info.push_back(char('a' + i * 7 % 26));
  return info + "e";
}

// A world whose torrent waits for the metadata of `info`.
struct MagnetWorld : PeerWorld {
  // The torrent starts with an info hash and a MetadataFetch for that hash, but no pieces. It is
  // put on the engine's list so the tests can open connections to it.
  explicit MagnetWorld(const std::string& info) {
    auto p = std::make_unique<Torrent>();
    p->info_hash = sha1_hash(info);
    p->storage->set_multi_file_name(u"magnet");
    p->metadata_fetch = std::make_unique<MetadataFetch>(p->info_hash);
    p->state = kStateRunning | kStateQueued;
    t = add_to_torrent_list(engine, std::move(p));
  }
  // Undoes the setup in reverse: the world's table is reset first, then the torrent is taken back
  // off the engine's list.
  ~MagnetWorld() {
    table.reset();
    take_from_torrent_list(engine.torrents, t);
  }
};

// A peer replies to our requests under the id we announced, so its data comes back tagged with
// kOurUtMetadataId.
std::vector<uint8_t> metadata_reply(const std::string& body) {
  return extended(body, kOurUtMetadataId);
}

// An extension handshake that maps ut_metadata to kPeerMetadataId and announces `size`. For the
// 40014-byte dictionary it ends in "13:metadata_sizei40014ee".
std::string handshake_offering(uint64_t size) {
  return "d1:md11:ut_metadatai" + std::to_string(kPeerMetadataId) + "ee13:metadata_sizei" + std::to_string(size) +
         "ee";
}

// The bitfield and the have come before the torrent knows its piece count, so they have to be
// taken without checking against one. After the handshake a single peer gets exactly two requests,
// for pieces 0 and 1, and nothing else.
TEST(MagnetTorrent, AsksEachPeerForTwoPiecesAndIgnoresPieceMessages) {
  const std::string info = dictionary_of(40000);
  MagnetWorld w(info);
  PeerConnection* c = w.connected();
  // A bitfield of any size and a have of any piece mean nothing yet.
  ASSERT_TRUE(w.feed(c, message(msg::bitfield, std::vector<uint8_t>(300, 0xFF))));
  ASSERT_TRUE(w.feed(c, message(msg::have, test::be32s({5000}))));
  // Throws away whatever the bitfield and have produced, so the check below sees only what the
  // handshake caused.
  PeerWorld::take_output(c);
  ASSERT_TRUE(w.feed(c, extended(handshake_offering(info.size()))));
  c->set_hold(0);
  EXPECT_EQ(PeerWorld::take_output(c), test::concat({extended(build_metadata_request(0), kPeerMetadataId),
                                                     extended(build_metadata_request(1), kPeerMetadataId)}));
  EXPECT_EQ(torrent_status_text(*w.t), u"Downloading metadata");
  EXPECT_FALSE(w.t->has_all_wanted());
}

TEST(MagnetTorrent, APeerClaiming1GiBIsNotAskedAndOneSendingUnaskedPiecesIsDropped) {
  const std::string info = dictionary_of(40000);
  MagnetWorld w(info);
  PeerConnection* big = w.connected(0x0A000001, "-XX0001-peer-id-0001");
  // 1ull << 30 is 1073741824, the size the exchange code refuses outright, so no request at all is
  // sent to this peer.
  ASSERT_TRUE(w.feed(big, extended(handshake_offering(1ull << 30))));
  EXPECT_TRUE(PeerWorld::take_output(big).empty());

  PeerConnection* eager = w.connected(0x0A000002, "-XX0001-peer-id-0002");
  ASSERT_TRUE(w.feed(eager, extended(handshake_offering(info.size()))));
  // The eager peer was asked for pieces 0 and 1 only, so data for piece 2 is unasked. The feed
  // fails, the reason is logged, and no piece count appears.
  const std::string unasked = build_metadata_data(2, info.size(), *metadata_piece(info, 2));
  EXPECT_FALSE(w.feed(eager, metadata_reply(unasked)));
  EXPECT_TRUE(logged(u"Metadata piece 2 not asked for or of the wrong size"));
  EXPECT_EQ(w.t->piece_count, 0u);
}

TEST(MagnetTorrent, ADictionaryThatDoesNotMatchDropsItsSenderAndLoadsNothing) {
  const std::string info = dictionary_of(20000);
  std::string forged = info;
  // Flips the low bit of a byte inside the name's letters (the 13-byte header ends well before
  // byte 50). Length and structure stay the same, only the SHA-1 changes.
  forged[50] ^= 1;
  MagnetWorld w(info);
  PeerConnection* liar = w.connected();
  PeerEntry* liar_entry = liar->entry;
  ASSERT_TRUE(w.feed(liar, extended(handshake_offering(info.size()))));
  // The first piece is taken: the hash can only be checked once every piece is in, and that
  // happens with piece 1.
  ASSERT_TRUE(w.feed(liar, metadata_reply(build_metadata_data(0, info.size(), *metadata_piece(forged, 0)))));
  EXPECT_FALSE(w.feed(liar, metadata_reply(build_metadata_data(1, info.size(), *metadata_piece(forged, 1)))));
  EXPECT_TRUE(logged(u"the metadata received does not match the info hash"));
  // After the mismatch the fetch still exists and the torrent has no pieces, so the next peer
  // starts over from piece 0.
  EXPECT_TRUE(liar_entry->banned);
  EXPECT_EQ(w.t->piece_count, 0u);
  EXPECT_TRUE(w.t->metadata_fetch);

  // Another peer is asked from the start.
  PeerConnection* honest = w.connected(0x0A000003, "-XX0001-peer-id-0003");
  ASSERT_TRUE(w.feed(honest, extended(handshake_offering(info.size()))));
  honest->set_hold(0);
  EXPECT_EQ(PeerWorld::take_output(honest), test::concat({extended(build_metadata_request(0), kPeerMetadataId),
                                                          extended(build_metadata_request(1), kPeerMetadataId)}));
}

// The info text is a single 5-byte file with one 20-byte hash, which is enough for load_metainfo.
// info_bytes equal to the input means the dictionary is embedded byte for byte, and that keeps the
// info hash unchanged.
TEST(MagnetTorrent, TheTorrentFileMadeFromMetadataHasTheSameInfoHashAndTheTrackers) {
  const std::string info = "d6:lengthi5e4:name3:one12:piece lengthi32768e6:pieces20:" + std::string(20, 'p') + "e";
  const std::string file = torrent_file_from_metadata(info, {{u"http://a/announce"}, {u"udp://b:80"}});
  std::optional<Metainfo> m = load_metainfo(file);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->info_hash, sha1_hash(info));
  EXPECT_EQ(m->tracker_tiers, (std::vector<std::vector<std::u16string>>{{u"http://a/announce"}, {u"udp://b:80"}}));
  EXPECT_EQ(m->info_bytes, info);
}

}  // namespace
}  // namespace vx
