// The choker: regular slots by rate, the optimistic unchoke and its
// rotation, extra slots under a global upload limit, the event form, and
// the timing from the engine's once-a-second step.
#include <gtest/gtest.h>

#include <set>

#include "config/settings.h"
#include "engine/apply_settings.h"
#include "engine/engine_services.h"
#include "engine/choker.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "fake_peer.h"
#include "small_torrent.h"
#include "support/fake_random.h"

namespace vx {
namespace {

using test::FakePeer;
using test::FakePeers;
using test::ScriptedRandom;
using test::SeededRandom;

// Collects every fake peer whose choked flag is clear. The result is a set of raw pointers, so a
// test can compare the unchoked group with an expected one regardless of the order the peers were
// added.
std::set<FakePeer*> unchoked(const FakePeers& peers) {
  std::set<FakePeer*> out;
  for (const auto& p : peers.all())
    if (!p->choked) out.insert(p.get());
  return out;
}

// Returns the single peer that has the optimistic flag, or null when no peer has it. A second
// flagged peer records a non-fatal failure, and the last flagged peer found is returned.
FakePeer* optimistic(const FakePeers& peers) {
  FakePeer* found = nullptr;
  for (const auto& p : peers.all())
    if (p->optimistic) {
      EXPECT_EQ(found, nullptr) << "two optimistic peers";
      found = p.get();
    }
  return found;
}

// Only the regular slot count changes. Every other ChokerConfig field keeps its default, so extra
// slots and the global upload limit stay off.
ChokerConfig three_slots() {
  ChokerConfig c;
  c.regular_slots = 3;  // ul_slots_per_torrent 4
  return c;
}

TEST(Choker, ThreeRegularSlotsAndOneOptimistic) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  FakePeers peers;
  std::vector<FakePeer*> by_rate;
  // by_rate keeps insertion order, so later checks can name peers by index: 1, 5 and 3 are the
  // peers at 9000, 8000 and 7000.
  for (uint32_t rate : {500u, 9000u, 100u, 7000u, 3000u, 8000u}) by_rate.push_back(&peers.add(true, rate));
  peers.add(false, 99999);  // not interested: never a candidate
  SeededRandom random;

  // Ten seconds: the periodic rechoke takes the three fastest.
  for (int s = 0; s < 10; ++s) choker_second(*t, peers.views(), three_slots(), random.source());
  // After the tenth call the periodic rechoke has run once and set the three slots from the
  // config.
  EXPECT_EQ(t->unchoke_slots, 3);
  EXPECT_EQ(unchoked(peers), (std::set<FakePeer*>{by_rate[1], by_rate[5], by_rate[3]}));
  // There is no optimistic unchoke yet, because the rotation is due only after thirty seconds.
  EXPECT_EQ(optimistic(peers), nullptr);

  // Thirty seconds: one optimistic unchoke among the others.
  for (int s = 10; s < 30; ++s) choker_second(*t, peers.views(), three_slots(), random.source());
  // The counter is back at zero, so the thirtieth call ran the rotation and restarted the count.
  EXPECT_EQ(t->optimistic_counter, 0);
  EXPECT_EQ(unchoked(peers).size(), 4u);
  FakePeer* o = optimistic(peers);
  ASSERT_NE(o, nullptr);
  // The optimistic peer comes from the interested peers left choked, at 500, 100 and 3000. The
  // uninterested peer never qualifies.
  EXPECT_TRUE(o == by_rate[0] || o == by_rate[2] || o == by_rate[4]);
  EXPECT_FALSE(o->choked);
}

TEST(Choker, RatesComeFromDownloadsWhileAPieceIsInProgressElseFromUploads) {
  for (bool in_progress : {true, false}) {
    SCOPED_TRACE(in_progress);
    auto t = test::make_torrent(8);
    t->state |= kStateRunning;
    // A partial piece makes the torrent count as downloading. That decides whether download or
    // upload rates rank the peers.
    if (in_progress) t->start_partial(0);
    FakePeers peers;
    // a gives us the most, b takes the most from us.
    FakePeer& a = peers.add(true);
    FakePeer& b = peers.add(true);
    a.download = 5000;
    a.upload = 10;
    b.download = 10;
    b.upload = 5000;
    ChokerConfig c;
    c.regular_slots = 1;
    SeededRandom random;
    // A null event peer selects the periodic form, which re-ranks every interested peer.
    rechoke(*t, peers.views(), nullptr, c, random.source());
    // There is one slot. a, which sends 5000, wins while a piece is in progress; b, which takes
    // 5000, wins otherwise.
    EXPECT_EQ(unchoked(peers), std::set<FakePeer*>{in_progress ? &a : &b});
  }
}

TEST(Choker, OptimisticPeerAmongTheFastestBecomesRegularAndAnotherGetsTheTurn) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  FakePeers peers;
  FakePeer& fast = peers.add(true, 100);
  FakePeer& slow1 = peers.add(true, 50);
  FakePeer& slow2 = peers.add(true, 40);
  FakePeer& slow3 = peers.add(true, 30);
  ChokerConfig c;
  c.regular_slots = 1;
  ScriptedRandom random;

  // slow1 starts as the regular slot; fast gets the optimistic unchoke.
  fast.download = fast.upload = 0;
  rechoke(*t, peers.views(), nullptr, c, random.source());
  ASSERT_EQ(unchoked(peers), std::set<FakePeer*>{&slow1});
  random.values = {0};  // first pool entry: fast (never unchoked, listed first)
  rotate_optimistic(*t, peers.views(), random.source());
  ASSERT_EQ(optimistic(peers), &fast);

  // fast turns out to be the fastest: it keeps its unchoke as the regular
  // slot, slow1 loses it, and a new optimistic peer is chosen at once.
  fast.download = fast.upload = 100;
  random.values = {0};
  // Restarting the scripted sequence gives the replacement optimistic draw the value 0 again.
  random.next = 0;
  rechoke(*t, peers.views(), nullptr, c, random.source());
  EXPECT_FALSE(fast.optimistic);
  EXPECT_FALSE(fast.choked);
  FakePeer* o = optimistic(peers);
  ASSERT_NE(o, nullptr);
  // The replacement is a different peer. fast loses its optimistic flag but stays unchoked in its
  // regular slot.
  EXPECT_NE(o, &fast);
  EXPECT_FALSE(o->choked);
  // Two peers are unchoked: fast in the regular slot and the new optimistic peer. slow1 has been
  // choked.
  EXPECT_EQ(unchoked(peers).size(), 2u);
  (void)slow2;
  (void)slow3;
}

TEST(Choker, NewcomersAreThreeTimesAsLikelyForTheOptimisticUnchoke) {
  // The pool holds the newcomer three times and the other peer once; each
  // of the four draws picks one entry.
  int newcomer_wins = 0;
  // Draws 0 to 3 index each of the four pool entries once, so the newcomer must win exactly three
  // of them.
  for (uint32_t draw = 0; draw < 4; ++draw) {
    auto t = test::make_torrent(8);
    t->state |= kStateRunning;
    FakePeers peers;
    FakePeer& veteran = peers.add(true);
    FakePeer& newcomer = peers.add(true);
    veteran.newcomer = false;  // unchoked before, choked again since
    ScriptedRandom random;
    random.values = {draw};
    rotate_optimistic(*t, peers.views(), random.source());
    if (optimistic(peers) == &newcomer) ++newcomer_wins;
    EXPECT_TRUE(optimistic(peers) == &newcomer || optimistic(peers) == &veteran);
  }
  EXPECT_EQ(newcomer_wins, 3);
}

TEST(Choker, EveryEligiblePeerGetsATurnBeforeTheRoundStartsAgain) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  FakePeers peers;
  std::vector<FakePeer*> made;
  for (int i = 0; i < 3; ++i) made.push_back(&peers.add(true));
  // The seed is fixed, but the checks hold for any draws, because each peer may be chosen only
  // once per round.
  SeededRandom random(7);
  std::set<FakePeer*> had_turn;
  for (int round = 0; round < 3; ++round) {
    rotate_optimistic(*t, peers.views(), random.source());
    FakePeer* o = optimistic(peers);
    ASSERT_NE(o, nullptr);
    // insert returns false for a peer already in the set, which flags a repeated turn.
    EXPECT_TRUE(had_turn.insert(o).second) << "a peer had two turns in one round";
    // No regular unchoke happens in this test, and each rotation chokes the previous holder, so
    // only the current optimistic peer is unchoked.
    EXPECT_EQ(unchoked(peers), std::set<FakePeer*>{o});  // the previous one was choked
  }
  // Everyone had a turn: the flags are cleared and a new round begins.
  rotate_optimistic(*t, peers.views(), random.source());
  ASSERT_NE(optimistic(peers), nullptr);
  int turns = 0;
  // After the reset exactly one turn flag is set: the one for the peer chosen by the fourth
  // rotation.
  for (FakePeer* c : made) turns += c->optimistic_turn;
  EXPECT_EQ(turns, 1);
}

TEST(Choker, ASeedTriesANewcomerAtOnceAmongManySlowPeersAndKeepsItWhenItIsFastest) {
  // The third argument builds a complete torrent. It therefore runs as a seed and ranks peers by
  // what they take from it.
  auto t = test::make_torrent(8, 1, true);
  t->state |= kStateRunning;
  FakePeers peers;
  // Forty slow peers, each taking a block now and then; all tried before.
  std::vector<FakePeer*> slow;
  for (int i = 0; i < 40; ++i) {
    FakePeer& p = peers.add(true, 100 + uint32_t(i));
    // Marked as tried before, so none of these peers gets the newcomer weight.
    p.newcomer = false;
    slow.push_back(&p);
  }
  SeededRandom random;
  // Forty seconds cover periodic rechokes at 10, 20, 30 and 40 and the first rotation at 30.
  for (int s = 0; s < 40; ++s) choker_second(*t, peers.views(), three_slots(), random.source());
  ASSERT_EQ(unchoked(peers).size(), 4u);  // three regular, one optimistic
  // Another kSeedTrialSeconds seconds let the current holder's trial run out. Only then may a
  // newcomer take the turn at once.
  for (int s = 0; s < kSeedTrialSeconds; ++s) choker_second(*t, peers.views(), three_slots(), random.source());

  // A fast downloader arrives and becomes interested: unchoked at once, as
  // the optimistic peer, the previous one choked.
  FakePeer& fast = peers.add(false, 0);
  fast.interested = true;
  rechoke(*t, peers.views(), &fast, three_slots(), random.source());
  EXPECT_FALSE(fast.choked);
  EXPECT_EQ(optimistic(peers), &fast);
  // Four peers are still unchoked: the earlier optimistic peer gave up its place, and no slot was
  // added.
  EXPECT_EQ(unchoked(peers).size(), 4u);

  // It takes data fastest: the next rechoke gives it a regular slot.
  fast.upload = 5'000'000;
  // Ten seconds always reach a periodic rechoke. It moves fast to a regular slot and clears its
  // optimistic flag.
  for (int s = 0; s < 10; ++s) choker_second(*t, peers.views(), three_slots(), random.source());
  EXPECT_FALSE(fast.choked);
  EXPECT_FALSE(fast.optimistic);
}

TEST(Choker, ASeedGivesTheOptimisticTurnToTheNewestNewcomerOnceTheHoldersTrialIsOver) {
  struct Case {
    const char* what;
    int held_seconds;      // how long the holder had the turn when the newcomer came
    bool newcomer_at_once;
  };
  // The first case is still inside the holder's trial, and the second is exactly at its end.
  const Case cases[] = {
      {"the holder's trial just began: the newcomer waits", 1, false},
      {"the holder had its trial: the newcomer takes the turn", kSeedTrialSeconds, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto t = test::make_torrent(8, 1, true);
    t->state |= kStateRunning;
    FakePeers peers;
    // Five tried peers at 100 fill the three regular slots, and none of them counts as a newcomer.
    for (int i = 0; i < 5; ++i) peers.add(true, 100).newcomer = false;
    // The holder is added last and untried, so it is the newest newcomer when the rotation runs.
    FakePeer& holder = peers.add(true, 0);
    rechoke(*t, peers.views(), nullptr, three_slots(), SeededRandom().source());  // the regular slots
    rotate_optimistic(*t, peers.views(), SeededRandom().source());
    ASSERT_EQ(optimistic(peers), &holder) << "the newest newcomer is tried first";
    // Raising the counter by hand gives the holder held_seconds of the turn without running any
    // other choker work.
    for (int s = 0; s < k.held_seconds; ++s) ++t->optimistic_counter;

    FakePeer& older = peers.add(false, 0);
    FakePeer& newer = peers.add(false, 0);
    older.interested = true;
    newer.interested = true;
    // Only newer raises the event. older is just as interested but arrived earlier.
    rechoke(*t, peers.views(), &newer, three_slots(), SeededRandom().source());
    EXPECT_EQ(optimistic(peers) == &newer, k.newcomer_at_once);
    if (!k.newcomer_at_once) {
      // The periodic rechoke after the trial hands it on, to the newest.
      t->optimistic_counter = kSeedTrialSeconds;
      rechoke(*t, peers.views(), nullptr, three_slots(), SeededRandom().source());
      EXPECT_EQ(optimistic(peers), &newer);
    }
    // The holder, at rate 0, never beat the regular peers, so losing the turn leaves it choked.
    EXPECT_TRUE(holder.choked) << "the previous holder did not earn a regular slot";
    EXPECT_TRUE(older.choked);
  }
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
  // With a limit of 10240, a rate of 8192 is 80% and 9216 is exactly 90%. The cases show byte 128
  // adding a slot and 129 not, no growth past 7, and removal at 90% stopping at zero.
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
    // Setting the extra count directly lets each case start from its own value.
    t->extra_upload_slots = k.extra_before;
    // The torrent's own limit counts only when it is smaller than the global one, as the two
    // torrent-limit cases show.
    t->rate_group.upload_limit = k.torrent_limit;
    ChokerConfig c = three_slots();
    c.extra_slots = k.feature;
    c.global_upload_limit = k.global_limit;
    c.global_upload_rate = k.rate;
    ScriptedRandom random;
    random.values = {k.random_byte};
    // The peer list is empty, so this rechoke only adjusts the slot counts.
    rechoke(*t, {}, nullptr, c, random.source());
    EXPECT_EQ(t->extra_upload_slots, k.extra_after);
    // Each pair of extra slots adds one unchoke slot. For example, 7 extra gives 3 + 3 = 6, and 1
    // extra gives 3.
    EXPECT_EQ(t->unchoke_slots, 3 + k.extra_after / 2);
  }
}

TEST(Choker, TwoExtraSlotsUnchokeOneMorePeer) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  FakePeers peers;
  for (uint32_t rate : {10u, 20u, 30u, 40u, 50u, 60u}) peers.add(true, rate);
  ChokerConfig c = three_slots();
  c.extra_slots = true;
  c.global_upload_limit = 10240;
  c.global_upload_rate = 8192;
  ScriptedRandom random;
  // A byte of 0 passes the draw, so each rechoke below 90% adds one extra slot.
  random.values = {0};
  rechoke(*t, peers.views(), nullptr, c, random.source());
  EXPECT_EQ(t->extra_upload_slots, 1);
  // After one rechoke there is one extra slot, and 1 / 2 = 0 adds no unchoke.
  EXPECT_EQ(unchoked(peers).size(), 3u);
  rechoke(*t, peers.views(), nullptr, c, random.source());
  EXPECT_EQ(t->extra_upload_slots, 2);
  // The second rechoke reaches two extra slots, so 3 + 2 / 2 = 4 peers are unchoked.
  EXPECT_EQ(unchoked(peers).size(), 4u);
}

TEST(Choker, TorrentsOwnSlotNumberWins) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  // The torrent's own value of 1 overrides the three slots of the config.
  t->upload_slots = 1;
  FakePeers peers;
  for (uint32_t rate : {10u, 20u, 30u}) peers.add(true, rate);
  SeededRandom random;
  rechoke(*t, peers.views(), nullptr, three_slots(), random.source());
  EXPECT_EQ(unchoked(peers).size(), 1u);
}

TEST(Choker, PausedTorrentKeepsItsChokes) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  FakePeers peers;
  FakePeer& a = peers.add(true, 10);
  FakePeer& b = peers.add(true, 20);
  ChokerConfig c;
  c.regular_slots = 1;
  SeededRandom random;
  rechoke(*t, peers.views(), nullptr, c, random.source());
  // b, at 20, takes the single slot over a at 10.
  ASSERT_EQ(unchoked(peers), std::set<FakePeer*>{&b});

  // From here on three things happen: a's rate rises, b loses interest through the event form, and
  // sixty periodic rechokes run. None of them may change the chokes while the torrent is paused.
  t->state |= kStatePaused;
  a.download = a.upload = 1000;
  rechoke(*t, peers.views(), nullptr, c, random.source());
  b.interested = false;
  rechoke(*t, peers.views(), &b, c, random.source());
  for (int s = 0; s < 60; ++s) rechoke(*t, peers.views(), nullptr, c, random.source());
  EXPECT_EQ(unchoked(peers), std::set<FakePeer*>{&b});
}

TEST(Choker, EventFormForAPeerThatBecameInterested) {
  struct Case {
    const char* what;
    uint32_t newcomer_rate;
    bool newcomer_unchoked;
    bool slowest_unchoked;
  };
  // The regular peers run at 10, 20 and 30. The newcomer's rate decides whether it displaces the
  // slowest.
  const Case cases[] = {
      {"slower than the regular peers: stays choked", 5, false, true},
      {"faster than the slowest: takes its slot", 25, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto t = test::make_torrent(8);
    t->state |= kStateRunning;
    FakePeers peers;
    FakePeer& slowest = peers.add(true, 10);
    peers.add(true, 20);
    peers.add(true, 30);
    SeededRandom random;
    rechoke(*t, peers.views(), nullptr, three_slots(), random.source());
    ASSERT_EQ(unchoked(peers).size(), 3u);

    // Added uninterested, so the periodic rechoke above never saw it.
    FakePeer& p = peers.add(false, k.newcomer_rate);
    p.interested = true;
    rechoke(*t, peers.views(), &p, three_slots(), random.source());
    EXPECT_EQ(!p.choked, k.newcomer_unchoked);
    EXPECT_EQ(!slowest.choked, k.slowest_unchoked);
    // Three peers stay unchoked either way. The event form swaps a slot and never adds one, and no
    // rotation runs here.
    EXPECT_EQ(unchoked(peers).size(), 3u);
  }
}

TEST(Choker, TorrentThatStartsRunningUnchokesAnInterestedPeerBeforeAnyRechoke) {
  // Resets the process-wide settings to defaults so this test does not depend on others.
  // apply_settings then hands them to the engine.
  settings() = Settings();
  EngineServices engine;
  apply_settings(engine);
  auto t = test::make_torrent(8, 1, /*complete=*/true);
  t->set_services(engine);
  // Starting the torrent fills unchoke_slots at once from the engine's config, which the next
  // check compares.
  run_torrent(*t);
  const ChokerConfig c = current_choker_config(engine);
  EXPECT_EQ(t->unchoke_slots, regular_unchoke_slots(*t, c));
  EXPECT_GT(t->unchoke_slots, 0);
  FakePeers peers;
  FakePeer& p = peers.add(false, 0);
  SeededRandom random;
  // Its Interested message: the event form, long before the first
  // periodic rechoke.
  p.interested = true;
  // The event form alone unchokes p: unchoke_slots is above zero and no peer holds a slot.
  rechoke(*t, peers.views(), &p, c, random.source());
  EXPECT_FALSE(p.choked);
  // No periodic step has run, so the counter is still zero.
  EXPECT_EQ(t->choke_counter, 0);
}

TEST(Choker, EventFormWithAFreeSlotUnchokesAtOnce) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  // Three slots and no unchoked peer leave a free slot for the event to fill.
  t->unchoke_slots = 3;
  FakePeers peers;
  FakePeer& p = peers.add(false, 0);
  SeededRandom random;
  p.interested = true;
  rechoke(*t, peers.views(), &p, three_slots(), random.source());
  EXPECT_FALSE(p.choked);
}

TEST(Choker, PeerThatLosesInterestGivesItsSlotToAWaitingPeer) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  FakePeers peers;
  FakePeer& leaving = peers.add(true, 30);
  FakePeer& regular = peers.add(true, 20);
  FakePeer& waiting = peers.add(true, 10);
  ChokerConfig c;
  // The two slots go to leaving at 30 and regular at 20, so waiting at 10 stays choked.
  c.regular_slots = 2;
  SeededRandom random;
  rechoke(*t, peers.views(), nullptr, c, random.source());
  ASSERT_TRUE(waiting.choked);

  leaving.interested = false;
  // The event for a peer that lost interest chokes it and hands its slot to the best choked
  // candidate.
  rechoke(*t, peers.views(), &leaving, c, random.source());
  EXPECT_TRUE(leaving.choked);
  EXPECT_FALSE(regular.choked);
  EXPECT_FALSE(waiting.choked);

  // A snubbed peer counts as gone in the same way.
  regular.snubbed = true;
  // next, at rate 1, is the only choked interested candidate left to take regular's slot.
  FakePeer& next = peers.add(true, 1);
  rechoke(*t, peers.views(), &regular, c, random.source());
  EXPECT_TRUE(regular.choked);
  EXPECT_FALSE(next.choked);
}

TEST(Choker, OptimisticPeerThatLosesInterestIsReplaced) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  // One slot is set directly with no regular unchoke, so the rotation's pick is the only unchoked
  // peer.
  t->unchoke_slots = 1;
  FakePeers peers;
  FakePeer& a = peers.add(true);
  FakePeer& b = peers.add(true);
  ScriptedRandom random;
  // Draw 0 takes the first pool entry, which is a.
  random.values = {0};
  rotate_optimistic(*t, peers.views(), random.source());
  ASSERT_EQ(optimistic(peers), &a);

  a.interested = false;
  // The event for the optimistic peer chokes it, clears its flag and gives the turn to b, the only
  // interested peer left.
  rechoke(*t, peers.views(), &a, three_slots(), random.source());
  EXPECT_TRUE(a.choked);
  EXPECT_FALSE(a.optimistic);
  EXPECT_EQ(optimistic(peers), &b);
  EXPECT_FALSE(b.choked);
}

TEST(Choker, EventForAChokedPeerWithoutInterestDoesNothing) {
  auto t = test::make_torrent(8);
  t->state |= kStateRunning;
  t->unchoke_slots = 1;
  FakePeers peers;
  FakePeer& regular = peers.add(true, 50);
  FakePeer& idle = peers.add(false, 0);
  SeededRandom random;
  rechoke(*t, peers.views(), nullptr, three_slots(), random.source());
  ASSERT_FALSE(regular.choked);
  // An event for a choked peer without interest changes nothing: idle stays choked and regular
  // keeps its slot.
  rechoke(*t, peers.views(), &idle, three_slots(), random.source());
  EXPECT_TRUE(idle.choked);
  EXPECT_FALSE(regular.choked);
}

TEST(Choker, EndGameCheckFollowsThePeriodicRechoke) {
  auto t = test::make_torrent(2);
  t->state |= kStateRunning;
  // Every block of every wanted piece asked for: end game is due.
  for (uint32_t p = 0; p < 2; ++p) {
    PartialPiece& pp = t->start_partial(p);
    // End game becomes due once every block is marked requested, none is left unrequested and the
    // piece is out of the requestable set.
    for (auto& s : pp.block_states) s |= kBlockRequested;
    pp.not_requested = 0;
    t->set_requestable(p, false);
  }
  SeededRandom random;
  // Nine seconds stop short of the periodic rechoke, so the end-game check has not run yet.
  for (int s = 0; s < 9; ++s) choker_second(*t, {}, three_slots(), random.source());
  EXPECT_FALSE(t->flags2 & kFlag2EndGame);
  choker_second(*t, {}, three_slots(), random.source());
  EXPECT_TRUE(t->flags2 & kFlag2EndGame);
  // The tenth second ran the rechoke, reset the counter and then set the end-game flag.
  EXPECT_EQ(t->choke_counter, 0);
}

}  // namespace
}  // namespace vx
