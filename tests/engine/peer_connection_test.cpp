// PeerConnection against hand-built byte streams (fed straight into its
// receive chain), then two connections over real loopback sockets.
#include "engine/peer_connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "base/text_codec.h"
#include "engine/engine_tick.h"
#include "engine/network_thread.h"
#include "engine/peer_fixture.h"
#include "net/listen_socket.h"
#include "platform/error_codes.h"

namespace vx {
namespace {

using test::be32s;
using test::concat;
using test::extended;
using test::frame;
using test::id_of;
using test::logged;
using test::message;
using test::PeerWorld;

// Address of the connection that every hostile case must leave untouched; it differs from the
// 0x0A000001 given to the hostile connection in the same world.
constexpr uint32_t kBystander = 0x0A000063;

// --- Accepted messages ----------------------------------------------------------

TEST(PeerMessages, EveryMessageAtItsAcceptedLengthKeepsTheConnection) {
  PeerWorld w;
  w.have_pieces(0, 10);
  w.t->mark_not_had(9);  // something to be interested in
  // connected() hands back a connection that has already finished its handshake, so each step
  // below is read as a framed message.
  PeerConnection* c = w.connected();
  // Unchoked, so that the request steps are queued as uploads; while choked they would be ignored
  // (see RequestsWhileChokedAreIgnored).
  c->set_choke(false);
  // Discards the unchoke that set_choke queued, so the send chain starts empty before the steps
  // run.
  PeerWorld::take_output(c);
  // One message to feed, paired with a check run right after it.
  struct Step {
    const char* name;
    std::vector<uint8_t> bytes;
    std::function<void()> check;
  };
  // The steps share one connection and run in order, so each check depends on the state the
  // earlier steps left: the cancel finds the request for piece 2, and the bitfield arrives after
  // the have of piece 9.
  const std::vector<Step> steps = {
      {"keep-alive", frame(0), [&] { EXPECT_TRUE(logged(u"Got KeepAlive")); }},
      {"unchoke", message(msg::unchoke), [&] { EXPECT_FALSE(c->peer_chokes); }},
      {"choke", message(msg::choke), [&] { EXPECT_TRUE(c->peer_chokes); }},
      {"interested", message(msg::interested), [&] { EXPECT_TRUE(c->peer_interested); }},
      {"not interested", message(msg::not_interested), [&] { EXPECT_FALSE(c->peer_interested); }},
      {"have", message(msg::have, be32s({9})),
       [&] {
         // Piece 9 was marked not had above, so the peer's have of it makes us interested.
         EXPECT_TRUE(c->peer_bits.get(9));
         EXPECT_EQ(c->peer_pieces, 1u);
         EXPECT_TRUE(c->we_interested);
       }},
      {"bitfield", message(msg::bitfield, {0b1100'0000, 0b0100'0000}),
       [&] {
         // Bytes 0b1100'0000 and 0b0100'0000 set pieces 0, 1 and 9. The bitfield replaces the
         // earlier have, so piece 9 is counted once and peer_pieces is 3, not 4.
         EXPECT_EQ(c->peer_pieces, 3u);
         EXPECT_EQ(w.availability(), (std::vector<uint16_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 1}));
       }},
      {"request", message(msg::request, be32s({2, 16384, 16384})),
       [&] { ASSERT_EQ(c->uploads.size(), 1u); }},
      {"second request", message(msg::request, be32s({8, 0, 16384})),
       [&] { EXPECT_EQ(c->uploads.size(), 2u); }},
      {"cancel", message(msg::cancel, be32s({2, 16384, 16384})),
       [&] {
         // The cancel names exactly the first request (piece 2, offset 16384, length 16384), so
         // only the piece 8 request is left.
         ASSERT_EQ(c->uploads.size(), 1u);
         EXPECT_EQ(c->uploads[0]->piece, 8u);
       }},
      {"cancel of nothing", message(msg::cancel, be32s({3, 0, 16384})),
       [&] { EXPECT_TRUE(logged(u"Got Cancel Unrequested: 3:0->16384")); }},
      {"piece never requested", message(msg::piece, concat({be32s({1, 0}), std::vector<uint8_t>(16384, 7)})),
       [&] { EXPECT_EQ(w.t->wasted_bytes, 16384u); }},
      {"empty piece", message(msg::piece, be32s({1, 0})), [&] { EXPECT_EQ(w.t->wasted_bytes, 16384u); }},
      {"extended", extended("d1:md6:ut_pexi1ee1:pi51413e1:v11:Other 2.0.1e"),
       [&] {
         // From the extension dictionary: the "v" string becomes client_text and the "p" integer
         // becomes the entry's port.
         EXPECT_EQ(c->client_text, u"Other 2.0.1");
         EXPECT_EQ(c->entry->port, 51413);
       }},
      {"extended, not a dictionary", extended("i5e"), [] {}},
  };
  // The id is taken up front because alive() looks the connection up by id, and the pointer cannot
  // be used once the connection is gone.
  const uint64_t id = c->id();
  for (const Step& s : steps) {
    // Zeroed before every feed, so the check below shows that each accepted message, a keep-alive
    // included, resets the idle timeout.
    c->timeout = 0;
    // feed reports false once the connection has been closed, which is how the other tests pair it
    // with alive().
    ASSERT_TRUE(w.feed(c, s.bytes)) << s.name;
    s.check();
    // Once a whole message is consumed, the framing goes back to reading a length prefix.
    EXPECT_EQ(c->protocol_state, peer_state::length) << s.name;
    EXPECT_EQ(c->timeout, kPeerIdleTimeout) << s.name;  // silence is measured afresh
  }
  // After all the steps, including the unrequested and empty pieces and the non-dictionary
  // extension, the connection is still open.
  EXPECT_TRUE(w.alive(id));
}

TEST(PeerMessages, MessagesSplitAcrossArrivalsAndBatchedTogether) {
  PeerWorld w;
  PeerConnection* c = w.connected();
  // Unchoke, keep-alive, have 4, interested and have 5: five frames of different lengths, so byte
  // boundaries fall at every position within a frame.
  std::vector<uint8_t> all = concat({message(msg::unchoke), frame(0), message(msg::have, be32s({4})),
                                     message(msg::interested), message(msg::have, be32s({5}))});
  // One byte at a time: framing must resume wherever the input stops.
  for (uint8_t b : all) ASSERT_TRUE(w.feed(c, {b}));
  EXPECT_FALSE(c->peer_chokes);
  EXPECT_TRUE(c->peer_interested);
  // The two haves (pieces 4 and 5) give the count of 2.
  EXPECT_EQ(c->peer_pieces, 2u);
  // And all at once on another connection.
  PeerConnection* d = w.connected(0x0A000002, "-XX0001-peer-id-0002");
  ASSERT_TRUE(w.feed(d, all));
  EXPECT_EQ(d->peer_pieces, 2u);
  // Both connections announced piece 4, so its availability counts each of them.
  EXPECT_EQ(w.availability()[4], 2u);
}

TEST(PeerMessages, HaveRules) {
  // Ten pieces of 32768 bytes, the last only 20000, as the announced-bytes check below shows.
  PeerWorld w(10, 32768, 20000);
  PeerConnection* c = w.connected();
  w.t->set_requestable(3, false);
  ASSERT_TRUE(w.feed(c, message(msg::have, be32s({3}))));
  // A have of a piece that cannot be requested does not make us interested.
  EXPECT_FALSE(c->we_interested);  // not requestable
  // A second have of the same piece is logged as bad, but the connection stays and nothing is
  // counted twice, as the next three checks show.
  ASSERT_TRUE(w.feed(c, message(msg::have, be32s({3}))));
  EXPECT_TRUE(logged(u"Got Bad Have 3"));
  EXPECT_EQ(w.availability()[3], 1u);
  EXPECT_EQ(c->peer_pieces, 1u);
  // Piece 9 can be requested and we lack it, so this have turns interest on.
  ASSERT_TRUE(w.feed(c, message(msg::have, be32s({9}))));
  EXPECT_TRUE(c->we_interested);
  // Announced bytes count piece sizes; the last piece is short.
  EXPECT_EQ(c->announced_bytes, 32768u + 20000u);
  // Becoming interested queued message 2.
  std::vector<uint8_t> out = PeerWorld::take_output(c);
  EXPECT_EQ(out, message(msg::interested));
  EXPECT_TRUE(logged(u"Send Interested"));
}

TEST(PeerMessages, SpareBitfieldBitsAreClearedAndOldBitfieldReplaced) {
  // With ten pieces the bitfield is two bytes; the low six bits of the second byte are spare.
  PeerWorld w(10);
  PeerConnection* c = w.connected();
  // Only spare bits set (pieces 10 to 15 do not exist).
  ASSERT_TRUE(w.feed(c, message(msg::bitfield, {0x00, 0x3F})));
  EXPECT_EQ(c->peer_pieces, 0u);
  EXPECT_TRUE(c->peer_bits.none());
  EXPECT_FALSE(c->we_interested);
  // A second bitfield replaces the first in the availability.
  ASSERT_TRUE(w.feed(c, message(msg::bitfield, {0x80, 0x3F})));
  ASSERT_TRUE(w.feed(c, message(msg::bitfield, {0x40, 0x00})));
  // Only the last bitfield remains counted: piece 0 from the first is taken out again.
  EXPECT_EQ(w.availability(), (std::vector<uint16_t>{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c->peer_pieces, 1u);
  EXPECT_TRUE(c->we_interested);
}

TEST(PeerMessages, InterestFromASeedCountsAsNone) {
  PeerWorld w(10);
  PeerConnection* c = w.connected();
  std::vector<PeerConnection*> told;
  // Records each connection whose interest is reported to the engine.
  w.engine.peer_hooks.interest_changed = [&](Torrent&, PeerConnection& p) { told.push_back(&p); };
  // 0xFF and 0xC0 cover all ten pieces, so the peer is marked as a seed.
  ASSERT_TRUE(w.feed(c, message(msg::bitfield, {0xFF, 0xC0})));
  EXPECT_TRUE(c->entry->is_seed);
  ASSERT_TRUE(w.feed(c, message(msg::interested)));
  EXPECT_FALSE(c->peer_interested);
  // The seed's interest was dropped before the hook, so nothing was reported.
  EXPECT_TRUE(told.empty());

  // A second, non-seed connection, whose interest does count.
  PeerConnection* d = w.connected(0x0A000002, "-XX0001-peer-id-0002");
  ASSERT_TRUE(w.feed(d, message(msg::interested)));
  EXPECT_TRUE(d->peer_interested);
  // A snubbed peer's interest reaches the choker only as the optimistic one.
  d->snubbed = true;
  ASSERT_TRUE(w.feed(d, message(msg::not_interested)));
  // Across d's interested and not-interested messages the hook saw d exactly once, and it never
  // saw c.
  EXPECT_EQ(told, std::vector<PeerConnection*>{d});
}

TEST(PeerMessages, TwoSeedsPart) {
  PeerWorld w(10);
  // We hold every piece, so a peer that turns out to be a seed has nothing to offer us, and we
  // have nothing it needs.
  w.have_pieces(0, 10);
  PeerConnection* c = w.connected();
  PeerEntry* e = c->entry;
  uint64_t id = c->id();
  // Nine haves keep it; the tenth makes it a seed and we need nothing.
  for (uint32_t i = 0; i < 9; ++i) ASSERT_TRUE(w.feed(c, message(msg::have, be32s({i}))));
  // This feed returns false: the tenth have makes the peer a seed and the connection is closed.
  EXPECT_FALSE(w.feed(c, message(msg::have, be32s({9}))));
  EXPECT_FALSE(w.alive(id));
  EXPECT_TRUE(e->is_seed);
  EXPECT_TRUE(w.t->connections.empty());
  // Closing took all nine counted haves back out of the availability.
  EXPECT_EQ(w.availability(), std::vector<uint16_t>(10, 0));
}

TEST(PeerMessages, ChokeGivesRequestsBackNewestFirstAndUnchokeAsksForMore) {
  PeerWorld w(10);
  PeerConnection* c = w.connected();
  std::vector<uint32_t> returned;
  // Encodes each returned request as piece*10+block, so 21 is piece 2 block 1 and 10 is piece 1
  // block 0.
  w.engine.peer_hooks.return_request = [&](Torrent&, uint32_t piece, uint32_t block) { returned.push_back(piece * 10 + block); };
  int picks = 0;
  // A picker that always hands out one request: piece 4, block 1, at offset 16384, 16384 bytes
  // long.
  w.engine.peer_hooks.pick_blocks = [&](Torrent&, const Bitfield&, std::span<OutstandingRequest> out) {
    ++picks;
    out[0] = {4, 1, 16384, 16384};
    return size_t{1};
  };
  // Request fields in order: piece, block, offset, length; the request message below carries
  // piece, offset and length.
  c->requests = {{1, 0, 0, 16384}, {2, 1, 16384, 16384}};
  // A nonzero wait start, so the check below can show that the choke clears it.
  c->wait_start = 77;
  ASSERT_TRUE(w.feed(c, message(msg::choke)));
  EXPECT_TRUE(returned.empty());  // we already took it as choked
  // Pretends the peer had unchoked us, so the next choke is a real change and gives the requests
  // back.
  c->peer_chokes = false;
  ASSERT_TRUE(w.feed(c, message(msg::choke)));
  // Returned newest first: piece 2 block 1 (21) comes before piece 1 block 0 (10).
  EXPECT_EQ(returned, (std::vector<uint32_t>{21, 10}));
  EXPECT_TRUE(c->requests.empty());
  EXPECT_EQ(c->wait_start, 0);

  PeerWorld::take_output(c);
  // The unchoke asks the picker once and sends the single request it returned.
  ASSERT_TRUE(w.feed(c, message(msg::unchoke)));
  EXPECT_EQ(picks, 1);
  ASSERT_EQ(c->requests.size(), 1u);
  EXPECT_EQ(PeerWorld::take_output(c), message(msg::request, be32s({4, 16384, 16384})));
  EXPECT_TRUE(logged(u"Requesting 4: 16384->16384"));
}

TEST(PeerMessages, RequestedBlockGoesToTheTorrent) {
  PeerWorld w(10);
  PeerConnection* c = w.connected();
  // Block 1 of piece 2 is marked as requested, and not_requested is lowered to match, as a pick
  // would leave them.
  PartialPiece& p = w.t->start_partial(2);
  p.block_states[1] |= kBlockRequested;
  --p.not_requested;
  // The matching outstanding request, so the block counts as wanted and not wasted.
  c->requests = {{2, 1, 16384, 16384}};
  std::vector<uint8_t> block(16384);
  // Byte values that vary with position, so the buffer comparison would catch a shifted or
  // truncated copy.
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7);
  ASSERT_TRUE(w.feed(c, message(msg::piece, concat({be32s({2, 16384}), block}))));
  EXPECT_TRUE(c->requests.empty());
  EXPECT_EQ(c->entry->downloaded_from, 16384u);
  ASSERT_EQ(w.jobs.size(), 1u);
  EXPECT_EQ(w.jobs[0]->kind, DiskJobKind::write);
  // Absolute offset of the write: piece 2 times 32768 plus the block offset 16384 is 81920.
  EXPECT_EQ(w.jobs[0]->offset, 2u * 32768 + 16384);
  EXPECT_EQ(*w.jobs[0]->buffer, block);
  EXPECT_EQ(w.t->wasted_bytes, 0u);
  // The framing continues right after the block.
  ASSERT_TRUE(w.feed(c, message(msg::unchoke)));
  EXPECT_FALSE(c->peer_chokes);
}

// --- Hostile input ----------------------------------------------------------------

struct Hostile {
  const char* name;
  std::vector<uint8_t> bytes;
  std::function<void(PeerWorld&, PeerConnection*)> prepare;
};

std::vector<Hostile> hostile_cases() {
  // Request cases need an unchoked connection; while choked, requests are ignored instead of
  // checked.
  auto unchoked = [](PeerWorld&, PeerConnection* c) { c->set_choke(false); };
  std::vector<Hostile> cases = {
      {"length 2^32-1 without a body", frame(0xFFFFFFFF), {}},
      {"length just past 1 MiB", frame((1u << 20) + 1), {}},
      {"extended of 1 MiB + 1 announced", frame((1u << 20) + 1, {msg::extended, 0}), {}},
      {"piece longer than 9 + 128 KiB, body never sent", frame(9 + 131072 + 1, {msg::piece}), {}},
      {"bitfield one byte short", message(msg::bitfield, {0xFF}), {}},
      {"bitfield one byte long", message(msg::bitfield, {0xFF, 0xC0, 0}), {}},
      {"bitfield claiming 1 MiB", frame(1u << 20, {msg::bitfield}), {}},
      {"have past the last piece", message(msg::have, be32s({10})), {}},
      {"have of 2^32-1", message(msg::have, be32s({0xFFFFFFFF})), {}},
      {"have too long", frame(6, {msg::have, 0, 0, 0, 1, 0}), {}},
      {"choke with a payload", frame(2, {msg::choke, 0}), {}},
      {"unknown id 21", message(21), {}},
      {"port message (id 9)", message(msg::port, {0x1A, 0xE1}), {}},
      {"request too short", frame(12, {msg::request, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {}},
      {"request past the piece count", message(msg::request, be32s({10, 0, 16384})), unchoked},
      {"request reaching past the piece end", message(msg::request, be32s({0, 16385, 16384})), unchoked},
      {"request past the short last piece", message(msg::request, be32s({9, 16384, 16384})), unchoked},
      {"request of 0 bytes", message(msg::request, be32s({0, 0, 0})), unchoked},
      {"request of 16385 bytes", message(msg::request, be32s({0, 0, 16385})), unchoked},
      {"request for a piece we lack", message(msg::request, be32s({8, 0, 16384})), unchoked},
      {"request beyond the offered piece while super-seeding", message(msg::request, be32s({1, 0, 16384})),
       [](PeerWorld& w, PeerConnection* c) {
         // Super-seeding with only piece 0 offered, so a request for piece 1 falls outside the
         // offer.
         w.t->flags2 |= kFlag2SuperSeeding;
         c->offered_piece = 0;
         c->set_choke(false);
       }},
      {"extended for an extension we never offered", extended("de", 3), {}},
      {"extended with trailing bytes", extended("dei1e"), {}},
      {"extended, truncated dictionary", extended("d1:pi1e"), {}},
      {"extended shorter than 4", frame(3, {msg::extended, 0, 'i'}), {}},
  };
  // A fresh copy on each call; every case in the test builds its own world.
  return cases;
}

TEST(PeerHostile, EachClosesCleanlyAndDisturbsNothingElse) {
  for (const Hostile& h : hostile_cases()) {
    SCOPED_TRACE(h.name);
    // Ten pieces with a short 20000-byte last piece, which gives the past-the-end request cases
    // their limits.
    PeerWorld w(10, 32768, 20000);
    // We hold pieces 0 to 7, so a request for piece 8 asks for one we lack.
    w.have_pieces(0, 8);
    PeerConnection* bystander = w.connected(kBystander, "-XX0001-bystander-01");
    // The bystander announces pieces 0 and 2.
    ASSERT_TRUE(w.feed(bystander, message(msg::bitfield, {0b1010'0000, 0})));
    PeerConnection* c = w.connected(0x0A000001, "-XX0001-hostile-0001");
    PeerEntry* e = c->entry;
    // The setup runs before the hostile connection's bitfield, so a case can unchoke it or turn on
    // super-seeding first.
    if (h.prepare) h.prepare(w, c);
    // It announced pieces first: closing must take them out again.
    ASSERT_TRUE(w.feed(c, message(msg::bitfield, {0b0110'0000, 0})));
    const int32_t before = w.engine.counters.connections;
    const uint64_t id = c->id();

    // The hostile bytes close the connection within this single feed.
    EXPECT_FALSE(w.feed(c, h.bytes));
    EXPECT_FALSE(w.alive(id));
    // The log line carries the peer label that the client prefix in the peer id produces.
    EXPECT_TRUE(logged(u"[Unknown XX/0001]: Disconnect: Bad packet"));
    EXPECT_EQ(w.engine.counters.connections, before - 1);
    // The connection is gone from the torrent and its entry.
    EXPECT_EQ(w.t->connections, std::vector<PeerConnection*>{bystander});
    // The bystander moved into the first slot once the hostile connection was removed.
    EXPECT_EQ(bystander->list_position, 0u);
    EXPECT_EQ(e->connection, nullptr);
    // No reference to the entry is left, and the entry is not banned.
    EXPECT_EQ(e->references, 0);
    EXPECT_FALSE(e->banned);
    // Only the bystander's pieces remain counted; nothing reached the disk
    // and no upload read is still wanted.
    EXPECT_EQ(w.availability(), (std::vector<uint16_t>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    // Any disk job left over is an upload read that was cancelled when the connection closed; no
    // write was made.
    for (const auto& j : w.jobs) EXPECT_TRUE(j->kind == DiskJobKind::read && j->cancelled());
    EXPECT_EQ(w.t->wasted_bytes, 0u);
    // The bystander goes on as before.
    ASSERT_TRUE(w.feed(bystander, message(msg::have, be32s({5}))));
    EXPECT_EQ(bystander->peer_pieces, 3u);
    EXPECT_EQ(bystander->entry->references, 1);
  }
}

TEST(PeerHostile, OversizedLengthsAreRefusedBeforeTheBodyArrives) {
  // A length prefix and the bytes that follow it, without the rest of the body.
  struct Case {
    uint32_t length;
    std::vector<uint8_t> first;  // what arrives after the length
  };
  // A piece one byte past 9+131072; a frame of 1 MiB plus one; a bitfield of length 4, where ten
  // pieces need 1+2; and a have of length 2, where a have needs 5.
  const Case cases[] = {{9 + 131073, {msg::piece}}, {(1u << 20) + 1, {}}, {4, {msg::bitfield}}, {2, {msg::have}}};
  for (const Case& k : cases) {
    PeerWorld w;
    PeerConnection* c = w.connected();
    uint64_t id = c->id();
    // Only the header goes into the receive chain: four length bytes plus the ones in first.
    c->receive_chain.append_copy(frame(k.length, k.first).data(), 4 + k.first.size());
    // process() runs the framing over whatever the receive chain holds, as feed would.
    c->process();
    EXPECT_FALSE(w.alive(id)) << k.length;
  }
  // A legal piece length waits for its body.
  PeerWorld w;
  PeerConnection* c = w.connected();
  // The largest legal piece frame, with only its id and two body bytes, leaves the framing waiting
  // in the body state.
  ASSERT_TRUE(w.feed(c, frame(9 + 131072, {msg::piece, 0, 0})));
  EXPECT_EQ(c->protocol_state, peer_state::body);
}

TEST(PeerHostile, RequestsWhileChokedAreIgnored) {
  PeerWorld w;
  w.have_pieces(0, 10);
  PeerConnection* c = w.connected();
  // Twice the upload cap in requests while choked; none is queued, and each is ignored rather than
  // closing the connection.
  for (uint32_t i = 0; i < 2 * kMaxQueuedUploads; ++i) ASSERT_TRUE(w.feed(c, message(msg::request, be32s({0, 0, 16384}))));
  EXPECT_TRUE(c->uploads.empty());
  EXPECT_TRUE(logged(u"Got Request while choked: 0:0->16384"));
  // Unchoked, exactly the cap is accepted.
  c->set_choke(false);
  // Requests for piece 1 until the queue holds exactly kMaxQueuedUploads entries.
  for (uint32_t i = 0; i < kMaxQueuedUploads; ++i) ASSERT_TRUE(w.feed(c, message(msg::request, be32s({1, 0, 16384}))));
  EXPECT_EQ(c->uploads.size(), kMaxQueuedUploads);
  // Past the cap (a client that ignores "reqq", as Transmission queues
  // thousands) requests are dropped and the connection stays.
  const uint64_t id = c->id();
  for (uint32_t i = 0; i < 3 * kMaxQueuedUploads; ++i)
    ASSERT_TRUE(w.feed(c, message(msg::request, be32s({2 + i % 8, 0, 16384}))));
  EXPECT_TRUE(w.alive(id));
  EXPECT_EQ(c->uploads.size(), kMaxQueuedUploads);
  EXPECT_TRUE(logged(u"Dropped Request over queue bound: 2:0->16384"));
  // Choking drops the queue; the peer may fill it again.
  c->set_choke(true);
  EXPECT_TRUE(c->uploads.empty());
}

// --- Handshakes -----------------------------------------------------------------------

std::vector<uint8_t> handshake_bytes(const Sha1Digest& hash, std::string_view peer_id, bool extensions = true) {
  // A full plaintext handshake for the given hash and peer id.
  wire::Handshake h = wire::build_handshake(hash, id_of(peer_id));
  // Clearing the extension byte leaves a handshake that does not offer the extension protocol.
  if (!extensions) h[wire::extension_byte] = 0;
  return {h.begin(), h.end()};
}

// An accepted incoming connection from a fixed default address.
PeerConnection* incoming(PeerWorld& w, uint32_t address = 0x0A000009) { return w.accepted(address); }

TEST(PeerHandshake, IncomingCompletesWithExtensionHandshakeBitfieldAndLazyHaves) {
  // A hundred pieces of 16384 bytes, all of them ours, so the bitfield is 13 bytes.
  PeerWorld w(100, 16384, 16384);
  w.have_pieces(0, 100);
  // Lazy bitfield settings: with them the expected output below hides sixteen pieces from the
  // bitfield and sends fourteen of them afterwards as haves.
  settings().engine.peer_lazy_bitfield = true;
  settings().engine.peer_lazy_bitfield_mode = 1;
  settings().engine.peer_lazy_bitfield_factor = 16;
  settings().engine.peer_lazy_bitfield_nohave = 2;
  // Our listening port, which the extension handshake announces as "p".
  settings().general.bind_port = 40000;
  apply_settings(w.engine);
  PeerConnection* c = incoming(w);
  c->own_id = id_of("-VX123B-ourselves-01");
  // An empty feed lets the new connection start; it waits for the first bytes with the incoming
  // timeout.
  ASSERT_TRUE(w.feed(c, {}));
  EXPECT_EQ(c->protocol_state, peer_state::incoming_first);
  EXPECT_EQ(c->timeout, kPeerIncomingTimeout);
  std::vector<uint8_t> hs = handshake_bytes(w.t->info_hash, "-XX0001-incoming-001");
  // The head and the peer id in separate arrivals.
  ASSERT_TRUE(w.feed(c, std::vector<uint8_t>(hs.begin(), hs.begin() + 30)));
  ASSERT_TRUE(w.feed(c, std::vector<uint8_t>(hs.begin() + 30, hs.begin() + 48)));
  EXPECT_EQ(c->protocol_state, peer_state::incoming_peer_id);
  EXPECT_EQ(c->torrent, w.t);
  ASSERT_TRUE(w.feed(c, std::vector<uint8_t>(hs.begin() + 48, hs.end())));
  EXPECT_EQ(c->protocol_state, peer_state::length);
  EXPECT_TRUE(c->handshake_completed);
  EXPECT_TRUE(c->incoming);
  EXPECT_TRUE(c->supports_extensions);
  ASSERT_NE(c->entry, nullptr);
  EXPECT_EQ(c->entry->peer_id, id_of("-XX0001-incoming-001"));
  // The port stays unknown until the peer's extension handshake gives one.
  EXPECT_EQ(c->entry->port, kUnknownPeerPort);
  EXPECT_EQ(c->entry->address, 0x0A000009u);
  EXPECT_TRUE(logged(u"[Unknown XX/0001]: Handshake completed"));

  std::vector<uint8_t> expected(wire::handshake_size);
  // Our handshake carries our own peer id, set on the connection above.
  wire::Handshake ours = wire::build_handshake(w.t->info_hash, id_of("-VX123B-ourselves-01"));
  std::copy(ours.begin(), ours.end(), expected.begin());
  // The extension handshake follows, with our metadata extension, port, request queue size and
  // client version.
  expected = concat({expected, extended("d1:md11:ut_metadatai2ee1:pi40000e4:reqqi500e1:v14:Vellox 1.1.2.0e")});
  // A full bitfield; the last byte keeps pieces 96 to 99 and leaves its four spare bits clear.
  std::vector<uint8_t> bits(13, 0xFF);
  bits[12] = 0xF0;
  const uint32_t order[] = {0, 99, 1, 98, 2, 97, 3, 96, 4, 95, 5, 94, 6, 93, 7, 92};
  // Clears each piece in the order. For example piece 99 is byte 12, mask 0x80>>3, which is 0x10.
  for (uint32_t p : order) bits[p / 8] &= uint8_t(~(0x80 >> (p % 8)));
  expected = concat({expected, message(msg::bitfield, bits)});
  // Haves for order[13] down to order[0], that is 93, 6, 94 and so on back to 0; pieces 7 and 92
  // are never announced.
  for (int i = 13; i >= 0; --i) expected = concat({expected, message(msg::have, be32s({order[i]}))});
  EXPECT_EQ(PeerWorld::take_output(c), expected);
  // Queued behind our handshake, which is never held: nothing waits.
  EXPECT_FALSE(c->flags & handler_flag::send_hold);
}

TEST(PeerHandshake, IncomingRefusals) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(PeerWorld&)> bytes;
    std::function<void(PeerWorld&)> prepare;
    // The line that must be logged for the case.
    std::u16string line;  // empty: closes silently
    // Whether the tracker handoff hook must have been called.
    bool hook_called = false;
  };
  const std::vector<Case> cases = {
      // Not a plain handshake: taken for an encrypted one, whose hash never comes.
      {"garbage", [](PeerWorld&) { return std::vector<uint8_t>(kMaxBytesBeforeSync, 'x'); }, {},
       u"Disconnect: Bad encrypted handshake (no sync)"},
      {"unknown info hash", [](PeerWorld&) { return handshake_bytes(id_of("another-hash-0000001"), "-XX0001-aaaa"); },
       {}, u"Disconnect: No such torrent"},
      {"torrent not running", [](PeerWorld& w) { return handshake_bytes(w.t->info_hash, "-XX0001-aaaa"); },
       [](PeerWorld& w) { w.t->state = 0; }, u"Disconnect: No such torrent"},
      {"GET without the tracker", [](PeerWorld&) {
         // A GET padded to the sync limit; without the tracker enabled it is read as an encrypted
         // handshake that never syncs.
         std::string s = "GET /announce?info_hash=x HTTP/1.0\r\n\r\n";
         s.resize(kMaxBytesBeforeSync, ' ');
         return std::vector<uint8_t>(s.begin(), s.end());
       }, {}, u"Disconnect: Bad encrypted handshake (no sync)"},
      {"post with the tracker", [](PeerWorld&) {
         // This request line is 25 bytes long, which the hook below checks was handed over whole.
         std::string s = "post /announce HTTP/1.0\r\n";
         return std::vector<uint8_t>(s.begin(), s.end());
       }, [](PeerWorld&) { settings().engine.bt_enable_tracker = true; }, u"", true},
      {"too many connections", [](PeerWorld& w) { return handshake_bytes(w.t->info_hash, "-XX0001-aaaa"); },
       [](PeerWorld& w) {
         // A global limit of one connection, which the incoming connection runs into.
         settings().general.conns_globally = 1;
         apply_settings(w.engine);
       }, u""},
      {"torrent full", [](PeerWorld& w) { return handshake_bytes(w.t->info_hash, "-XX0001-aaaa"); },
       [](PeerWorld& w) {
         // A per-torrent limit of one, already used by another connected peer.
         settings().general.conns_per_torrent = 1;
         apply_settings(w.engine);
         w.connected(0x0A0000FE, "-XX0001-other-peer-1");
       }, u""},
      {"already connected peer", [](PeerWorld& w) { return handshake_bytes(w.t->info_hash, "-XX0001-twice-000001"); },
       [](PeerWorld& w) { w.connected(0x0A000009, "-XX0001-twice-000001"); }, u""},
      {"ourselves", [](PeerWorld& w) { return handshake_bytes(w.t->info_hash, "-VX123B-ourselves-01"); }, {}, u""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PeerWorld w;
    if (k.prepare) k.prepare(w);
    bool hook_called = false;
    w.engine.peer_hooks.tracker_handoff = [&](PeerConnection& p) {
      hook_called = true;
      // The handoff sees the receive chain untouched: all 25 bytes of the request line.
      EXPECT_EQ(p.receive_chain.size(), 25u);  // nothing consumed
    };
    // Counts taken before the incoming connection, so the refusal can be shown to leave no
    // connection behind.
    const size_t entries = w.t->peer_entries.size();
    const size_t connections = w.t->connections.size();
    PeerConnection* c = incoming(w);
    c->own_id = id_of("-VX123B-ourselves-01");
    uint64_t id = c->id();
    EXPECT_FALSE(w.feed(c, k.bytes(w)));
    EXPECT_FALSE(w.alive(id));
    EXPECT_EQ(hook_called, k.hook_called);
    if (!k.line.empty()) {
      EXPECT_TRUE(logged(k.line));
    } else {
      // A refusal without a line must log no Disconnect at all.
      for (const auto& line : test::log_lines()) EXPECT_EQ(line.find(u"Disconnect"), std::u16string::npos);
    }
    EXPECT_EQ(w.t->connections.size(), connections);
    // A refusal may leave at most one new entry, and no entry keeps more than one reference.
    EXPECT_LE(w.t->peer_entries.size(), entries + 1);
    for (auto& e : w.t->peer_entries) EXPECT_LE(e->references, 1);
  }
}

TEST(PeerHandshake, OutgoingHandshakeReply) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(PeerWorld&)> reply;
    bool completes;
    std::u16string line;
  };
  const std::vector<Case> cases = {
      {"good", [](PeerWorld& w) { return handshake_bytes(w.t->info_hash, "-XX0001-remote-00001", false); }, true,
       u"Handshake completed"},
      {"other info hash", [](PeerWorld&) { return handshake_bytes(id_of("another-hash-0000001"), "-XX0001-r"); },
       false, u"Disconnect: Invalid header"},
      {"bad header", [](PeerWorld& w) {
         auto b = handshake_bytes(w.t->info_hash, "-XX0001-r");
         b[5] = 'x';
         return b;
       }, false, u"Disconnect: Invalid header"},
      {"ourselves", [](PeerWorld& w) { return handshake_bytes(w.t->info_hash, "-VX123B-ourselves-01"); }, false, u""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PeerWorld w;
    // Holding piece 0 of ten gives the two-byte bitfield 0x80 0x00 that the good case expects.
    w.have_pieces(0, 1);
    PeerEntry& e = w.add_entry(0x0A000011, 6881);
    // A nonzero attempt count, which the completed handshake resets to 0.
    e.attempts = 3;
    const int32_t half_open = w.engine.counters.half_open;
    const uint64_t handshakes = w.engine.counters.outgoing_handshakes;
    // Opening the connection counts it as half-open, both globally and in the torrent.
    PeerConnection* c = open_peer_connection(*w.table, *w.t, e);
    c->own_id = id_of("-VX123B-ourselves-01");
    EXPECT_EQ(w.engine.counters.half_open, half_open + 1);
    EXPECT_EQ(w.t->half_open, 1u);
    // Pretend the connect went through.
    c->remote_address = e.address;
    // Marks the socket as connecting, so the empty feed below is taken as the connect completing.
    c->protocol_state = peer_state::connecting;
    uint64_t id = c->id();
    // The completed connect stops being half-open, sends our handshake and waits for the reply
    // with the connect timeout.
    ASSERT_TRUE(w.feed(c, {}));
    EXPECT_EQ(w.engine.counters.half_open, half_open);
    EXPECT_EQ(w.t->half_open, 0u);
    EXPECT_EQ(c->protocol_state, peer_state::handshake_sent);
    EXPECT_EQ(c->error_state, peer_state::failed);
    EXPECT_EQ(c->timeout, kPeerConnectTimeout);
    wire::Handshake ours = wire::build_handshake(w.t->info_hash, c->own_id);
    EXPECT_EQ(PeerWorld::take_output(c), std::vector<uint8_t>(ours.begin(), ours.end()));

    // feed's result matches whether the reply was accepted.
    EXPECT_EQ(w.feed(c, k.reply(w)), k.completes);
    if (!k.line.empty()) {
      EXPECT_TRUE(logged(k.line));
    }
    if (k.completes) {
      EXPECT_EQ(w.engine.counters.outgoing_handshakes, handshakes + 1);
      EXPECT_EQ(e.peer_id, id_of("-XX0001-remote-00001"));
      EXPECT_TRUE(e.has_peer_id);
      EXPECT_EQ(e.attempts, 0);
      // The reply had its extension bit cleared, so the connection does not use extensions.
      EXPECT_FALSE(c->supports_extensions);
      // No extension handshake to a peer without the bit; the bitfield.
      EXPECT_EQ(PeerWorld::take_output(c), message(msg::bitfield, {0x80, 0x00}));
    } else {
      EXPECT_FALSE(w.alive(id));
      EXPECT_EQ(e.connection, nullptr);
      EXPECT_EQ(e.references, 0);
      // Only the handshake from our own peer id bans the entry.
      EXPECT_EQ(e.banned, std::string(k.name) == "ourselves");
    }
  }
}

TEST(PeerFailures, ErrorsLogCloseAndScore) {
  struct Case {
    const char* name;
    // Whether the error comes after the connect went through.
    bool connected;  // failed after the connection was made
    int error;
    std::u16string line;
    uint16_t attempts_after;
  };
  // Starting from one attempt: a refused or timed-out connect raises the count to 3, while the
  // other errors leave it at 1.
  const std::vector<Case> cases = {
      {"refused", false, err::connection_refused, u"Disconnect: Peer error: ", 3},
      {"connect timed out", false, err::timed_out, u"Disconnect: Peer error: ", 3},
      {"connect reset", false, 10054, u"Disconnect: Peer error: ", 1},
      {"timed out", true, err::timed_out, u"Disconnect: Timed out", 1},
      {"end of stream", true, err::connection_closed, u"Disconnect: Peer EOF.", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PeerWorld w;
    PeerEntry& e = w.add_entry(0x0A000011, 6881);
    e.attempts = 1;
    const int32_t half_open = w.engine.counters.half_open;
    PeerConnection* c = open_peer_connection(*w.table, *w.t, e);
    c->remote_address = e.address;
    c->protocol_state = peer_state::connecting;  // as if connecting
    if (k.connected) {
      // Completes the connect first, so the error arrives on an established connection.
      ASSERT_TRUE(w.feed(c, {}));
    }
    uint64_t id = c->id();
    // on_error records the error; the following process() closes the connection and logs the
    // reason.
    c->on_error(k.error);
    c->process();
    EXPECT_FALSE(w.alive(id));
    EXPECT_EQ(w.engine.counters.half_open, half_open);
    EXPECT_EQ(w.t->half_open, 0u);
    EXPECT_EQ(e.attempts, k.attempts_after);
    bool found = false;
    for (const auto& line : test::log_lines()) found |= line.find(k.line) != std::u16string::npos;
    EXPECT_TRUE(found);
    // The entry's last attempt is stamped with the current time.
    EXPECT_EQ(e.last_attempt, now_seconds());
    EXPECT_EQ(e.connection, nullptr);
  }
}

// --- Control, sending and closing --------------------------------------------------

TEST(PeerControl, SendHold) {
  PeerWorld w;
  PeerConnection* c = w.connected();
  // A have is held rather than sent at once, for up to 30 seconds.
  c->send_message(msg::have, wire::u32_payload(1));
  EXPECT_TRUE(c->flags & handler_flag::send_hold);
  EXPECT_EQ(c->hold_seconds, 30);
  // The shorter hold of a cancel replaces the longer one.
  c->send_message(msg::cancel, wire::block_payload(0, 0, 16384));  // a smaller hold shortens it
  EXPECT_EQ(c->hold_seconds, 1);
  c->send_message(msg::not_interested);  // a larger one does not extend it
  EXPECT_EQ(c->hold_seconds, 1);
  // The tick flushes what was held: a have of 9 bytes, a cancel of 17 and a not-interested of 5
  // make 31.
  c->peer_tick();
  EXPECT_FALSE(c->flags & handler_flag::send_hold);
  EXPECT_TRUE(logged(u"Sending 31 bytes of aggregated data"));
  // With output already waiting, nothing is held.
  c->send_message(msg::have, wire::u32_payload(2));
  EXPECT_FALSE(c->flags & handler_flag::send_hold);
  PeerWorld::take_output(c);
  c->send_message(msg::not_interested);
  EXPECT_EQ(c->hold_seconds, 2);
  // Sending piece data ends the hold at once and clears the seconds.
  c->send_message(msg::piece, be32s({0, 0}));  // piece data is never held
  EXPECT_FALSE(c->flags & handler_flag::send_hold);
  EXPECT_EQ(c->hold_seconds, 0);
  PeerWorld::take_output(c);
  // Requests, interest, unchoke and the extension handshake release what is
  // held: all of it leaves at the end of this pass.
  for (uint8_t id : {msg::request, msg::interested, msg::unchoke, msg::extended}) {
    SCOPED_TRACE(int(id));
    c->send_message(msg::have, wire::u32_payload(3));
    ASSERT_TRUE(c->flags & handler_flag::send_hold);
    // Cleared so that the check below shows the releasing message sets it again.
    c->flags &= uint8_t(~handler_flag::needs_processing);
    const auto ref = wire::block_payload(0, 0, 16384);
    // A request carries a block payload; the other three are sent without one.
    c->send_message(id, id == msg::request ? std::span<const uint8_t>(ref) : std::span<const uint8_t>());
    EXPECT_FALSE(c->flags & handler_flag::send_hold);
    EXPECT_TRUE(c->flags & handler_flag::needs_processing);
    PeerWorld::take_output(c);
  }
  c->send_keepalive();
  // A keep-alive sets a five-second hold, yet its frame is in the send chain for take_output.
  EXPECT_EQ(c->hold_seconds, 5);
  EXPECT_EQ(PeerWorld::take_output(c), frame(0));
  EXPECT_TRUE(logged(u"Send Keepalive"));
}

TEST(PeerControl, KeepaliveAfterTwoMinutesOfSilence) {
  PeerWorld w;
  PeerConnection* c = w.connected();
  // 119 seconds of silence are not yet enough for a keep-alive.
  c->last_sent = now_seconds() - 119;
  c->peer_tick();
  EXPECT_TRUE(c->send_chain.empty());
  // At 120 seconds the tick sends one and stamps last_sent with the current time.
  c->last_sent = now_seconds() - 120;
  c->peer_tick();
  EXPECT_EQ(PeerWorld::take_output(c), frame(0));
  EXPECT_EQ(c->last_sent, now_seconds());
}

TEST(PeerControl, ChokeAndInterest) {
  PeerWorld w;
  w.have_pieces(0, 10);
  PeerConnection* c = w.connected();
  // Before the handshake, a choke change is ignored: the state stays choked and nothing is queued.
  c->handshake_completed = false;
  c->set_choke(false);  // before the handshake: nothing
  EXPECT_TRUE(c->we_choke);
  EXPECT_TRUE(c->send_chain.empty());
  c->handshake_completed = true;
  c->set_choke(false);
  EXPECT_FALSE(c->never_unchoked);
  // An upload queued while unchoked, which the choke below must drop.
  c->uploads.push_back(std::make_unique<UploadRequest>());
  // Unchoking again is no change, so no second message is queued.
  c->set_choke(false);  // no change: nothing sent
  c->set_choke(true);
  EXPECT_TRUE(c->uploads.empty());
  EXPECT_EQ(PeerWorld::take_output(c), concat({message(msg::unchoke), message(msg::choke)}));
  EXPECT_TRUE(logged(u"Send Unchoke"));
  EXPECT_TRUE(logged(u"Send Choke"));

  w.t->mark_not_had(4);
  // 0x08 announces piece 4, the one piece we lack.
  ASSERT_TRUE(w.feed(c, message(msg::bitfield, {0x08, 0})));
  EXPECT_TRUE(c->we_interested);
  EXPECT_EQ(c->rate.download_weight, 9);  // interested × normal priority
  // Pausing the torrent turns interest off and lowers the download weight.
  w.t->state |= kStatePaused;
  c->update_interest();
  EXPECT_FALSE(c->we_interested);
  EXPECT_EQ(c->rate.download_weight, 3);
  w.t->state &= uint8_t(~kStatePaused);
  // Not requestable and not paused: interest stays off.
  w.t->set_requestable(4, false);
  c->update_interest();
  EXPECT_FALSE(c->we_interested);
  // An outstanding request keeps interest on, even when the piece cannot be requested.
  c->requests = {{4, 0, 0, 16384}};  // outstanding requests keep the interest
  c->update_interest();
  EXPECT_TRUE(c->we_interested);
  c->requests.clear();
  // Each change of interest put a message on the wire, in order.
  EXPECT_EQ(PeerWorld::take_output(c), concat({message(msg::interested), message(msg::not_interested),
                                                 message(msg::interested)}));
}

TEST(PeerControl, TheViewShowsTheConnectionAndItsChokeReachesTheWire) {
  PeerWorld w;
  PeerConnection* c = w.connected(0x0A000001, "-XX0001-peer-aaaa-01");
  PeerConnection* other = w.connected(0x0A000002, "-XX0001-peer-bbbb-01");
  ASSERT_TRUE(w.feed(c, message(msg::interested)));
  c->rate.download_average = 700;
  c->rate.upload_average = 300;
  c->snubbed = true;
  c->offered_piece = 5;
  c->requests = {{4, 1, 16384, 16384}};
  PeerWorld::take_output(c);

  // The same connection through the PeerView interface that the picker and choker use.
  PeerView& v = *c;
  EXPECT_TRUE(v.is_interested());
  EXPECT_FALSE(static_cast<PeerView&>(*other).is_interested());
  EXPECT_TRUE(v.is_snubbed());
  EXPECT_EQ(v.download_average(), 700u);
  EXPECT_EQ(v.upload_average(), 300u);
  EXPECT_EQ(v.offered(), 5);
  // waits_for matches the outstanding request's piece and block; the other piece and block numbers
  // do not match.
  EXPECT_TRUE(v.waits_for(4, 1));
  EXPECT_FALSE(v.waits_for(4, 0));
  EXPECT_FALSE(v.waits_for(1, 1));
  EXPECT_TRUE(v.is_choked());
  // Never unchoked, so the connection still counts as a newcomer; the unchoke below ends that.
  EXPECT_TRUE(v.is_newcomer());

  v.set_optimistic(true);
  v.set_optimistic_turn(true);
  EXPECT_TRUE(c->optimistic_unchoke);
  EXPECT_TRUE(c->optimistic_turn);
  EXPECT_TRUE(v.is_optimistic() && v.had_optimistic_turn());
  v.set_choke(false);
  EXPECT_FALSE(c->we_choke);
  EXPECT_FALSE(v.is_choked());
  EXPECT_FALSE(v.is_newcomer());
  EXPECT_EQ(PeerWorld::take_output(c), message(msg::unchoke));

  // The torrent's peers as the picker and choker get them: its connections.
  const std::vector<PeerView*> views = peer_views(*w.t);
  // The views are the torrent's connections, in list order.
  EXPECT_EQ(views, (std::vector<PeerView*>{c, other}));
  // A closed connection drops out of the views at once.
  other->close_peer();
  EXPECT_EQ(peer_views(*w.t), std::vector<PeerView*>{c});
}

TEST(PeerControl, ClosingDetachesEverything) {
  PeerWorld w;
  const int32_t connections = w.engine.counters.connections;
  PeerConnection* a = w.connected(0x0A000001, "-XX0001-peer-aaaa-01");
  PeerConnection* b = w.connected(0x0A000002, "-XX0001-peer-bbbb-01");
  PeerConnection* c = w.connected(0x0A000003, "-XX0001-peer-cccc-01");
  EXPECT_EQ(w.engine.counters.connections, connections + 3);
  // 0xFF and 0x80 announce nine pieces, all of which the close must take back out.
  ASSERT_TRUE(w.feed(a, message(msg::bitfield, {0xFF, 0x80})));
  ASSERT_TRUE(w.feed(a, message(msg::interested)));
  ASSERT_TRUE(a->peer_interested);
  std::vector<bool> told;
  // Installed after the interested message, so it records only the change the close causes.
  w.engine.peer_hooks.interest_changed = [&](Torrent&, PeerConnection& p) { told.push_back(p.peer_interested); };
  a->requests = {{1, 0, 0, 16384}};
  std::vector<uint32_t> returned;
  w.engine.peer_hooks.return_request = [&](Torrent&, uint32_t piece, uint32_t) { returned.push_back(piece); };
  PeerEntry* e = a->entry;
  uint64_t id = a->id();
  // Closing reports the lost interest, returns the outstanding request, removes the counted pieces
  // and frees the entry.
  a->close_peer();
  EXPECT_EQ(told, std::vector<bool>{false});
  EXPECT_EQ(returned, std::vector<uint32_t>{1});
  EXPECT_EQ(w.availability(), std::vector<uint16_t>(10, 0));
  EXPECT_EQ(e->connection, nullptr);
  EXPECT_EQ(e->references, 0);
  EXPECT_EQ(e->last_seen, now_seconds());
  // The last connection took the closed one's place.
  EXPECT_EQ(w.t->connections, (std::vector<PeerConnection*>{c, b}));
  EXPECT_EQ(c->list_position, 0u);
  EXPECT_EQ(b->list_position, 1u);
  // Gone at its next processing.
  EXPECT_TRUE(w.alive(id));
  // The object lives on until its next processing, which removes it and lowers the connection
  // count.
  a->process();
  EXPECT_FALSE(w.alive(id));
  EXPECT_EQ(w.engine.counters.connections, connections + 2);
  // The torrent closes connections through its engine's peers.
  w.engine.peers->close_peer(*b);
  EXPECT_EQ(w.t->connections, std::vector<PeerConnection*>{c});
}

// --- Two connections over loopback --------------------------------------------------

struct Loopback {
  EngineServices engine;  // first in, last out
  // Buffers for the network thread's streams.
  BufferPool pool;
  // A manual clock, so timeouts and seconds advance only when pump moves it.
  ManualClock clock;
  std::unique_ptr<NetworkThread> net;
  // Disk jobs captured by the queue hook instead of running.
  std::vector<std::unique_ptr<DiskJob>> jobs;
  std::unique_ptr<Torrent> leecher;  // not listed: only outgoing
  Torrent* seeder = nullptr;         // listed: found by incoming connections
  PeerConnection* in = nullptr;
  ListenSocket* listener = nullptr;

  Loopback() {
    install_peer_torrent_hooks(engine);
    // Keeps every queued disk job, so the tests can find the leecher's write among them.
    engine.torrent_hooks.queue_job = [this](std::unique_ptr<DiskJob> job) { jobs.push_back(std::move(job)); };
    // Settings are global, so each fixture starts from the defaults before applying them.
    settings() = Settings();
    apply_settings(engine);
    NetworkThread::Options o;
    o.lock = &engine.lock;
    o.pool = &pool;
    o.clock = &clock;
    net = std::make_unique<NetworkThread>(o);
    // Both torrents share one info hash, so the leecher's handshake finds the seeder.
    const Sha1Digest hash = id_of("loopback-info-hash-1");
    seeder = add_to_torrent_list(engine, test::make_torrent(4, 32768, 32768, hash));
    // The seeder holds all four pieces.
    for (uint32_t i = 0; i < 4; ++i) seeder->mark_had(i);
    leecher = test::make_torrent(4, 32768, 32768, hash);
    leecher->set_services(engine);
    listener = net->table().create<ListenSocket>();
    // Each accepted socket becomes an incoming peer connection with a fixed peer id.
    listener->hooks().accepted = [this](os::SocketHandle s, uint32_t address, uint16_t) {
      in = accept_peer_connection(net->table(), engine, s, address);
      in->own_id = id_of("-VX123B-seeder-00001");
    };
    // The engine's once-a-second work for handshook connections.
    net->hooks.engine_tick = [this](uint32_t, bool one_second) {
      if (!one_second) return;
      for (Torrent* t : {seeder, leecher.get()}) {
        // Iterates over a copy, because a tick may close a connection and change the list.
        std::vector<PeerConnection*> list = t->connections;
        for (PeerConnection* c : list)
          if (c->handshake_completed) c->peer_tick();
      }
    };
    log_clear();
    // Logs every peer line, which the loopback tests search.
    set_peer_log_filter(0);
    set_peer_log_mask(0xFFFFFFFF);
  }
  ~Loopback() {
    // Peer hooks are cleared before the network thread is destroyed, while the test's captures
    // still exist.
    engine.peer_hooks = {};
    net.reset();
    // The seeder was listed in the engine's torrents, so it is taken out again.
    take_from_torrent_list(engine.torrents, seeder);
    set_peer_log_mask(0);
  }
  // A quarter second per pass: every fourth pass is a new second.
  template <class Done>
  bool pump(Done done, int passes = 400) {
    for (int i = 0; i < passes; ++i) {
      if (done()) return true;
      clock.advance_ms(250);
      // Waits up to 5 ms of real time for socket events on the loopback sockets.
      net->run_once(5);
    }
    return done();
  }
};

TEST(PeerLoopback, TwoConnectionsExchangeHandshakesBitfieldsAndControlMessages) {
  Loopback l;
  // Port 0 lets the system pick a free port; the entry below reads it back with bound_port().
  ASSERT_TRUE(l.listener->open_listener(test::kLoopbackAddress, 0));
  // The port our extension handshake announces, which both entries below take up.
  settings().general.bind_port = 51515;
  apply_settings(l.engine);

  // The leecher's picker hands out both blocks of piece 0.
  l.engine.peer_hooks.pick_blocks = [](Torrent& t, const Bitfield& bits, std::span<OutstandingRequest> out) {
    // Hands out blocks only once, and only when the peer has piece 0 and there is room for both.
    if (t.find_partial(0) || !bits.get(0) || out.size() < 2) return size_t{0};
    PartialPiece& p = t.start_partial(0);
    for (uint32_t b = 0; b < 2; ++b) {
      p.block_states[b] |= kBlockRequested;
      out[b] = {0, b, b * 16384, 16384};
    }
    // Both blocks are requested, and the piece cannot be picked again.
    p.not_requested = 0;
    t.set_requestable(0, false);
    return size_t{2};
  };

  // The seeder's address and listening port, as a peer list would give them.
  PeerEntry& e = *l.leecher->peer_entries.emplace_back(std::make_unique<PeerEntry>());
  e.address = test::kLoopbackAddress;
  e.port = l.listener->bound_port();
  PeerConnection* out = open_peer_connection(l.net->table(), *l.leecher, e);
  out->own_id = id_of("-VX123B-leecher-0001");

  // Handshakes, extension handshakes and the seeder's bitfield; the
  // leecher becomes interested.
  ASSERT_TRUE(l.pump([&] {
    // Waits for both handshakes, both extension handshakes, the seeder's full bitfield and the
    // leecher's interest.
    return l.in && l.in->handshake_completed && out->handshake_completed && out->peer_pieces == 4 &&
           !out->client_text.empty() && !l.in->client_text.empty() && l.in->peer_interested;
  }));
  EXPECT_EQ(l.engine.counters.half_open, 0);
  EXPECT_EQ(out->client_text, u"Vellox 1.1.2.0");
  EXPECT_EQ(e.peer_id, id_of("-VX123B-seeder-00001"));
  EXPECT_EQ(e.port, 51515);  // from the extension handshake
  ASSERT_NE(l.in->entry, nullptr);
  EXPECT_EQ(l.in->entry->peer_id, id_of("-VX123B-leecher-0001"));
  EXPECT_EQ(l.in->entry->port, 51515);
  // Four pieces announced in a four-piece torrent make the entry a seed.
  EXPECT_TRUE(e.is_seed);
  EXPECT_TRUE(out->we_interested);
  EXPECT_EQ(l.in->peer_pieces, 0u);  // the leecher had nothing to announce

  // The seeder unchokes; the leecher requests both blocks.
  l.in->set_choke(false);
  // The two requests arrive at the seeder as two queued uploads.
  ASSERT_TRUE(l.pump([&] { return l.in->uploads.size() == 2; }));
  EXPECT_EQ(out->requests.size(), 2u);

  // One block arrives (sent by hand, as the upload path would).
  std::vector<uint8_t> block = test::pattern(16384, 5);
  // Piece 0 at offset 0, followed by the block bytes.
  l.in->send_message(msg::piece, concat({be32s({0, 0}), block}));
  // (The seeder's upload reads are captured too; the write is the leecher's.)
  auto written = [&]() -> DiskJob* {
    for (auto& j : l.jobs)
      if (j->kind == DiskJobKind::write) return j.get();
    return nullptr;
  };
  ASSERT_TRUE(l.pump([&] { return written() != nullptr; }));
  EXPECT_EQ(*written()->buffer, block);
  // The delivered block removed one of the two outstanding requests.
  EXPECT_EQ(out->requests.size(), 1u);

  // The leecher cancels the other, announces a piece and keeps alive.
  out->cancel_request(0, 1);
  l.leecher->mark_had(3);
  out->send_have(3);
  out->send_keepalive();
  // The seeder dropped the cancelled upload, counted the have and logged the keep-alive.
  ASSERT_TRUE(l.pump([&] { return l.in->uploads.size() == 1 && l.in->peer_pieces == 1 && test::logged(u"Got KeepAlive"); }));
  // The have raised the seeder's availability of piece 3 to 1.
  EXPECT_EQ(test::key_availability_of(*l.seeder, 3), 1u);

  // The seeder chokes; the leecher loses interest.
  l.in->set_choke(true);
  ASSERT_TRUE(l.pump([&] { return out->peer_chokes; }));
  out->set_interested(false);
  ASSERT_TRUE(l.pump([&] { return !l.in->peer_interested; }));

  // The leecher leaves; the seeder sees the end of the stream.
  const uint64_t in_id = l.in->id();
  out->close_peer();
  // The seeder reads the end of the stream and removes its connection.
  ASSERT_TRUE(l.pump([&] { return l.net->table().find(in_id) == nullptr; }));
  EXPECT_TRUE(l.seeder->connections.empty());
  EXPECT_TRUE(l.leecher->connections.empty());
  // Closing took the leecher's piece 3 out of the seeder's availability.
  EXPECT_EQ(test::key_availability_of(*l.seeder, 3), 0u);

  // Both sides' traffic, as the log shows it.
  const std::u16string leecher_side = u"127.0.0.1       : [Vellox/123B    ]: ";
  for (std::u16string_view line : {
           u"Connecting: port ", u"Incoming connection from 127.0.0.1", u"Handshake completed",
           u"Send Interested", u"Got Interested", u"Send Unchoke", u"Got Unchoke", u"Requesting 0: 0->16384",
           u"Requesting 0: 16384->16384", u"Got Request: 0:0->16384", u"Got Request: 0:16384->16384",
           u"Got Piece: 0:0->16384", u"Cancelling 0: 16384->16384", u"Got Cancel: 0:16384->16384",
           u"Send Have 3", u"Got Have 3", u"Send Keepalive", u"Got KeepAlive", u"Send Choke", u"Got Choke",
           u"Send Not Interested", u"Got Not Interested", u"Disconnect: Peer EOF.", u"bytes of aggregated data"}) {
    bool found = false;
    for (const auto& logged_line : test::log_lines()) found |= logged_line.find(line) != std::u16string::npos;
    EXPECT_TRUE(found) << std::string(line.begin(), line.end());
  }
  EXPECT_TRUE(test::logged(leecher_side + u"Got Have 3"));
  // Prints the whole log to the test output.
  for (const auto& line : test::log_lines()) std::printf("%s\n", wide_to_utf8(line).c_str());
  EXPECT_FALSE(test::logged(u"Disconnect: Bad packet"));
}

TEST(PeerLoopback, RefusedConnectRaisesTheFailureScore) {
  Loopback l;
  ASSERT_TRUE(l.listener->open_listener(test::kLoopbackAddress, 0));
  // The port is read while bound; closing the listener leaves nothing accepting on it.
  const uint16_t port = l.listener->bound_port();
  l.listener->close_listener();  // nothing listens there now

  PeerEntry& e = *l.leecher->peer_entries.emplace_back(std::make_unique<PeerEntry>());
  e.address = test::kLoopbackAddress;
  e.port = port;
  e.attempts = 1;
  PeerConnection* c = open_peer_connection(l.net->table(), *l.leecher, e);
  const uint64_t id = c->id();
  ASSERT_TRUE(l.pump([&] { return l.net->table().find(id) == nullptr; }));
  // A refused connect raises the count from 1 to 3, as in the failure table above.
  EXPECT_EQ(e.attempts, 3);
  EXPECT_EQ(e.connection, nullptr);
  EXPECT_EQ(l.leecher->half_open, 0u);
  EXPECT_EQ(l.engine.counters.half_open, 0);
  EXPECT_TRUE(test::logged(wformat(u"Connecting: port %d", port)));
  bool found = false;
  for (const auto& line : test::log_lines()) found |= line.find(u"Disconnect: Peer error: ") != std::u16string::npos;
  EXPECT_TRUE(found);
}

TEST(PeerLoopback, APeerThatClosesAPlainDialIsDialledEncryptedAtTheNextPass) {
  Loopback l;
  // The first connection is closed as soon as it is accepted, like a peer
  // that takes only encrypted ones; the next is answered by our own side.
  int accepted = 0;
  // Closes the first accepted socket at once and accepts the next as our own incoming connection.
  l.listener->hooks().accepted = [&](os::SocketHandle s, uint32_t address, uint16_t) {
    if (accepted++ == 0) {
      os::close_socket(s);
      return;
    }
    l.in = accept_peer_connection(l.net->table(), l.engine, s, address);
    l.in->own_id = id_of("-VX123B-seeder-00001");
  };
  ASSERT_TRUE(l.listener->open_listener(test::kLoopbackAddress, 0));
  // Gives the engine's ticker the table in which it opens retries.
  l.engine.ticker.table = &l.net->table();
  PeerEntry& e = *l.leecher->peer_entries.emplace_back(std::make_unique<PeerEntry>());
  e.address = test::kLoopbackAddress;
  e.port = l.listener->bound_port();
  e.attempts = 1;  // as the attempt counted it
  const uint64_t plain_id = open_peer_connection(l.net->table(), *l.leecher, e)->id();
  ASSERT_TRUE(l.pump([&] { return l.net->table().find(plain_id) == nullptr; }));
  // The closed plaintext dial marks the entry for an encrypted dial and a prompt retry, and the
  // torrent for a retry as well.
  EXPECT_TRUE(e.dial_encrypted);
  EXPECT_TRUE(e.retry_soon);
  EXPECT_TRUE(l.leecher->retry_soon);

  // The retry counts one more attempt and opens a new connection for the entry.
  l.engine.ticker.prompt_retries(*l.leecher);
  EXPECT_EQ(e.attempts, 2);
  ASSERT_NE(e.connection, nullptr);
  PeerConnection* out = e.connection;
  out->own_id = id_of("-VX123B-leecher-0001");
  ASSERT_TRUE(l.pump([&] { return l.in && l.in->handshake_completed && out->handshake_completed && out->peer_pieces == 4; }));
  EXPECT_EQ(accepted, 2);
  // Plaintext was offered and our answering side accepted it, so the stream is not encrypted.
  EXPECT_FALSE(out->stream_encrypted());  // plaintext offered: our answering side takes it
  EXPECT_EQ(e.peer_id, id_of("-VX123B-seeder-00001"));
  EXPECT_EQ(e.attempts, 0);
  size_t lines = 0;
  for (const auto& line : test::log_lines()) lines += line.find(u"Encrypted handshake: plaintext") != std::u16string::npos;
  // Both ends log the plaintext choice, which makes two lines.
  EXPECT_EQ(lines, 2u);  // both ends
  out->send_keepalive();
  ASSERT_TRUE(l.pump([&] { return test::logged(u"Got KeepAlive"); }));
}

TEST(PeerLoopback, SilentPeersTimeOut) {
  // An outgoing handshake unanswered for 10 seconds; an incoming connection
  // that says nothing for 30.
  Loopback l;
  // Accepted sockets are kept open without a connection, so our side sees neither data nor an end
  // of stream.
  std::vector<os::SocketHandle> held;
  l.listener->hooks().accepted = [&](os::SocketHandle s, uint32_t, uint16_t) { held.push_back(s); };
  ASSERT_TRUE(l.listener->open_listener(test::kLoopbackAddress, 0));
  PeerEntry& e = *l.leecher->peer_entries.emplace_back(std::make_unique<PeerEntry>());
  e.address = test::kLoopbackAddress;
  e.port = l.listener->bound_port();
  PeerConnection* c = open_peer_connection(l.net->table(), *l.leecher, e);
  const uint64_t id = c->id();
  // The handshake has been sent and accepted, and the peer never answers it.
  ASSERT_TRUE(l.pump([&] { return c->protocol_state == peer_state::handshake_sent && !held.empty(); }));
  const int64_t waited_from = now_seconds();
  ASSERT_TRUE(l.pump([&] { return l.net->table().find(id) == nullptr; }));
  // With 250 ms passes the connect timeout ends between 9 and 11 seconds later.
  EXPECT_GE(now_seconds() - waited_from, 9);
  EXPECT_LE(now_seconds() - waited_from, 11);
  EXPECT_TRUE(test::logged(u"Disconnect: Timed out"));
  EXPECT_EQ(e.attempts, 0);  // only failed connects count

  // Now the other way round: a raw client that never writes.
  log_clear();
  l.listener->hooks().accepted = [&](os::SocketHandle s, uint32_t address, uint16_t) {
    l.in = accept_peer_connection(l.net->table(), l.engine, s, address);
  };
  int error = 0;
  // A bare socket that connects and then never writes.
  os::SocketHandle raw = os::open_tcp_socket(&error);
  ASSERT_NE(raw, os::invalid_socket);
  int r = os::connect_ipv4(raw, test::kLoopbackAddress, l.listener->bound_port());
  // A nonblocking connect may still be in progress when the call returns.
  ASSERT_TRUE(r == 0 || r == err::would_block);
  ASSERT_TRUE(l.pump([&] { return l.in != nullptr; }));
  const uint64_t in_id = l.in->id();
  const int64_t accepted_at = now_seconds();
  ASSERT_TRUE(l.pump([&] { return l.net->table().find(in_id) == nullptr; }));
  // The incoming timeout ends between 29 and 31 seconds after the accept.
  EXPECT_GE(now_seconds() - accepted_at, 29);
  EXPECT_LE(now_seconds() - accepted_at, 31);
  EXPECT_TRUE(test::logged(u"Disconnect: Timed out"));
  os::close_socket(raw);
  for (os::SocketHandle s : held) os::close_socket(s);
}

}  // namespace
}  // namespace vx
