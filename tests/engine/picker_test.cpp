#include "engine/picker.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/random.h"
#include "engine/metainfo.h"
#include "engine/piece_invariant.h"
#include "engine/torrent.h"
#include "engine/engine_services.h"
#include "fake_peer.h"
#include "storage/disk_job.h"
#include "support/torrent_builder.h"

namespace vx {
namespace {

using test::FakePeer;

constexpr uint32_t kBlock = 16384;

// A torrent over files of the given sizes (no disk: jobs are captured) and
// its peers as fakes of their views.
class PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.torrent_hooks.queue_job = [this](std::unique_ptr<DiskJob> job) { jobs.push_back(std::move(job)); };
    set_picker_random([this] { return scripted.empty() ? 0u : scripted[next_random++ % scripted.size()]; });
  }
  void TearDown() override {
    t.reset();
    set_picker_random(nullptr);
  }

  void load(const std::vector<uint64_t>& sizes, uint32_t piece_length = 4 * kBlock) {
    peers = test::FakePeers();
    test::TorrentBuilder builder;
    for (size_t i = 0; i < sizes.size(); ++i) builder.file("f" + std::to_string(i), sizes[i]);
    const Metainfo m = builder.piece_length(piece_length).name("set").filler_hashes('h').metainfo();
    t = std::make_unique<Torrent>();
    t->set_services(engine);
    ASSERT_TRUE(t->load_metainfo(m));
  }

  Bitfield bits(std::initializer_list<uint32_t> pieces) const {
    Bitfield b(t->piece_count);
    for (uint32_t p : pieces) b.set(p);
    return b;
  }
  Bitfield all() const {
    Bitfield b(t->piece_count);
    b.set_all();
    return b;
  }

  std::vector<OutstandingRequest> pick(const Bitfield& peer, uint32_t n, uint32_t few = 0) {
    std::vector<OutstandingRequest> out(n + 1);
    const uint32_t got = pick_blocks(*t, peer, out.data(), n, few);
    EXPECT_EQ(check_invariant(*t), "") << "after a pick";
    out.resize(got);
    return out;
  }

  // A peer of the torrent whose requests are `given`.
  FakePeer* peer_with(const std::vector<OutstandingRequest>& given) {
    FakePeer& p = peers.add();
    p.requests = given;
    return &p;
  }

  // What a peer that goes away does: its requests come off its list, then
  // go back to the torrent newest first.
  void give_back_all(FakePeer* p) {
    std::vector<OutstandingRequest> given_back;
    given_back.swap(p->requests);
    for (auto it = given_back.rbegin(); it != given_back.rend(); ++it)
      return_request(*t, peers.views(), it->piece, it->block);
  }

  void set_availability(uint32_t piece, int n) {
    for (int i = 0; i < n; ++i) t->add_availability(piece);
  }

  uint8_t state(uint32_t piece, uint32_t block) { return t->find_partial(piece)->block_states[block]; }

  EngineServices engine;  // first in, last out
  test::FakePeers peers;
  std::unique_ptr<Torrent> t;
  std::vector<std::unique_ptr<DiskJob>> jobs;
  std::vector<uint32_t> scripted;
  size_t next_random = 0;
};

// ---------------------------------------------------------------- new pieces

TEST_F(PickerTest, FewPiecesThresholdMasksAvailability) {
  // 12 pieces of one class; piece 11 is the rarest. With 3 pieces had and a
  // threshold of 4 the start is random among all; from 4 on it is the rarest.
  struct Case {
    uint32_t had;
    bool only_rarest;
  };
  for (const Case c : {Case{3, false}, Case{4, true}}) {
    SCOPED_TRACE(c.had);
    Mt19937 gen(20240601);
    set_picker_random([&gen] { return gen.next(); });
    std::set<uint32_t> started;
    for (int trial = 0; trial < 40; ++trial) {
      load({12 * 4 * kBlock});
      for (uint32_t i = 0; i < t->piece_count; ++i) {
        t->set_piece_class(i, 14);
        set_availability(i, i == 11 ? 1 : 3);
      }
      for (uint32_t i = 0; i < c.had; ++i) t->mark_had(i);
      const auto got = pick(all(), 4, 4);
      ASSERT_EQ(got.size(), 4u);
      for (const auto& r : got) EXPECT_EQ(r.piece, got[0].piece);
      started.insert(got[0].piece);
    }
    if (c.only_rarest) {
      EXPECT_EQ(started, std::set<uint32_t>{11});
    } else {
      EXPECT_GE(started.size(), 4u);
      EXPECT_GE(*started.begin(), c.had);  // never a piece already had
    }
  }
}

TEST_F(PickerTest, HighPriorityAndFileEndsComeFirst) {
  // File 0: pieces 0-3 normal and rare. File 1: pieces 4-7 high, common, with
  // a short last piece. Classes: 4 and 7 are 12; 0, 3, 5, 6 are 13 (ends of a
  // normal file tie with the middle of a high one); 1 and 2 are 14.
  load({4 * 4 * kBlock, 4 * 4 * kBlock - 1000});
  t->set_file_priority(1, 3);
  t->recompute_priorities(true);
  for (uint32_t i = 0; i < 8; ++i) set_availability(i, i < 4 ? 1 : 5);

  std::vector<uint32_t> order;
  for (int k = 0; k < 8; ++k) {
    const auto got = pick(all(), 4);
    ASSERT_EQ(got.size(), 4u);
    order.push_back(got[0].piece);
  }
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 7, 0, 3, 5, 6, 1, 2}));
  EXPECT_TRUE(pick(all(), 4).empty());
}

TEST_F(PickerTest, RequestsCarryOffsetsAndTheShortLastBlock) {
  load({2 * 4 * kBlock - 1000});
  const auto got = pick(bits({1}), 10);
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t b = 0; b < 4; ++b) {
    EXPECT_EQ(got[b].piece, 1u);
    EXPECT_EQ(got[b].block, b);
    EXPECT_EQ(got[b].begin, b * kBlock);
    EXPECT_EQ(got[b].length, b < 3 ? kBlock : kBlock - 1000);
  }
  // Every block asked: the piece leaves the requestable set, and says so.
  EXPECT_FALSE(t->requestable.get(1));
  EXPECT_TRUE(t->requestable_changed);
  EXPECT_EQ(t->find_partial(1)->not_requested, 0u);
}

TEST_F(PickerTest, SkippedPiecesAreNeverRequested) {
  load({4 * 4 * kBlock, 4 * 4 * kBlock});
  t->set_file_priority(0, 0);
  t->recompute_priorities(true);
  EXPECT_TRUE(pick(bits({0, 1, 2, 3}), 8).empty());
  EXPECT_TRUE(t->partial_pieces.empty());
  const auto got = pick(bits({2, 3, 4, 5}), 8);
  ASSERT_EQ(got.size(), 8u);
  for (const auto& r : got) EXPECT_GE(r.piece, 4u);
}

TEST_F(PickerTest, StartedPiecesAreFinishedFirst) {
  load({6 * 4 * kBlock});
  // Start pieces 1 and 2 with two blocks each; piece 2 is rarer (lower key).
  for (uint32_t p : {1u, 2u}) {
    PartialPiece& pp = t->start_partial(p);
    pp.block_states[0] = pp.block_states[1] = kBlockRequested;
    pp.not_requested = 2;
  }
  set_availability(1, 4);
  set_availability(2, 2);
  set_availability(4, 5);
  // A peer lacking piece 2 continues piece 1 first, then starts another.
  auto got = pick(bits({1, 4}), 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ((std::vector<uint32_t>{got[0].piece, got[1].piece, got[2].piece}), (std::vector<uint32_t>{1, 1, 4}));
  EXPECT_EQ(got[0].block, 2u);
  EXPECT_EQ(got[1].block, 3u);
  EXPECT_EQ(got[2].block, 0u);
  // A peer with both: the rarer started piece wins.
  got = pick(all(), 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].piece, 2u);
}

TEST_F(PickerTest, NothingToAskReturnsZero) {
  load({4 * 4 * kBlock});
  EXPECT_TRUE(pick(Bitfield(t->piece_count), 8).empty());
  EXPECT_TRUE(pick(all(), 0).empty());
  for (uint32_t i = 0; i < t->piece_count; ++i) t->mark_had(i);
  EXPECT_TRUE(pick(all(), 8).empty());
}

// ---------------------------------------------------------------- end game

class EndGameTest : public PickerTest {
 protected:
  // Two pieces of two blocks (the last one short), every block asked of A.
  void SetUp() override {
    PickerTest::SetUp();
    load({4 * kBlock - 100}, 2 * kBlock);
    a = peer_with(pick(all(), 10));
    ASSERT_EQ(a->requests.size(), 4u);
    ASSERT_TRUE(t->requestable.none());
    ASSERT_TRUE(check_end_game(*t));
  }

  // What a connection without outstanding requests is given.
  FakePeer* next_peer() { return peer_with(pick(all(), 10)); }

  FakePeer* a = nullptr;
};

TEST_F(EndGameTest, EntryMakesMissingPiecesRequestableAgain) {
  EXPECT_TRUE(t->flags2 & kFlag2EndGame);
  EXPECT_TRUE(t->requestable.get(0));
  EXPECT_TRUE(t->requestable.get(1));
  EXPECT_FALSE(check_end_game(*t));  // already in it
}

TEST_F(EndGameTest, EntryConditions) {
  struct Case {
    const char* name;
    void (*setup)(Torrent&);
  };
  const Case cases[] = {
      {"an unstarted piece", [](Torrent& t) { t.unstarted.set(1); }},
      {"a block nobody was asked for", [](Torrent& t) { t.make_block_requestable(*t.find_partial(0), 1); }},
      {"no partial piece", [](Torrent& t) { t.drop_partial_pieces(); }},  // last: it drops them for good
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t->flags2 &= uint8_t(~kFlag2EndGame);
    for (auto& p : t->partial_pieces) {
      std::fill(p->block_states.begin(), p->block_states.end(), kBlockRequested);
      p->not_requested = 0;
    }
    t->unstarted.clear_all();
    c.setup(*t);
    EXPECT_FALSE(check_end_game(*t));
    EXPECT_FALSE(t->flags2 & kFlag2EndGame);
  }
}

TEST_F(EndGameTest, DuplicatesPerPassAndArrivalEndsTheDuplicate) {
  // Each later peer gets one block not yet asked in this pass, pieces in
  // order; when every missing block was asked in the pass, a new pass of one
  // piece starts.
  FakePeer* b = next_peer();
  FakePeer* c = next_peer();
  FakePeer* d = next_peer();
  FakePeer* e = next_peer();
  ASSERT_EQ(b->requests.size(), 1u);
  EXPECT_EQ(b->requests[0], (OutstandingRequest{0, 0, 0, kBlock}));
  EXPECT_EQ(c->requests[0], (OutstandingRequest{0, 1, kBlock, kBlock}));
  EXPECT_EQ(d->requests[0], (OutstandingRequest{1, 0, 0, kBlock}));
  EXPECT_EQ(e->requests[0], (OutstandingRequest{1, 1, kBlock, kBlock - 100}));
  EXPECT_EQ(state(0, 0), kBlockRequested | kBlockRequestedTwice | kBlockInPass);

  scripted = {0};  // the new pass goes to the first exhausted piece
  FakePeer* f = next_peer();
  ASSERT_EQ(f->requests.size(), 1u);
  EXPECT_EQ(f->requests[0], (OutstandingRequest{0, 0, 0, kBlock}));
  EXPECT_EQ(state(0, 1), kBlockRequested | kBlockRequestedTwice);  // its pass bit was cleared

  // A delivers block (0, 0): it is no longer a duplicate nor in a pass (the
  // cancels to B and F are the connections' part, tested with them).
  a->drop_request(0, 0);
  ASSERT_TRUE(t->block_received(0, 0, make_disk_block(kBlock), nullptr));
  EXPECT_EQ(state(0, 0) & (kBlockRequestedTwice | kBlockInPass), 0);
  EXPECT_EQ(state(0, 1), kBlockRequested | kBlockRequestedTwice);
  ASSERT_EQ(jobs.size(), 1u);  // its write
  EXPECT_EQ(jobs[0]->kind, DiskJobKind::write);
}

TEST_F(EndGameTest, PeerWithoutTheMissingPiecesGetsNothing) {
  a->requests.clear();
  // Blocks of piece 1 arrive; a peer with only piece 1 has nothing to add.
  for (uint32_t b = 0; b < 2; ++b) {
    ASSERT_TRUE(t->block_received(1, b, make_disk_block(b ? kBlock - 100 : kBlock), nullptr));
    jobs.back()->result = 0;
    t->on_write_complete(*jobs.back());
  }
  EXPECT_TRUE(pick(bits({1}), 10).empty());
  EXPECT_EQ(pick(bits({0, 1}), 10).size(), 1u);
}

TEST_F(EndGameTest, PeerGoingAwayGivesBlocksBackAndLeavesEndGame) {
  FakePeer* b = next_peer();  // duplicate of (0, 0)
  give_back_all(a);
  // (0, 0) stays requested: B still waits for it. The rest is askable again.
  EXPECT_FALSE(t->flags2 & kFlag2EndGame);
  EXPECT_EQ(state(0, 0), kBlockRequested);
  EXPECT_EQ(t->find_partial(0)->not_requested, 1u);
  EXPECT_EQ(t->find_partial(1)->not_requested, 2u);
  EXPECT_TRUE(t->requestable.get(0));
  const auto got = pick(all(), 10);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& r : got) EXPECT_FALSE(r.piece == 0 && r.block == 0);
  EXPECT_EQ(b->requests.size(), 1u);
}

TEST_F(EndGameTest, ReturnedDuplicateCountsWhoElseWaits) {
  FakePeer* b = next_peer();  // (0, 0)
  next_peer();                // (0, 1)
  next_peer();                // (1, 0)
  next_peer();                // (1, 1)
  scripted = {0};
  FakePeer* f = next_peer();  // (0, 0) again, new pass
  ASSERT_EQ(f->requests[0], (OutstandingRequest{0, 0, 0, kBlock}));

  // B gives it back while A and F still wait: still a duplicate, out of the pass.
  b->requests.clear();
  return_request(*t, peers.views(), 0, 0, b);
  EXPECT_EQ(state(0, 0), kBlockRequested | kBlockRequestedTwice);
  // F gives it back while only A waits: an ordinary request again.
  f->requests.clear();
  return_request(*t, peers.views(), 0, 0, f);
  EXPECT_EQ(state(0, 0), kBlockRequested);
  EXPECT_TRUE(t->flags2 & kFlag2EndGame);
  // A gives it back: nobody waits, the block is askable and end game ends.
  a->requests.clear();
  return_request(*t, peers.views(), 0, 0, a);
  EXPECT_EQ(state(0, 0), 0);
  EXPECT_FALSE(t->flags2 & kFlag2EndGame);
  EXPECT_EQ(t->find_partial(0)->not_requested, 1u);
}

TEST_F(EndGameTest, ReturningAnArrivedBlockChangesNothing) {
  a->drop_request(0, 1);
  ASSERT_TRUE(t->block_received(0, 1, make_disk_block(kBlock), nullptr));
  return_request(*t, peers.views(), 0, 1, a);
  EXPECT_TRUE(state(0, 1) & kBlockRequested);
  EXPECT_EQ(t->find_partial(0)->not_requested, 0u);
  EXPECT_TRUE(t->flags2 & kFlag2EndGame);
}

// ---------------------------------------------------------------- super-seeding

TEST_F(PickerTest, SuperSeedChoiceOffersRarestUnofferedPieceThePeerLacks) {
  load({6 * 4 * kBlock});
  for (uint32_t i = 0; i < 6; ++i) t->mark_had(i);
  const int avail[6] = {1, 0, 0, 2, 0, 3};
  for (uint32_t i = 0; i < 6; ++i) set_availability(i, avail[i]);
  FakePeer* other = peer_with({});
  other->offered_piece = 2;

  // Lacks 0, 2, 3: 2 is offered elsewhere, so 0 (availability 1) wins over 3.
  EXPECT_EQ(super_seed_choice(*t, peers.views(), bits({1, 4, 5})), 0);
  // Ties among 1 and 4 (availability 0) are broken by the random choice.
  scripted = {1};
  next_random = 0;
  EXPECT_EQ(super_seed_choice(*t, peers.views(), bits({0, 3, 5})), 4);
  // Nothing left to offer.
  EXPECT_EQ(super_seed_choice(*t, peers.views(), bits({0, 1, 3, 4, 5})), -1);
  Bitfield none(t->piece_count);
  t->have.clear_all();
  EXPECT_EQ(super_seed_choice(*t, peers.views(), none), -1);
}

}  // namespace
}  // namespace vx
