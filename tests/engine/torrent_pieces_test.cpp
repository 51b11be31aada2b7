/*
 * These tests walk a Torrent through the life of its pieces: loading metainfo, tracking
 * availability, starting partial pieces, receiving blocks, hash checks, banning peers that send
 * bad data, disk errors and finishing the download. Most tests get a torrent from the fixture's
 * make_torrent and a FakeDisk that holds disk jobs in a queue until run_all runs them.
 * install_fake_connection_hooks and add_peer link FakeConnection objects, which record the haves,
 * cancels and closes sent to them. deliver_piece feeds in a whole piece from the given senders,
 * and can corrupt it. The disk must be watched before delivery so the write and hash jobs are
 * captured, and checks on have, bans and references only hold after run_all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/smart_ban.h"
#include "engine/torrent_test_fixture.h"
#include "platform/error_codes.h"

namespace vx {
namespace {

using test::FakeConnection;
using test::FakeDisk;
using test::FileSpec;

// The fixture provides the engine services and helpers such as make_torrent that the TEST_F cases
// below use.
class TorrentPieces : public test::TorrentTest {};

// --- loading ---------------------------------------------------------------------------------

TEST_F(TorrentPieces, NewTorrentHasTheDocumentedDefaults) {
  Torrent t;
  // Services are attached before any check, as every test here does, because load_metainfo and
  // disk_error run against them.
  t.set_services(engine);
  EXPECT_EQ(t.queue_order, -1);
  EXPECT_EQ(t.bandwidth_priority, 1);
  EXPECT_EQ(t.dht_flags, kDhtAllowed);
  EXPECT_EQ(t.flags2, kFlag2Untouched | kFlag2SeedGoalPending);
  EXPECT_EQ(t.block_size, 16384u);
  EXPECT_EQ(t.state, 0);
  EXPECT_EQ(t.pieces_had, 0u);
  EXPECT_TRUE(t.peer_entries.empty());
  EXPECT_TRUE(t.partial_pieces.empty());
  ASSERT_NE(t.storage, nullptr);
  EXPECT_EQ(t.storage->file_count(), 0u);
}

// The two files total 100000 bytes. With 32768-byte pieces that makes 4 pieces, since 3 pieces
// only cover 98304 bytes. The last piece holds 1696 bytes.
TEST_F(TorrentPieces, LoadMetainfoCopiesLayoutHashesAndTrackerTiers) {
  Metainfo m = test::make_metainfo({{"a.bin", 40000}, {"b.bin", 60000}}, 32768);
  m.is_private = true;
  m.comment = u"hello";
  m.creation_date = 1234;
  m.torrent_path = u"/x/set.torrent";
  Torrent t;
  t.set_services(engine);
  ASSERT_TRUE(t.load_metainfo(m));
  EXPECT_EQ(t.piece_count, 4u);
  EXPECT_EQ(t.piece_length, 32768u);
  EXPECT_EQ(t.piece_hashes, m.piece_hashes);
  EXPECT_EQ(t.total_size(), 100000u);
  // Index 3 is the short final piece, and index 4 is past the end, so its size is 0.
  EXPECT_EQ(t.piece_size(3), 100000u - 3 * 32768u);
  EXPECT_EQ(t.piece_size(4), 0u);
  // 1696 bytes fit in one 16384-byte block, so piece 3 has a single block of 1696 bytes. A full
  // 32768-byte piece has two blocks of 16384.
  EXPECT_EQ(t.block_count(3), 1u);
  EXPECT_EQ(t.block_length(0, 1), 16384u);
  EXPECT_EQ(t.block_length(3, 0), 100000u - 3 * 32768u);
  EXPECT_EQ(t.storage->file_count(), 2u);
  EXPECT_TRUE(t.storage->multi_file());
  EXPECT_EQ(t.name(), u"set");
  EXPECT_EQ(t.have.size(), 4u);
  // Empty tiers are not kept.
  ASSERT_EQ(t.tracker_urls.size(), 2u);
  EXPECT_EQ(t.tracker_urls[0].size(), 2u);
  EXPECT_EQ(t.tracker_urls[1][0], u"udp://c.example");
  // The private flag is added on top of the default kDhtAllowed and does not replace it.
  EXPECT_EQ(t.dht_flags, kDhtAllowed | kDhtPrivate);
  EXPECT_EQ(t.comment, u"hello");
  EXPECT_EQ(t.creation_date, 1234u);
  EXPECT_EQ(t.torrent_path, u"/x/set.torrent");
  // Everything is wanted and nothing started.
  EXPECT_EQ(t.requestable.count(), 4u);
  EXPECT_EQ(t.unstarted.count(), 4u);
  EXPECT_EQ(t.unwanted_pieces, 0u);
}

// Each case breaks one field of a valid 100000-byte value, and load_metainfo must refuse it.
TEST_F(TorrentPieces, LoadMetainfoRefusesAnInconsistentValue) {
  const Metainfo good = test::make_metainfo({{"a.bin", 100000}}, 32768);
  struct Case {
    const char* what;
    void (*spoil)(Metainfo&);
  };
  const Case cases[] = {
      {"no pieces", [](Metainfo& m) { m.piece_count = 0; }},
      {"hash list short", [](Metainfo& m) { m.piece_hashes.pop_back(); }},
      {"count does not cover the size", [](Metainfo& m) { m.piece_count = 3; }},
      {"no files", [](Metainfo& m) { m.files.clear(); }},
      {"zero piece length", [](Metainfo& m) { m.piece_length = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Metainfo m = good;
    c.spoil(m);
    Torrent t;
    t.set_services(engine);
    EXPECT_FALSE(t.load_metainfo(m));
    // A refused load leaves piece_count at 0, so no partial layout is left behind.
    EXPECT_EQ(t.piece_count, 0u);
  }
}

// --- piece keys ------------------------------------------------------------------------------

TEST_F(TorrentPieces, AvailabilitySaturatesWithoutTouchingTheClass) {
  auto t = make_torrent({{"a.bin", 100000}}, 32768);
  const uint8_t cls = key_class(t->piece_keys[1]);
  for (int i = 0; i < 5000; ++i) t->add_availability(1);
  EXPECT_EQ(key_availability(t->piece_keys[1]), 4095);
  EXPECT_EQ(key_class(t->piece_keys[1]), cls);
  for (int i = 0; i < 5000; ++i) t->remove_availability(1);
  EXPECT_EQ(key_availability(t->piece_keys[1]), 0);
  EXPECT_EQ(key_class(t->piece_keys[1]), cls);
  // Out-of-range pieces are ignored.
  t->add_availability(99);
}

// Piece 0 and piece 3 are set in the peer bitfield. Adding the bitfield twice and piece 2 once
// gives availabilities of 2, 0, 1 and 2. Subtracting the bitfield once brings pieces 0 and 3 down
// to 1.
TEST_F(TorrentPieces, WholePeerBitfieldsAddAndSubtract) {
  auto t = make_torrent({{"a.bin", 100000}}, 32768);
  Bitfield peer(4);
  peer.set(0);
  peer.set(3);
  t->add_availability(peer);
  t->add_availability(peer);
  t->add_availability(2);
  EXPECT_EQ(key_availability(t->piece_keys[0]), 2);
  EXPECT_EQ(key_availability(t->piece_keys[1]), 0);
  EXPECT_EQ(key_availability(t->piece_keys[2]), 1);
  EXPECT_EQ(key_availability(t->piece_keys[3]), 2);
  t->subtract_availability(peer);
  EXPECT_EQ(key_availability(t->piece_keys[0]), 1);
  EXPECT_EQ(key_availability(t->piece_keys[3]), 1);
}

// Piece 3 is the 1696-byte piece, so its partial record starts with one block, which is neither
// requested nor received.
TEST_F(TorrentPieces, StartPartialClearsUnstartedAndCountsBlocks) {
  auto t = make_torrent({{"a.bin", 100000}}, 32768);
  PartialPiece& p = t->start_partial(3);
  EXPECT_EQ(p.blocks, 1u);
  EXPECT_EQ(p.not_requested, 1u);
  EXPECT_EQ(p.not_received, 1u);
  EXPECT_FALSE(t->unstarted[3]);
  EXPECT_TRUE(t->requestable[3]);
  EXPECT_EQ(t->find_partial(3), &p);
  EXPECT_EQ(t->find_partial(2), nullptr);
  // Calling start_partial again on a piece already started returns the existing record and does
  // not add a second one.
  EXPECT_EQ(&t->start_partial(3), &p);  // never twice
}

// --- a piece arrives -------------------------------------------------------------------------

TEST_F(TorrentPieces, VerifiedPieceIsHadAnnouncedAndReleasesItsSenders) {
  // The same scenario runs with piece-complete logging off and then on. Only the log line should
  // differ between the two runs.
  for (bool logging : {false, true}) {
    SCOPED_TRACE(logging);
    log_clear();
    auto t = make_torrent({{"a.bin", 100000}}, 32768);
    FakeDisk disk(engine);
    disk.watch(*t);
    FakeConnection a, b, waiting;
    waiting.handshake = false;
    test::install_fake_connection_hooks(*t, logging ? kLogPieceComplete : 0);
    PeerEntry& ea = test::add_peer(*t, a, 1);
    PeerEntry& eb = test::add_peer(*t, b, 2);
    // This connection is added without a peer entry and has not finished its handshake.
    t->connections.push_back(waiting.handle());

    // Each of the two 16384-byte blocks of piece 1 comes from a different sender. Each block
    // record holds one reference on its sender, next to the connection's own reference, so both
    // counts are 2 until the piece is verified.
    deliver_piece(*t, 1, {&ea, &eb});
    EXPECT_EQ(t->bytes_had, 32768u);
    EXPECT_EQ(t->downloaded, 32768u);
    EXPECT_EQ(ea.references, 2);
    EXPECT_EQ(eb.references, 2);
    EXPECT_FALSE(t->flags2 & kFlag2Untouched);
    EXPECT_EQ(disk.queued(DiskJobKind::write), 2u);

    // Running the queued writes and the hash check marks the piece as had and drops the partial
    // record. Running them also releases the block records' references and sends a have to
    // connections that have finished their handshake.
    disk.run_all();
    EXPECT_TRUE(t->have[1]);
    EXPECT_EQ(t->pieces_had, 1u);
    EXPECT_EQ(t->bytes_had, 32768u);  // counted once, when the blocks came
    EXPECT_EQ(t->find_partial(1), nullptr);
    EXPECT_FALSE(t->requestable[1]);
    EXPECT_EQ(ea.references, 1);
    EXPECT_EQ(eb.references, 1);
    EXPECT_EQ(a.haves, std::vector<uint32_t>{1});
    EXPECT_EQ(b.haves, std::vector<uint32_t>{1});
    EXPECT_TRUE(waiting.haves.empty());  // no handshake yet
    EXPECT_EQ(test::log_contains("a.bin: Piece 1 complete"), logging);
    EXPECT_EQ(t->storage->pending_jobs.load(), 0);
  }
}

// With super seeding on, a verified piece is still marked as had, but no have message goes out.
TEST_F(TorrentPieces, SuperSeedingSendsNoHave) {
  auto t = make_torrent({{"a.bin", 100000}}, 32768);
  FakeDisk disk(engine);
  disk.watch(*t);
  FakeConnection a;
  test::install_fake_connection_hooks(*t);
  test::add_peer(*t, a, 1);
  t->flags2 |= kFlag2SuperSeeding;
  deliver_piece(*t, 0, {});
  disk.run_all();
  EXPECT_TRUE(t->have[0]);
  EXPECT_TRUE(a.haves.empty());
}

// Block 1 was requested twice, as in end game. When one copy arrives, the extra request flags are
// cleared and a cancel for (piece 0, block 1) goes to every connection that has finished its
// handshake, including the one that sent the block.
TEST_F(TorrentPieces, EndGameDuplicateIsCancelledOnEveryHandshookConnection) {
  auto t = make_torrent({{"a.bin", 100000}}, 32768);
  FakeDisk disk(engine);
  disk.watch(*t);
  FakeConnection a, b, fresh;
  fresh.handshake = false;
  test::install_fake_connection_hooks(*t);
  PeerEntry& ea = test::add_peer(*t, a, 1);
  test::add_peer(*t, b, 2);
  t->connections.push_back(fresh.handle());
  PartialPiece& p = t->start_partial(0);
  p.block_states[1] = kBlockRequested | kBlockRequestedTwice | kBlockInPass;
  ASSERT_TRUE(t->block_received(0, 1, make_disk_block(test::content(16384, 16384)), &ea));
  EXPECT_EQ(p.block_states[1] & (kBlockRequestedTwice | kBlockInPass), 0);
  const std::vector<std::pair<uint32_t, uint32_t>> expected{{0, 1}};
  EXPECT_EQ(a.cancels, expected);
  EXPECT_EQ(b.cancels, expected);
  EXPECT_TRUE(fresh.cancels.empty());
}

TEST_F(TorrentPieces, LastMissingBlockOfAPieceAsksForTheHeldWritesToGoOut) {
  // 300000 bytes in 65536-byte pieces gives 4 blocks of 16384 per piece. The disk is not watched
  // here, so all five writes stay in the queue and can be inspected.
  auto t = make_torrent({{"a.bin", 300000}}, 65536);  // 4 blocks per piece
  FakeDisk disk(engine);
  t->start_partial(1);
  t->start_partial(2);
  // Out of order, with another piece's block in between: only the block
  // that completes piece 1 flushes.
  const std::vector<std::pair<uint32_t, uint32_t>> arrivals = {{1, 2}, {1, 0}, {2, 0}, {1, 3}, {1, 1}};
  for (auto [piece, block] : arrivals) {
    // The byte offset of a block is piece * 65536 + block * 16384. For example, (1, 3) starts at
    // 114688.
    const uint64_t at = uint64_t(piece) * 65536 + uint64_t(block) * 16384;
    ASSERT_TRUE(t->block_received(piece, block, make_disk_block(test::content(at, 16384)), nullptr));
  }
  ASSERT_EQ(disk.queued(DiskJobKind::write), arrivals.size());
  std::vector<bool> flushing;
  for (const auto& j : disk.jobs()) flushing.push_back(j->flush_writes);
  // Piece 1 is complete only with the fifth arrival, (1, 1), so only that write flushes. Piece 2
  // gets just block 0.
  EXPECT_EQ(flushing, (std::vector<bool>{false, false, false, false, true}));
}

// Blocks are refused when the piece was never started, when the index is beyond its two blocks,
// when the length is wrong, or when the block is already being written or has been received.
// bytes_had therefore grows only once.
TEST_F(TorrentPieces, BlockIsRefusedTwiceAndOutsideItsPiece) {
  auto t = make_torrent({{"a.bin", 100000}}, 32768);
  FakeDisk disk(engine);
  disk.watch(*t);
  EXPECT_FALSE(t->block_received(0, 0, make_disk_block(16384), nullptr));  // not partial
  t->start_partial(0);
  EXPECT_FALSE(t->block_received(0, 2, make_disk_block(16384), nullptr));  // no block 2
  EXPECT_FALSE(t->block_received(0, 0, make_disk_block(100), nullptr));    // too short
  EXPECT_TRUE(t->block_received(0, 0, make_disk_block(test::content(0, 16384)), nullptr));
  EXPECT_FALSE(t->block_received(0, 0, make_disk_block(test::content(0, 16384)), nullptr));  // writing
  disk.run_all();
  EXPECT_FALSE(t->block_received(0, 0, make_disk_block(test::content(0, 16384)), nullptr));  // received
  EXPECT_EQ(t->bytes_had, 16384u);
}

// --- hash failures ---------------------------------------------------------------------------

TEST_F(TorrentPieces, ASharedFailedPieceBansOnlyThePeerWhoseBlocksDifferOnceItPasses) {
  // Piece 2 fails seven times with blocks from two senders. Because the failure is shared, neither
  // sender is counted as failing, but each failure wastes the whole 65536-byte piece.
  auto t = make_torrent({{"a.bin", 300000}}, 65536);  // 4 blocks per piece
  FakeDisk disk(engine);
  disk.watch(*t);
  FakeConnection liar, honest, bystander;
  test::install_fake_connection_hooks(*t);
  PeerEntry& el = test::add_peer(*t, liar, 1);
  PeerEntry& eh = test::add_peer(*t, honest, 2);
  PeerEntry& ec = test::add_peer(*t, bystander, 3);

  for (int failure = 1; failure <= 7; ++failure) {
    SCOPED_TRACE(failure);
    // The liar sent blocks 0 and 2 (block 0 corrupt), the honest peer 1 and 3.
    deliver_piece(*t, 2, {&el, &eh}, /*corrupt=*/true);
    disk.run_all();
    EXPECT_EQ(t->hash_failures, uint32_t(failure));
    EXPECT_EQ(test::log_occurrences("*** a.bin: PIECE 2 FAILED HASH CHECK"), size_t(failure));
    // Shared: nobody is counted or banned yet, however often it fails.
    EXPECT_EQ(el.hash_failures, 0);
    EXPECT_EQ(eh.hash_failures, 0);
    EXPECT_FALSE(el.banned || eh.banned || liar.closed || honest.closed);
    // The piece starts over once its blocks were read back and recorded.
    PartialPiece* p = t->find_partial(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->not_received, 4u);
    for (uint8_t st : p->block_states) EXPECT_EQ(st, 0);
    for (PeerEntry* sender : p->senders) EXPECT_EQ(sender, nullptr);
    EXPECT_TRUE(t->requestable[2]);
    EXPECT_EQ(t->bytes_had, 0u);
    EXPECT_EQ(t->wasted_bytes, uint64_t(failure) * 65536);
  }
  // All the failures of piece 2 are kept in a single suspect record.
  ASSERT_EQ(t->suspect_pieces.size(), 1u);

  // Fetched again from one peer: the first to ask keeps it, the others do
  // not see it.
  Bitfield all(t->piece_count);
  all.set_all();
  Bitfield scratch;
  // The honest peer asks first and gets nullptr. The bystander gets bits with piece 2 cleared and
  // the other pieces kept, so only the first peer fetches piece 2 again.
  EXPECT_EQ(bits_for_picking(*t, &eh, all, scratch), nullptr);
  const Bitfield* other = bits_for_picking(*t, &ec, all, scratch);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->get(2));
  EXPECT_TRUE(other->get(1));

  // When the piece passes with data from one sender, the recorded block digests are compared with
  // the good data. Only the sender whose blocks differed is banned and closed, and the suspect
  // record is dropped.
  deliver_piece(*t, 2, {&eh});
  disk.run_all();
  EXPECT_TRUE(t->have[2]);
  EXPECT_TRUE(el.banned);
  EXPECT_TRUE(liar.closed);
  EXPECT_FALSE(eh.banned);
  EXPECT_FALSE(honest.closed);
  EXPECT_FALSE(bystander.closed);
  EXPECT_TRUE(test::log_contains("*** a.bin: BANNED 0.0.0.1:6881, it sent bad data in piece 2"));
  EXPECT_TRUE(t->suspect_pieces.empty());
  // Every record gave its references back: the connections' own remain.
  EXPECT_EQ(eh.references, 1);
  EXPECT_EQ(ec.references, 1);
  // The banned peer's entry stays in the list. Only the references held by block records are
  // released.
  EXPECT_EQ(t->peer_entries.size(), 3u);
  EXPECT_FALSE(t->has_state(kStateError));  // a bad piece never stops the torrent
}

// Here every failure has a single sender, so that peer's count rises each time. It is banned and
// closed on the sixth failure, and piece 1 is left out of its picking bits every time.
TEST_F(TorrentPieces, APeerThatFailsAPieceAloneIsCountedBannedOnTheSixthAndNotAskedForItAgain) {
  auto t = make_torrent({{"a.bin", 300000}}, 65536);
  FakeDisk disk(engine);
  disk.watch(*t);
  FakeConnection a, b;
  test::install_fake_connection_hooks(*t);
  PeerEntry& ea = test::add_peer(*t, a, 1);
  PeerEntry& eb = test::add_peer(*t, b, 2);
  Bitfield all(t->piece_count);
  all.set_all();
  for (int failure = 1; failure <= 6; ++failure) {
    SCOPED_TRACE(failure);
    deliver_piece(*t, 1, {&ea}, /*corrupt=*/true);
    disk.run_all();
    EXPECT_EQ(ea.hash_failures, failure);
    EXPECT_EQ(ea.banned, failure == 6);
    EXPECT_EQ(a.closed, failure == 6);
    Bitfield scratch;
    const Bitfield* bits = bits_for_picking(*t, &ea, all, scratch);
    ASSERT_NE(bits, nullptr);
    EXPECT_FALSE(bits->get(1));
  }
  EXPECT_EQ(eb.hash_failures, 0);
  EXPECT_FALSE(b.closed);
}

// 40000 bytes split into blocks of 16384, 16384 and 7232. Flipping byte 16389 changes only block
// 1. So a's digest for block 0 equals the good digest, b's digest for block 1 differs, c's is
// good, and the entry for block 7 has no good digest to compare against.
TEST(SmartBan, BlocksAreJudgedAgainstTheGoodDataBySender) {
  std::vector<uint8_t> good(40000);
  for (size_t i = 0; i < good.size(); ++i) good[i] = uint8_t(i * 13);
  const std::vector<Sha1Digest> digests = block_digests(good, 16384);
  ASSERT_EQ(digests.size(), 3u);  // the last block is short
  std::vector<uint8_t> bad = good;
  bad[16384 + 5] ^= 1;
  const std::vector<Sha1Digest> bad_digests = block_digests(bad, 16384);
  PeerEntry a, b, c;
  SuspectPiece s;
  s.blocks = {{0, &a, bad_digests[0]}, {1, &b, bad_digests[1]}, {2, &a, bad_digests[2]},
              {1, &c, digests[1]},     {7, &c, bad_digests[1]}};  // past the piece: not judged
  EXPECT_EQ(senders_of_bad_blocks(s, digests), std::vector<PeerEntry*>{&b});
  s.blocks.push_back({0, &b, bad_digests[1]});
  // A second bad record from b still lists b only once.
  EXPECT_EQ(senders_of_bad_blocks(s, digests), std::vector<PeerEntry*>{&b});  // each once
}

// Piece 0 has two blocks, one from the restored-block sender and one from ea. The restored sender
// is never counted and holds no references, so ea is treated as the only sender and gets the
// failure.
TEST_F(TorrentPieces, RestoredBlocksAreNeverBlamed) {
  auto t = make_torrent({{"a.bin", 100000}}, 32768);
  FakeDisk disk(engine);
  disk.watch(*t);
  FakeConnection a;
  test::install_fake_connection_hooks(*t);
  PeerEntry& ea = test::add_peer(*t, a, 1);
  deliver_piece(*t, 0, {restored_block_sender(), &ea}, /*corrupt=*/true);
  disk.run_all();
  EXPECT_EQ(ea.hash_failures, 1);
  EXPECT_EQ(restored_block_sender()->hash_failures, 0);
  EXPECT_EQ(restored_block_sender()->references, 0);
}

// --- disk errors -----------------------------------------------------------------------------

TEST_F(TorrentPieces, FailedWriteGivesTheBlockBackAndStopsWithTheSystemText) {
  auto t = make_torrent({{"a.bin", 100000}}, 32768);
  FakeDisk disk(engine);
  disk.watch(*t);
  FakeConnection a;
  test::install_fake_connection_hooks(*t);
  PeerEntry& ea = test::add_peer(*t, a, 1);
  std::vector<int> events;
  engine.torrent_hooks.notify_window = [&](Torrent&, int e) { events.push_back(e); };
  // The torrent is set running, checked and queued, so the test can show which of these flags the
  // error clears.
  t->state = kStateRunning | kStateChecked | kStateQueued;

  deliver_piece(*t, 0, {&ea});
  PartialPiece* p = t->find_partial(0);
  ASSERT_EQ(p->not_requested, 0u);
  disk.fail_next(DiskJobKind::write, err::disk_full);
  disk.run_all();
  EXPECT_EQ(t->bytes_had, 16384u);  // the other block made it
  EXPECT_EQ(p->not_requested, 1u);
  EXPECT_EQ(p->block_states[0], 0);
  EXPECT_EQ(p->senders[0], nullptr);
  EXPECT_EQ(ea.references, 2);  // connection + the block that was written
  EXPECT_TRUE(t->requestable[0]);
  EXPECT_TRUE(t->has_state(kStateError));
  EXPECT_FALSE(t->has_state(kStateRunning));
  EXPECT_TRUE(t->has_state(kStateChecked));  // only error 13 clears it
  EXPECT_FALSE(t->error_text.empty());
  EXPECT_EQ(events, std::vector<int>{kTorrentEventError});
  // The status text of a torrent in error begins with the 7-character prefix "Error: ".
  EXPECT_EQ(torrent_status_text(*t).substr(0, 7), u"Error: ");
}

// A failed hash read stops the torrent with an error but blames no sender, so no hash failure is
// counted and no failure line is logged. All 32768 bytes are wasted, and both blocks of piece 1
// are to be fetched again.
TEST_F(TorrentPieces, FailedHashReadResetsThePieceWithoutBlameOrLogLine) {
  auto t = make_torrent({{"a.bin", 100000}}, 32768);
  FakeDisk disk(engine);
  disk.watch(*t);
  FakeConnection a;
  test::install_fake_connection_hooks(*t);
  PeerEntry& ea = test::add_peer(*t, a, 1);
  deliver_piece(*t, 1, {&ea});
  disk.fail_next(DiskJobKind::hash, err::access_denied);
  disk.run_all();
  EXPECT_TRUE(t->has_state(kStateError));
  EXPECT_EQ(ea.hash_failures, 0);
  EXPECT_EQ(t->hash_failures, 0u);
  EXPECT_FALSE(test::log_contains("FAILED HASH CHECK"));
  EXPECT_EQ(t->bytes_had, 0u);
  EXPECT_EQ(t->wasted_bytes, 32768u);
  ASSERT_NE(t->find_partial(1), nullptr);
  EXPECT_EQ(t->find_partial(1)->not_received, 2u);
  EXPECT_EQ(ea.references, 1);
}

// Each disk error sets the error state and clears running. Checked is cleared only for
// invalid_data.
TEST_F(TorrentPieces, InvalidDataErrorAlsoClearsChecked) {
  struct Case {
    int code;
    bool still_checked;
  };
  for (const Case c : {Case{err::invalid_data, false}, Case{err::disk_full, true}, Case{err::access_denied, true}}) {
    SCOPED_TRACE(c.code);
    Torrent t;
    t.set_services(engine);
    t.state = kStateChecked | kStateRunning;
    t.disk_error(c.code);
    EXPECT_EQ(t.has_state(kStateChecked), c.still_checked);
    EXPECT_TRUE(t.has_state(kStateError));
    EXPECT_FALSE(t.has_state(kStateRunning));
    EXPECT_FALSE(t.error_text.empty());
  }
}

// --- completion ------------------------------------------------------------------------------

TEST_F(TorrentPieces, LastWantedPieceFinishesATorrentWithSkippedFiles) {
  // Pieces 0-1 belong to the wanted file, 2-3 to the skipped one.
  auto t = make_torrent({{"want.bin", 65536}, {"skip.bin", 60000}}, 32768);
  // Priority 0 on file 1 leaves pieces 2 and 3 unwanted once the priorities are recomputed.
  t->set_file_priority(1, 0);
  t->recompute_priorities(true);
  ASSERT_EQ(t->unwanted_pieces, 2u);
  FakeDisk disk(engine);
  disk.watch(*t);
  FakeConnection seed, leech;
  test::install_fake_connection_hooks(*t);
  PeerEntry& es = test::add_peer(*t, seed, 1);
  es.is_seed = true;
  test::add_peer(*t, leech, 2);
  std::vector<int> events;
  int renumbered = 0;
  engine.torrent_hooks.notify_window = [&](Torrent&, int e) { events.push_back(e); };
  engine.torrent_hooks.renumber_queue = [&] { ++renumbered; };

  // After one of the two wanted pieces, progress is below 1000, no event fires and the seed stays
  // connected.
  deliver_piece(*t, 0, {});
  disk.run_all();
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(seed.closed);
  EXPECT_LT(t->progress(), 1000u);

  // The last wanted piece fires the finished event once and renumbers the queue once, even though
  // pieces 2 and 3 are still missing. Progress reaches 1000 because only wanted pieces count.
  deliver_piece(*t, 1, {});
  disk.run_all();
  EXPECT_EQ(events, std::vector<int>{kTorrentEventFinished});
  EXPECT_EQ(renumbered, 1);
  EXPECT_FALSE(t->have.all());
  EXPECT_TRUE(t->has_all_wanted());
  EXPECT_EQ(t->progress(), 1000u);
  EXPECT_TRUE(seed.closed);  // two seeds have nothing to exchange
  EXPECT_FALSE(leech.closed);
  // The leech stays connected and has been sent a have for each verified piece, in order.
  EXPECT_EQ(leech.haves, (std::vector<uint32_t>{0, 1}));
}

}  // namespace
}  // namespace vx
