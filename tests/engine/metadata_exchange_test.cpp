/*
 * Checks the ut_metadata exchange. Messages made by the build_* functions parse back to the same
 * values, and malformed ones parse to nothing. The extension handshake is written and read back,
 * with values out of range turned to zero. metadata_piece cuts the info dictionary into pieces.
 * MetadataAssembler hands out piece requests per peer, takes pieces back and checks the SHA-1 of
 * the whole. The assembler tests drive one object in a fixed order: accept_size first, then
 * next_request, add_piece and release, with complete, info, size and last_senders read afterwards.
 */
#include "engine/metadata_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bencode.h"

namespace vx {
namespace {

// A view over the string's own bytes, so the parsers see exactly the text of each case.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Like the helper of the same name in the magnet tests, the result is 7 + digits + 1 + size + 1
// bytes long: 40014 for size 40000. Only the length and the bytes themselves matter here, because
// the assembler only cuts and hashes them.
std::string dictionary_of(size_t size) {
  std::string info = "d4:name" + std::to_string(size) + ":";
  info.append(size, 'x');
  for (size_t i = 0; i < info.size(); ++i) info[i] = i < 7 ? info[i] : char('a' + i * 7 % 26);
  return info + "e";
}

// A data message carries total_size and the piece bytes after the dictionary. The fixed string at
// the end shows keys written in sorted order, msg_type before piece.
TEST(MetadataExchange, MessagesReadBackAsBuilt) {
  const std::string piece(kMetadataPieceSize, 'q');
  auto req = parse_metadata_message(bytes(build_metadata_request(3)));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->type, MetadataMessageType::request);
  EXPECT_EQ(req->piece, 3u);
  auto rej = parse_metadata_message(bytes(build_metadata_reject(7)));
  ASSERT_TRUE(rej);
  EXPECT_EQ(rej->type, MetadataMessageType::reject);
  const std::string data_text = build_metadata_data(1, 40000, piece);
  auto data = parse_metadata_message(bytes(data_text));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, MetadataMessageType::data);
  EXPECT_EQ(data->total_size, 40000u);
  EXPECT_EQ(data->data, piece);
  EXPECT_EQ(build_metadata_request(0), "d8:msg_typei0e5:piecei0ee");
}

// Only a data message may have bytes after its dictionary, so a request with a tail is refused. A
// data message without total_size, or claiming 1 GiB, is refused. A payload one byte longer than a
// piece is refused. Piece 4096 falls past the 64 MiB bound named in its case.
TEST(MetadataExchange, RefusesMalformedMessages) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not bencoded", "d8:msg_typei0e5:piecei0e"},
      {"a list", "li0ei0ee"},
      {"no piece", "d8:msg_typei0ee"},
      {"unknown type", "d8:msg_typei3e5:piecei0ee"},
      {"negative piece", "d8:msg_typei0e5:piecei-1ee"},
      {"piece past 64 MiB", "d8:msg_typei0e5:piecei4096ee"},
      {"bytes after a request", "d8:msg_typei0e5:piecei0eexyz"},
      {"data without total_size", "d8:msg_typei1e5:piecei0eexyz"},
      {"data claiming 1 GiB", "d8:msg_typei1e5:piecei0e10:total_sizei1073741824eexyz"},
      {"data of more than a piece", "d8:msg_typei1e5:piecei0e10:total_sizei40000ee" + std::string(16385, 'a')},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_metadata_message(bytes(text))) << name;
}

// The arguments show up as p, v and metadata_size. The last one adds a ut_pex entry. A size of 0
// leaves metadata_size out, and reqq is 500 both times.
TEST(MetadataExchange, HandshakeNamesOurIdsAndSizeAndReadsThePeers) {
  EXPECT_EQ(build_extension_handshake(6881, "V 1", 31235, true),
            "d1:md11:ut_metadatai2e6:ut_pexi1ee13:metadata_sizei31235e1:pi6881e4:reqqi500e1:v3:V 1e");
  EXPECT_EQ(build_extension_handshake(1, "V", 0, false), "d1:md11:ut_metadatai2ee1:pi1e4:reqqi500e1:v1:Ve");
  struct Case {
    std::string text;
    PeerExtensionNames want;
  };
  // Values out of range are turned to zero instead of failing the handshake: an id of 0 or 256, a
  // size one byte past 64 MiB, a negative size, an m that is not a dictionary. Even a bare integer
  // reads as all zeros. Only text that does not parse at all gives nothing.
  const std::vector<Case> cases = {
      {"d1:md11:ut_metadatai3e6:ut_pexi1ee13:metadata_sizei5000ee", {3, 1, 5000}},
      {"d1:md11:ut_metadatai0e6:ut_pexi256ee13:metadata_sizei67108865ee", {0, 0, 0}},
      {"d1:m3:abc13:metadata_sizei-1ee", {0, 0, 0}},
      {"i5e", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto names = parse_extension_names(bytes(c.text));
    ASSERT_TRUE(names) << c.text;
    EXPECT_EQ(names->ut_metadata, c.want.ut_metadata) << c.text;
    EXPECT_EQ(names->ut_pex, c.want.ut_pex) << c.text;
    EXPECT_EQ(names->metadata_size, c.want.metadata_size) << c.text;
  }
  EXPECT_FALSE(parse_extension_names(bytes("d1:m")));
}

// Three pieces for 40014 bytes. The last piece is the rest after two full pieces. Asking past the
// end, or for piece 0 of an empty dictionary, gives nothing.
TEST(MetadataExchange, ServesEachPieceOfTheDictionaryAndNothingPastIt) {
  const std::string info = dictionary_of(40000);
  ASSERT_EQ(metadata_piece_count(info.size()), 3u);
  EXPECT_EQ(*metadata_piece(info, 0), info.substr(0, kMetadataPieceSize));
  EXPECT_EQ(*metadata_piece(info, 2), info.substr(2 * kMetadataPieceSize));
  EXPECT_FALSE(metadata_piece(info, 3));
  EXPECT_FALSE(metadata_piece("", 0));
}

// accept_size refuses 0 and anything above kMaxMetadataSize, and once a size is taken, any other
// size is refused. next_request(peer, limit) returns the lowest free piece until that peer holds
// `limit` pieces, or nothing when every piece is already out.
TEST(MetadataExchange, AssemblesFromTwoPeersAndChecksTheHash) {
  const std::string info = dictionary_of(40000);
  MetadataAssembler a(sha1_hash(info));
  EXPECT_FALSE(a.accept_size(kMaxMetadataSize + 1));
  EXPECT_FALSE(a.accept_size(0));
  ASSERT_TRUE(a.accept_size(info.size()));
  EXPECT_FALSE(a.accept_size(info.size() + 1)) << "the first size offered fixes the layout";
  // Two per peer: peer 1 gets pieces 0 and 1, peer 2 the last.
  EXPECT_EQ(a.next_request(1, 2), 0u);
  EXPECT_EQ(a.next_request(1, 2), 1u);
  EXPECT_FALSE(a.next_request(1, 2));
  EXPECT_EQ(a.next_request(2, 2), 2u);
  EXPECT_FALSE(a.next_request(2, 2)) << "every piece is in flight";
  // Unasked, a wrong size, a short piece: the sender is at fault.
  EXPECT_EQ(a.add_piece(2, 0, info.size(), *metadata_piece(info, 0)), MetadataAssembler::Result::wrong);
  EXPECT_EQ(a.add_piece(1, 0, info.size() + 1, *metadata_piece(info, 0)), MetadataAssembler::Result::wrong);
  EXPECT_EQ(a.add_piece(1, 0, info.size(), "short"), MetadataAssembler::Result::wrong);
  EXPECT_EQ(a.add_piece(1, 0, info.size(), *metadata_piece(info, 0)), MetadataAssembler::Result::more);
  // Peer 1 rejects piece 1: peer 2 may take it.
  a.release(1, 1);
  EXPECT_EQ(a.add_piece(2, 2, info.size(), *metadata_piece(info, 2)), MetadataAssembler::Result::more);
  EXPECT_EQ(a.next_request(2, 2), 1u);
  // The last missing piece arrives and the whole hashes to the expected value, so the result is
  // `done` and info() returns the dictionary.
  EXPECT_EQ(a.add_piece(2, 1, info.size(), *metadata_piece(info, 1)), MetadataAssembler::Result::done);
  EXPECT_TRUE(a.complete());
  EXPECT_EQ(a.info(), info);
}

TEST(MetadataExchange, AMismatchDiscardsEveryPieceAndNamesItsSenders) {
  const std::string info = dictionary_of(20000);
  std::string forged = info;
  // One flipped byte in piece 0 is enough to make the SHA-1 of the whole differ.
  forged[100] ^= 1;
  MetadataAssembler a(sha1_hash(info));
  ASSERT_TRUE(a.accept_size(info.size()));
  ASSERT_EQ(a.next_request(7, 1), 0u);
  ASSERT_EQ(a.next_request(8, 1), 1u);
  EXPECT_EQ(a.add_piece(8, 1, info.size(), *metadata_piece(info, 1)), MetadataAssembler::Result::more);
  EXPECT_EQ(a.add_piece(7, 0, info.size(), *metadata_piece(forged, 0)), MetadataAssembler::Result::bad_hash);
  // Peer 8 is named even though its own piece was correct: only the whole can be hashed, so every
  // peer that sent a piece is listed.
  EXPECT_EQ(a.last_senders(), (std::vector<uintptr_t>{7, 8}));
  EXPECT_FALSE(a.complete());
  // A mismatch resets the assembler to size 0. That is why the next accept_size can be taken and
  // piece 0 can be handed out again.
  EXPECT_EQ(a.size(), 0u);
  // A fresh start: any size may be offered again.
  ASSERT_TRUE(a.accept_size(info.size()));
  ASSERT_EQ(a.next_request(8, 2), 0u);
  ASSERT_EQ(a.next_request(8, 2), 1u);
  EXPECT_EQ(a.add_piece(8, 0, info.size(), *metadata_piece(info, 0)), MetadataAssembler::Result::more);
  EXPECT_EQ(a.add_piece(8, 1, info.size(), *metadata_piece(info, 1)), MetadataAssembler::Result::done);
}

}  // namespace
}  // namespace vx
