// The choker: regular slots by rate, the optimistic unchoke and its
// rotation, extra slots under a global upload limit, the event form, and
// the timing from the engine's once-a-second step.
#include <gtest/gtest.h>

#include <set>

#include "engine/choker.h"
#include "engine/apply_settings.h"
#include "config/settings.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "tick_fixture.h"

namespace vx {
namespace {

using test::ConnectionSet;
using test::ScriptedRandom;
using test::SeededRandom;

std::set<PeerConnection*> unchoked(const Torrent& t) {
  std::set<PeerConnection*> out;
  for (PeerConnection* c : t.connections)
    if (!c->we_choke) out.insert(c);
  return out;
}

PeerConnection* optimistic(const Torrent& t) {
  PeerConnection* found = nullptr;
  for (PeerConnection* c : t.connections)
    if (c->optimistic_unchoke) {
      EXPECT_EQ(found, nullptr) << "two optimistic peers";
      found = c;
    }
  return found;
}

ChokerConfig three_slots() {
  ChokerConfig c;
  c.regular_slots = 3;  // ul_slots_per_torrent 4
  return c;
}

TEST(Choker, ThreeRegularSlotsAndOneOptimistic) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  ConnectionSet set(*t);
  std::vector<PeerConnection*> peers;
  for (uint32_t rate : {500u, 9000u, 100u, 7000u, 3000u, 8000u}) peers.push_back(&set.add(true, rate));
  set.add(false, 99999);  // not interested: never a candidate
  SeededRandom random;

  // Ten seconds: the periodic rechoke takes the three fastest.
  for (int s = 0; s < 10; ++s) choker_second(*t, three_slots(), random.source());
  EXPECT_EQ(t->unchoke_slots, 3);
  EXPECT_EQ(unchoked(*t), (std::set<PeerConnection*>{peers[1], peers[5], peers[3]}));
  EXPECT_EQ(optimistic(*t), nullptr);

  // Thirty seconds: one optimistic unchoke among the others.
  for (int s = 10; s < 30; ++s) choker_second(*t, three_slots(), random.source());
  EXPECT_EQ(t->optimistic_counter, 0);
  EXPECT_EQ(unchoked(*t).size(), 4u);
  PeerConnection* o = optimistic(*t);
  ASSERT_NE(o, nullptr);
  EXPECT_TRUE(o == peers[0] || o == peers[2] || o == peers[4]);
  EXPECT_FALSE(o->we_choke);
}

TEST(Choker, RatesComeFromDownloadsWhileAPieceIsInProgressElseFromUploads) {
  for (bool in_progress : {true, false}) {
    SCOPED_TRACE(in_progress);
    auto t = test::make_torrent(8);
    t->state |= kStateRunning;
    if (in_progress) t->start_partial(0);
    ConnectionSet set(*t);
    // a gives us the most, b takes the most from us.
    PeerConnection& a = set.add(true);
    PeerConnection& b = set.add(true);
    a.rate.download_average = 5000;
    a.rate.upload_average = 10;
    b.rate.download_average = 10;
    b.rate.upload_average = 5000;
    ChokerConfig c;
    c.regular_slots = 1;
    SeededRandom random;
    rechoke(*t, nullptr, c, random.source());
    EXPECT_EQ(unchoked(*t), std::set<PeerConnection*>{in_progress ? &a : &b});
  }
}

TEST(Choker, OptimisticPeerAmongTheFastestBecomesRegularAndAnotherGetsTheTurn) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  ConnectionSet set(*t);
  PeerConnection& fast = set.add(true, 100);
  PeerConnection& slow1 = set.add(true, 50);
  PeerConnection& slow2 = set.add(true, 40);
  PeerConnection& slow3 = set.add(true, 30);
  ChokerConfig c;
  c.regular_slots = 1;
  ScriptedRandom random;

  // slow1 starts as the regular slot; fast gets the optimistic unchoke.
  fast.rate.download_average = fast.rate.upload_average = 0;
  rechoke(*t, nullptr, c, random.source());
  ASSERT_EQ(unchoked(*t), std::set<PeerConnection*>{&slow1});
  random.values = {0};  // first pool entry: fast (never unchoked, listed first)
  rotate_optimistic(*t, random.source());
  ASSERT_EQ(optimistic(*t), &fast);

  // fast turns out to be the fastest: it keeps its unchoke as the regular
  // slot, slow1 loses it, and a new optimistic peer is chosen at once.
  fast.rate.download_average = fast.rate.upload_average = 100;
  random.values = {0};
  random.next = 0;
  rechoke(*t, nullptr, c, random.source());
  EXPECT_FALSE(fast.optimistic_unchoke);
  EXPECT_FALSE(fast.we_choke);
  PeerConnection* o = optimistic(*t);
  ASSERT_NE(o, nullptr);
  EXPECT_NE(o, &fast);
  EXPECT_FALSE(o->we_choke);
  EXPECT_EQ(unchoked(*t).size(), 2u);
  (void)slow2;
  (void)slow3;
}

TEST(Choker, NewcomersAreThreeTimesAsLikelyForTheOptimisticUnchoke) {
  // The pool holds the newcomer three times and the other peer once; each
  // of the four draws picks one entry.
  int newcomer_wins = 0;
  for (uint32_t draw = 0; draw < 4; ++draw) {
    auto t = test::make_torrent(8);
    t->state |= kStateRunning;
    ConnectionSet set(*t);
    PeerConnection& veteran = set.add(true);
    PeerConnection& newcomer = set.add(true);
    veteran.never_unchoked = false;  // unchoked before, choked again since
    ScriptedRandom random;
    random.values = {draw};
    rotate_optimistic(*t, random.source());
    if (optimistic(*t) == &newcomer) ++newcomer_wins;
    EXPECT_TRUE(optimistic(*t) == &newcomer || optimistic(*t) == &veteran);
  }
  EXPECT_EQ(newcomer_wins, 3);
}

TEST(Choker, EveryEligiblePeerGetsATurnBeforeTheRoundStartsAgain) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  ConnectionSet set(*t);
  std::vector<PeerConnection*> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(&set.add(true));
  SeededRandom random(7);
  std::set<PeerConnection*> had_turn;
  for (int round = 0; round < 3; ++round) {
    rotate_optimistic(*t, random.source());
    PeerConnection* o = optimistic(*t);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(had_turn.insert(o).second) << "a peer had two turns in one round";
    EXPECT_EQ(unchoked(*t), std::set<PeerConnection*>{o});  // the previous one was choked
  }
  // Everyone had a turn: the flags are cleared and a new round begins.
  rotate_optimistic(*t, random.source());
  ASSERT_NE(optimistic(*t), nullptr);
  int turns = 0;
  for (PeerConnection* c : peers) turns += c->optimistic_turn;
  EXPECT_EQ(turns, 1);
}

TEST(Choker, ExtraSlotsUnderTheGlobalUploadLimit) {
  struct Case {
    const char* what;
    bool feature;
    uint32_t global_limit;
    uint32_t torrent_limit;
    uint64_t rate;
    uint8_t extra_before;
    uint32_t random_byte;
    uint8_t extra_after;
  };
  const Case cases[] = {
      {"below 90%, byte 128: one more", true, 10240, 0, 8192, 0, 128, 1},
      {"below 90%, byte 129: unchanged", true, 10240, 0, 8192, 0, 129, 0},
      {"below 90%, at the maximum", true, 10240, 0, 8192, 7, 0, 7},
      {"at 90%: one fewer", true, 10240, 0, 9216, 3, 5, 2},
      {"at 90%, none to remove", true, 10240, 0, 9216, 0, 5, 0},
      {"torrent limit smaller and used up", true, 102400, 8192, 8192, 2, 5, 1},
      {"torrent limit larger: global counts", true, 10240, 102400, 8192, 2, 5, 3},
      {"no global limit", true, 0, 8192, 10, 3, 5, 0},
      {"feature off", false, 10240, 0, 10, 3, 5, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto t = test::make_torrent(8);
    t->state |= kStateRunning;
    t->extra_upload_slots = k.extra_before;
    t->rate_group.upload_limit = k.torrent_limit;
    ChokerConfig c = three_slots();
    c.extra_slots = k.feature;
    c.global_upload_limit = k.global_limit;
    c.global_upload_rate = k.rate;
    ScriptedRandom random;
    random.values = {k.random_byte};
    rechoke(*t, nullptr, c, random.source());
    EXPECT_EQ(t->extra_upload_slots, k.extra_after);
    EXPECT_EQ(t->unchoke_slots, 3 + k.extra_after / 2);
  }
}

TEST(Choker, TwoExtraSlotsUnchokeOneMorePeer) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  ConnectionSet set(*t);
  for (uint32_t rate : {10u, 20u, 30u, 40u, 50u, 60u}) set.add(true, rate);
  ChokerConfig c = three_slots();
  c.extra_slots = true;
  c.global_upload_limit = 10240;
  c.global_upload_rate = 8192;
  ScriptedRandom random;
  random.values = {0};
  rechoke(*t, nullptr, c, random.source());
  EXPECT_EQ(t->extra_upload_slots, 1);
  EXPECT_EQ(unchoked(*t).size(), 3u);
  rechoke(*t, nullptr, c, random.source());
  EXPECT_EQ(t->extra_upload_slots, 2);
  EXPECT_EQ(unchoked(*t).size(), 4u);
}

TEST(Choker, TorrentsOwnSlotNumberWins) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  t->upload_slots = 1;
  ConnectionSet set(*t);
  for (uint32_t rate : {10u, 20u, 30u}) set.add(true, rate);
  SeededRandom random;
  rechoke(*t, nullptr, three_slots(), random.source());
  EXPECT_EQ(unchoked(*t).size(), 1u);
}

TEST(Choker, PausedTorrentKeepsItsChokes) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  ConnectionSet set(*t);
  PeerConnection& a = set.add(true, 10);
  PeerConnection& b = set.add(true, 20);
  ChokerConfig c;
  c.regular_slots = 1;
  SeededRandom random;
  rechoke(*t, nullptr, c, random.source());
  ASSERT_EQ(unchoked(*t), std::set<PeerConnection*>{&b});

  t->state |= kStatePaused;
  a.rate.download_average = a.rate.upload_average = 1000;
  rechoke(*t, nullptr, c, random.source());
  b.peer_interested = false;
  rechoke(*t, &b, c, random.source());
  for (int s = 0; s < 60; ++s) rechoke(*t, nullptr, c, random.source());
  EXPECT_EQ(unchoked(*t), std::set<PeerConnection*>{&b});
}

TEST(Choker, EventFormForAPeerThatBecameInterested) {
  struct Case {
    const char* what;
    uint32_t newcomer_rate;
    bool newcomer_unchoked;
    bool slowest_unchoked;
  };
  const Case cases[] = {
      {"slower than the regular peers: stays choked", 5, false, true},
      {"faster than the slowest: takes its slot", 25, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto t = test::make_torrent(8);
    t->state |= kStateRunning;
    ConnectionSet set(*t);
    PeerConnection& slowest = set.add(true, 10);
    set.add(true, 20);
    set.add(true, 30);
    SeededRandom random;
    rechoke(*t, nullptr, three_slots(), random.source());
    ASSERT_EQ(unchoked(*t).size(), 3u);

    PeerConnection& p = set.add(false, k.newcomer_rate);
    p.peer_interested = true;
    rechoke(*t, &p, three_slots(), random.source());
    EXPECT_EQ(!p.we_choke, k.newcomer_unchoked);
    EXPECT_EQ(!slowest.we_choke, k.slowest_unchoked);
    EXPECT_EQ(unchoked(*t).size(), 3u);
  }
}

TEST(Choker, TorrentThatStartsRunningUnchokesAnInterestedPeerBeforeAnyRechoke) {
  settings() = Settings();
  apply_settings();
  auto t = test::make_torrent(8, 1, /*complete=*/true);
  run_torrent(*t);
  const ChokerConfig c = current_choker_config();
  EXPECT_EQ(t->unchoke_slots, regular_unchoke_slots(*t, c));
  EXPECT_GT(t->unchoke_slots, 0);
  ConnectionSet set(*t);
  PeerConnection& p = set.add(false, 0);
  SeededRandom random;
  // Its Interested message: the event form, long before the first
  // periodic rechoke.
  p.peer_interested = true;
  rechoke(*t, &p, c, random.source());
  EXPECT_FALSE(p.we_choke);
  EXPECT_EQ(t->choke_counter, 0);
}

TEST(Choker, EventFormWithAFreeSlotUnchokesAtOnce) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  t->unchoke_slots = 3;
  ConnectionSet set(*t);
  PeerConnection& p = set.add(false, 0);
  SeededRandom random;
  p.peer_interested = true;
  rechoke(*t, &p, three_slots(), random.source());
  EXPECT_FALSE(p.we_choke);
}

TEST(Choker, PeerThatLosesInterestGivesItsSlotToAWaitingPeer) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  ConnectionSet set(*t);
  PeerConnection& leaving = set.add(true, 30);
  PeerConnection& regular = set.add(true, 20);
  PeerConnection& waiting = set.add(true, 10);
  ChokerConfig c;
  c.regular_slots = 2;
  SeededRandom random;
  rechoke(*t, nullptr, c, random.source());
  ASSERT_TRUE(waiting.we_choke);

  leaving.peer_interested = false;
  rechoke(*t, &leaving, c, random.source());
  EXPECT_TRUE(leaving.we_choke);
  EXPECT_FALSE(regular.we_choke);
  EXPECT_FALSE(waiting.we_choke);

  // A snubbed peer counts as gone in the same way.
  regular.snubbed = true;
  PeerConnection& next = set.add(true, 1);
  rechoke(*t, &regular, c, random.source());
  EXPECT_TRUE(regular.we_choke);
  EXPECT_FALSE(next.we_choke);
}

TEST(Choker, OptimisticPeerThatLosesInterestIsReplaced) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  t->unchoke_slots = 1;
  ConnectionSet set(*t);
  PeerConnection& a = set.add(true);
  PeerConnection& b = set.add(true);
  ScriptedRandom random;
  random.values = {0};
  rotate_optimistic(*t, random.source());
  ASSERT_EQ(optimistic(*t), &a);

  a.peer_interested = false;
  rechoke(*t, &a, three_slots(), random.source());
  EXPECT_TRUE(a.we_choke);
  EXPECT_FALSE(a.optimistic_unchoke);
  EXPECT_EQ(optimistic(*t), &b);
  EXPECT_FALSE(b.we_choke);
}

TEST(Choker, EventForAChokedPeerWithoutInterestDoesNothing) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  t->unchoke_slots = 1;
  ConnectionSet set(*t);
  PeerConnection& regular = set.add(true, 50);
  PeerConnection& idle = set.add(false, 0);
  SeededRandom random;
  rechoke(*t, nullptr, three_slots(), random.source());
  ASSERT_FALSE(regular.we_choke);
  rechoke(*t, &idle, three_slots(), random.source());
  EXPECT_TRUE(idle.we_choke);
  EXPECT_FALSE(regular.we_choke);
}

TEST(Choker, EndGameCheckFollowsThePeriodicRechoke) {
  auto t = test::make_torrent(2);
  t->state |= kStateRunning;
  // Every block of every wanted piece asked for: end game is due.
  for (uint32_t p = 0; p < 2; ++p) {
    PartialPiece& pp = t->start_partial(p);
    for (auto& s : pp.block_states) s |= kBlockRequested;
    pp.not_requested = 0;
    t->set_requestable(p, false);
  }
  SeededRandom random;
  for (int s = 0; s < 9; ++s) choker_second(*t, three_slots(), random.source());
  EXPECT_FALSE(t->flags2 & kFlag2EndGame);
  choker_second(*t, three_slots(), random.source());
  EXPECT_TRUE(t->flags2 & kFlag2EndGame);
  EXPECT_EQ(t->choke_counter, 0);
}

}  // namespace
}  // namespace vx
