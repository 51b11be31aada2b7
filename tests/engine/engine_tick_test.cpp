// The engine tick: order of work, removed torrents, connection attempts with
// their budget and waits, DHT lookups, the torrent tick, the queue timer and
// the scheduler, rate limits, the minute housekeeping, DHT results and
// adding peers. Time, the local hour and random numbers are the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/settings.h"
#include "engine/add_peer.h"
#include "engine/apply_settings.h"
#include "engine/engine_tick.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "net/net_clock.h"
#include "engine/engine_services.h"
#include "net/peer_counters.h"
#include "storage/disk_thread.h"
#include "tick_fixture.h"

namespace vx {
namespace {

using test::ConnectionSet;
using test::make_torrent;
using test::queue_up;
using test::ScriptedRandom;
using test::SeededRandom;

// Records each entry the ticker tries to dial and returns null, so no connection is made. The
// entries therefore stay unconnected and remain candidates in later passes.
struct AttemptRecorder {
  std::vector<PeerEntry*> opened;
  std::function<PeerConnection*(Torrent&, PeerEntry&)> hook() {
    return [this](Torrent&, PeerEntry& e) -> PeerConnection* {
      opened.push_back(&e);
      return nullptr;
    };
  }
};

class EngineTick : public ::testing::Test {
 protected:
  // Saves the process-wide settings for TearDown and binds the engine to this test's disk thread
  // before apply_settings. It then points the ticker's clock, hour and random source at fixture
  // fields that tests change freely.
  void SetUp() override {
    saved_settings_ = settings();
    // The queue's own fallbacks run and stop torrents here (no run or stop
    // hook). File closes and other torrent jobs go to this test's disk,
    // which runs them before the torrents go away.
    engine.disk = &disk;
    settings() = Settings();
    settings().general.upnp = 0;
    apply_settings(engine);
    // Sets the network clock to the same second as env.now. second() keeps the two clocks in step.
    set_now_seconds(now);

    // A no-op sleep hook lets the disk thread run jobs without pausing.
    disk.set_sleep_hook([](uint32_t) {});
    // The lambdas capture this, so a test that assigns now or hour changes what the ticker sees
    // from then on.
    ticker.env.now = [this] { return now; };
    ticker.env.random = random.source();
    ticker.env.local_hour = [this] { return hour; };
  }

  // Drops every listed torrent's connections first. It then restores the settings saved in SetUp,
  // because settings() is shared by every test in the process.
  void TearDown() override {
    for (auto& t : list) t->connections.clear();
    settings() = saved_settings_;
  }

  void apply() { apply_settings(engine); }

  // Binds the torrent to this engine and lists it in engine.torrents. The returned reference stays
  // valid as the list grows, because the vector holds unique_ptrs.
  Torrent& add(std::unique_ptr<Torrent> t) {
    t->set_services(engine);
    list.push_back(std::move(t));
    return *list.back();
  }

  // One second of the network loop: nine short passes and one that
  // completes the second.
  void second() {
    // Advances the fixture time and the network clock together before the passes run.
    now += 1;
    set_now_seconds(now);
    // Ten passes of 100 ms make one second. Only the last pass gets true, and that flag triggers
    // the once-a-second work.
    for (int i = 0; i < 9; ++i) ticker.tick(100, false);
    ticker.tick(100, true);
  }

  // Room for every connection attempt; the ticker's draws come from
  // `values` and its attempts are recorded in `attempts`.
  void record_attempts(std::vector<uint32_t> values) {
    // Leaves a hundred of room above the current counters, so neither limit cuts an attempt short.
    settings().general.net_max_halfopen = engine.counters.half_open + 100;
    settings().general.conns_globally = engine.counters.connections + 100;
    apply();
    scripted.values = std::move(values);
    scripted.next = 0;
    // Swaps in the scripted draws. The first value is the budget draw, and the second is the retry
    // jitter stamped on tried entries.
    ticker.env.random = scripted.source();
    ticker.hooks.connect = attempts.hook();
  }

  PeerEntry& entry(Torrent& t, uint32_t address, uint16_t port = 6881) {
    auto e = std::make_unique<PeerEntry>();
    e->address = address;
    e->port = port;
    // A last_seen of now keeps the entry from being forgotten as old.
    e->last_seen = now;
    t.peer_entries.push_back(std::move(e));
    return *t.peer_entries.back();
  }

  int64_t now = 1'700'000'000;
  LocalHour hour{1, 12};  // Monday noon
  SeededRandom random{99};
  ScriptedRandom scripted;
  AttemptRecorder attempts;
  DiskThread disk;
  EngineServices engine;
  // These references point into the engine, so tests push and inspect its lists directly.
  TorrentVector& list = engine.torrents;
  TorrentVector& removed = engine.removed;
  EngineTicker& ticker = engine.ticker;

 private:
  Settings saved_settings_;
};

// ---------------------------------------------------------------- order

TEST_F(EngineTick, OrderOfWorkInOneSecond) {
  std::vector<std::string> seen;
  Torrent& a = add(make_torrent(4, 1));
  Torrent& b = add(make_torrent(4, 2));
  a.state |= kStateRunning;
  b.state |= kStateRunning;
  ticker.hooks.announce = [&](Torrent& t) { seen.push_back(&t == &a ? "announce a" : "announce b"); };
  // UPnP is switched on, so the first second sees a change and calls upnp_apply once.
  settings().general.upnp = 1;
  apply();
  ticker.hooks.upnp_apply = [&](bool) { seen.push_back("upnp"); };
  ticker.hooks.dht_tick = [&] { seen.push_back("dht"); };
  ticker.hooks.tracker_housekeeping = [&] { seen.push_back("minute"); };

  auto job = new_disk_job(DiskJobKind::none, a.storage.get(), [&](DiskJob&) { seen.push_back("disk"); }, &a);
  disk.queue_disk_job(std::move(job));
  // run_pending runs the job on the disk side, but its callback waits for a ticker pass to deliver
  // it.
  ASSERT_TRUE(disk.run_pending());

  // A pass that does not complete a second delivers completions only.
  ticker.tick(100, false);
  EXPECT_EQ(seen, (std::vector<std::string>{"disk"}));
  seen.clear();
  ticker.tick(100, true);
  // Each torrent's announce runs in list order, then UPnP because the setting changed, then the
  // DHT step.
  EXPECT_EQ(seen, (std::vector<std::string>{"announce a", "announce b", "upnp", "dht"}));

  // The minute work follows the 60th second's steps.
  for (int s = 1; s < 59; ++s) ticker.tick(1000, true);
  seen.clear();
  ticker.tick(1000, true);
  EXPECT_EQ(seen, (std::vector<std::string>{"announce a", "announce b", "dht", "minute"}));
  // The minute counter wraps to zero once the minute work has run.
  EXPECT_EQ(ticker.minute_counter(), 0);
}

TEST_F(EngineTick, UpnpFollowsTheSettingOnlyWhenItChanges) {
  std::vector<bool> calls;
  ticker.hooks.upnp_apply = [&](bool on) { calls.push_back(on); };
  second();
  second();  // off, as it starts: nothing to remove
  settings().general.upnp = 1;
  apply();
  second();
  second();
  settings().general.upnp = 0;
  apply();
  second();
  // Only the two changes produce calls. Off is the starting state, so the first two seconds call
  // nothing.
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

TEST_F(EngineTick, RemovedTorrentIsFreedOnceTrackersKnowAndDiskJobsAreDelivered) {
  removed.push_back(make_torrent(4, 1));
  removed.push_back(make_torrent(4, 2));
  Torrent* waiting_for_tracker = removed[0].get();
  bool told = false;
  // The first torrent counts as having told its trackers only after told is set; the second always
  // counts as told.
  ticker.hooks.all_stopped_sent = [&](Torrent& t) { return &t != waiting_for_tracker || told; };
  // A job with no callback still has to be delivered before its torrent may be freed.
  auto job = new_disk_job(DiskJobKind::none, removed[1]->storage.get(), nullptr, nullptr);
  disk.queue_disk_job(std::move(job));

  ticker.tick(100, true);
  EXPECT_EQ(removed.size(), 2u);  // one waits for its tracker, one for its job

  ASSERT_TRUE(disk.run_pending());
  // Once the job is delivered, the second torrent is freed.
  ticker.tick(100, true);
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].get(), waiting_for_tracker);

  told = true;
  ticker.tick(100, false);  // only once a second
  EXPECT_EQ(removed.size(), 1u);
  ticker.tick(100, true);
  EXPECT_TRUE(removed.empty());
}

TEST_F(EngineTick, ShuttingDownStopsAfterTheRemovedTorrents) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  removed.push_back(make_torrent(4, 2));
  int announces = 0;
  bool dht = false;
  ticker.hooks.announce = [&](Torrent&) { ++announces; };
  ticker.hooks.dht_tick = [&] { dht = true; };
  ticker.set_shutting_down(true);
  // Twenty seconds free the removed torrent but run no announce, no DHT step and no torrent tick;
  // running_time stays zero.
  for (int s = 0; s < 20; ++s) second();
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(announces, 0);
  EXPECT_FALSE(dht);
  EXPECT_EQ(t.running_time, 0u);
}

// ---------------------------------------------------------------- torrent tick

TEST_F(EngineTick, RunningTorrentCountsTimeAndRunsCompletionActionsOnce) {
  Torrent& seed = add(make_torrent(2, 1, true));
  Torrent& download = add(make_torrent(2, 2));
  seed.state |= kStateRunning;
  download.state |= kStateRunning;
  // With three tiers, current_tier advances once a second, so after five seconds it is 5 mod 3 =
  // 2.
  seed.tracker_tiers.resize(3);
  for (int s = 0; s < 5; ++s) second();
  EXPECT_EQ(seed.running_time, 5u);
  EXPECT_EQ(seed.seeding_time, 5u);
  EXPECT_EQ(download.running_time, 5u);
  EXPECT_EQ(download.seeding_time, 0u);
  // Completion actions run only for the complete torrent, and the flag keeps them from running
  // twice.
  EXPECT_TRUE(seed.flags2 & kFlag2CompletionDone);
  EXPECT_FALSE(download.flags2 & kFlag2CompletionDone);
  EXPECT_EQ(seed.current_tier, 5u % 3);
  EXPECT_EQ(download.current_tier, 0u);  // no tiers
}

TEST_F(EngineTick, StoppedTorrentSaysStoppedAndScrapesOnlyWhenQueuedOrAsked) {
  struct Case {
    bool queued;
    bool scrape_stopped;
    int enable_scrape;
    int scrapes;
  };
  // A stopped torrent scrapes once a second only when it is queued or bt_scrape_stopped asks for
  // it, and never when enable_scrape is 0.
  for (const Case& k : {Case{true, false, 1, 3}, Case{false, false, 1, 0}, Case{false, true, 1, 3},
                        Case{true, false, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << k.queued << k.scrape_stopped << k.enable_scrape);
    list.clear();
    Torrent& t = add(make_torrent(2, 1));
    if (k.queued) queue_up(t);
    t.state |= kStatePaused;  // so that the queue leaves it stopped
    // Nonzero rates let the test see that a stopped torrent's rates are cleared.
    t.download_rate = t.upload_rate = 500;
    settings().engine.bt_scrape_stopped = k.scrape_stopped;
    settings().general.enable_scrape = uint8_t(k.enable_scrape);
    apply();
    int stopped = 0, scrapes = 0;
    int32_t interval = 0;
    ticker.hooks.announce_stopped = [&](Torrent&) { ++stopped; };
    ticker.hooks.scrape = [&](Torrent&, int32_t i) {
      ++scrapes;
      interval = i;
    };
    for (int s = 0; s < 3; ++s) second();
    // The stopped announce goes out every second in every case.
    EXPECT_EQ(stopped, 3);
    EXPECT_EQ(scrapes, k.scrapes);
    if (scrapes) {
      // The scrape hook receives 1800 as its interval whenever it runs.
      EXPECT_EQ(interval, 1800);
    }
    EXPECT_EQ(t.download_rate, 0u);
    EXPECT_EQ(t.upload_rate, 0u);
  }
}

TEST_F(EngineTick, RequestableChangeMakesConnectionsReconsiderInterest) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  ConnectionSet set(t);
  PeerConnection& c = set.add(false);
  // The peer has piece 2, which the torrent lacks, so reconsidering interest turns interest on.
  c.peer_bits.set(2);
  // Without the flag set, a pass leaves interest alone.
  t.requestable_changed = false;
  ticker.tick(100, false);
  EXPECT_FALSE(c.we_interested);

  t.requestable_changed = true;
  ticker.tick(100, false);  // every pass, not only once a second
  EXPECT_TRUE(c.we_interested);
  // The pass clears the flag after acting on it.
  EXPECT_FALSE(t.requestable_changed);

  // Paused: no interest.
  t.state |= kStatePaused;
  t.requestable_changed = true;
  ticker.tick(100, false);
  // A paused torrent drops interest when it reconsiders.
  EXPECT_FALSE(c.we_interested);
}

TEST_F(EngineTick, TorrentRatesAreTheSumsOfItsConnections) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  ConnectionSet set(t);
  PeerConnection& a = set.add(false);
  PeerConnection& b = set.add(false);
  a.rate.download_average = 1000;
  a.rate.upload_average = 7;
  b.rate.download_average = 2000;
  b.rate.upload_average = 3;
  ticker.tick(100, false);
  EXPECT_EQ(t.download_rate, 0u);  // once a second only
  ticker.tick(100, true);
  // The sums are 1000 + 2000 = 3000 down and 7 + 3 = 10 up.
  EXPECT_EQ(t.download_rate, 3000u);
  EXPECT_EQ(t.upload_rate, 10u);
}

TEST_F(EngineTick, PausedTorrentNeitherChokesNorConnectsNorLooksUp) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning | kStatePaused;
  entry(t, 0x7F000002);
  int connects = 0, lookups = 0, announces = 0;
  ticker.hooks.connect = [&](Torrent&, PeerEntry&) -> PeerConnection* {
    ++connects;
    return nullptr;
  };
  ticker.hooks.dht_announce = [&](Torrent&) {
    ++lookups;
    return true;
  };
  ticker.hooks.announce = [&](Torrent&) { ++announces; };
  for (int s = 0; s < 40; ++s) second();
  EXPECT_EQ(connects, 0);
  EXPECT_EQ(lookups, 0);
  // The choker counters stay at zero while the torrent is paused.
  EXPECT_EQ(t.choke_counter, 0);
  EXPECT_EQ(t.optimistic_counter, 0);
  EXPECT_EQ(announces, 40);  // trackers still hear from it
  EXPECT_EQ(t.running_time, 40u);
}

TEST_F(EngineTick, ChokerCountersRunOnceASecond) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  for (int s = 0; s < 9; ++s) second();
  // The choke counter counts up once a second and resets at ten. At that point the periodic
  // rechoke sets unchoke_slots from the applied upload_slots.
  EXPECT_EQ(t.choke_counter, 9);
  second();
  EXPECT_EQ(t.choke_counter, 0);
  EXPECT_EQ(t.unchoke_slots, engine.applied().engine.upload_slots);
  for (int s = 10; s < 29; ++s) second();
  // The optimistic counter reaches 29 and resets at the thirtieth second.
  EXPECT_EQ(t.optimistic_counter, 29);
  second();
  EXPECT_EQ(t.optimistic_counter, 0);
}

// ---------------------------------------------------------------- DHT

TEST_F(EngineTick, DhtLookupCountdown) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning | kStatePaused;  // paused: no lookups yet
  bool accept = false;
  int asked = 0;
  ticker.hooks.dht_announce = [&](Torrent&) {
    ++asked;
    return accept;
  };
  second();
  EXPECT_EQ(asked, 0);
  // Once unpaused, the torrent asks for a lookup every second until one is accepted.
  t.state &= uint8_t(~kStatePaused);

  // Refused: asked again every second.
  second();
  second();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(t.dht_lookup_running);

  accept = true;
  second();
  EXPECT_EQ(asked, 3);
  EXPECT_TRUE(t.dht_lookup_running);
  // An accepted lookup starts a countdown of at least 1200 seconds and below 1500.
  EXPECT_GE(t.dht_countdown, 1200u);
  EXPECT_LT(t.dht_countdown, 1500u);

  const uint32_t wait = t.dht_countdown;
  // wait - 1 seconds pass without a new request, and the wait-th second asks again.
  for (uint32_t s = 0; s + 1 < wait; ++s) second();
  EXPECT_EQ(asked, 3);
  second();
  EXPECT_EQ(asked, 4);
}

TEST_F(EngineTick, NoDhtLookupForPrivateOrDisallowedTorrents) {
  Torrent& priv = add(make_torrent(4, 1));
  Torrent& off = add(make_torrent(4, 2));
  priv.state |= kStateRunning;
  off.state |= kStateRunning;
  // Both a private torrent with DHT allowed and a torrent without the allowed flag are kept from
  // lookups.
  priv.dht_flags = kDhtAllowed | kDhtPrivate;
  off.dht_flags = 0;
  int asked = 0;
  ticker.hooks.dht_announce = [&](Torrent&) {
    ++asked;
    return true;
  };
  for (int s = 0; s < 5; ++s) second();
  EXPECT_EQ(asked, 0);
}

TEST_F(EngineTick, DhtResultsBecomePeerEntries) {
  Torrent& t = add(make_torrent(4, 1));
  t.dht_lookup_running = true;
  entry(t, 0x0A000001, 0x1AE1);  // already known
  // Each six-byte record is a big-endian address followed by a big-endian port. For example,
  // 10,0,0,2,0x1A,0xE2 is 0x0A000002 on port 0x1AE2.
  const std::vector<uint8_t> compact = {10, 0, 0, 1, 0x1A, 0xE1,   // known: refreshed
                                        10, 0, 0, 2, 0x1A, 0xE2,   // new
                                        10, 0, 0, 3, 0x00, 0x50,   // new
                                        10, 0, 0, 3, 0x00, 0x51,   // same address, another peer
                                        10, 0, 0, 3, 0x00, 0x51};  // the same peer again
  dht_peers_found(engine, t.info_hash, compact);
  // Only the three new entries count; the refreshed known peer and the repeated record do not.
  EXPECT_EQ(t.dht_peers, 3u);
  ASSERT_EQ(t.peer_entries.size(), 4u);
  EXPECT_EQ(t.peer_entries[0]->port, 0x1AE1);
  // The known entry keeps from_dht false, because only entries created from results get the flag.
  EXPECT_FALSE(t.peer_entries[0]->from_dht);
  EXPECT_EQ(t.peer_entries[1]->address, 0x0A000002u);
  EXPECT_EQ(t.peer_entries[1]->port, 0x1AE2);
  EXPECT_TRUE(t.peer_entries[1]->from_dht);
  // The same address on a different port makes a separate entry.
  EXPECT_EQ(t.peer_entries[2]->port, 0x50);
  EXPECT_EQ(t.peer_entries[3]->port, 0x51);
  EXPECT_TRUE(t.dht_lookup_running);

  Sha1Digest other;
  other.bytes[0] = 0x77;
  // Results for a hash that no torrent has are ignored, and an empty list for it does not end this
  // torrent's lookup either.
  dht_peers_found(engine, other, compact);  // no such torrent
  dht_peers_found(engine, other, {});
  EXPECT_TRUE(t.dht_lookup_running);
  dht_peers_found(engine, t.info_hash, {});
  // An empty result for this torrent's own hash ends its lookup.
  EXPECT_FALSE(t.dht_lookup_running);
  EXPECT_EQ(t.dht_peers, 3u);
}

// ---------------------------------------------------------------- connection attempts

uint32_t budget_draw(uint32_t cap, uint32_t low_byte = 0) { return cap << 8 | low_byte; }

// The draw's high bits give a cap taken mod 16. A low byte of 128 or more means no attempts this
// second, as the first three cases show.
TEST_F(EngineTick, ConnectionBudget) {
  struct Case {
    const char* what;
    uint32_t draw;
    int halfopen_room;    // net.max_halfopen above the current half-open count
    int conns_per_torrent;
    int existing;         // connections of the torrent
    int global_room;      // conns_globally above the current connection count
    size_t expected;
  };
  // With room everywhere, the cap rules; otherwise the tightest room wins. Half-open room 2 gives
  // 2. Three quarters of 8 is 6, minus 4 existing connections gives 2. Global room 1 gives 1.
  const Case cases[] = {
      {"second half of the seconds", budget_draw(9, 128), 100, 400, 0, 1000, 0},
      {"the draw's cap", budget_draw(3, 127), 100, 400, 0, 1000, 3},
      {"the draw's cap wraps at 16", budget_draw(16 + 4), 100, 400, 0, 1000, 4},
      {"half-open limit", budget_draw(9), 2, 400, 0, 1000, 2},
      {"three quarters of conns_per_torrent", budget_draw(9), 100, 8, 4, 1000, 2},
      {"global connection limit", budget_draw(9), 100, 400, 0, 1, 1},
      {"nothing left", budget_draw(9), 0, 400, 0, 1000, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    list.clear();
    Torrent& t = add(make_torrent(4, 1));
    t.state |= kStateRunning;
    ConnectionSet set(t);
    for (int i = 0; i < k.existing; ++i) set.add(false);
    // Twelve fresh entries are more than any cap, so the budget alone sets the count.
    for (uint32_t i = 0; i < 12; ++i) entry(t, 0x0A000001 + i);
    settings().general.net_max_halfopen = engine.counters.half_open + k.halfopen_room;
    settings().general.conns_per_torrent = k.conns_per_torrent;
    settings().general.conns_globally = engine.counters.connections + k.global_room;
    apply();
    ScriptedRandom draws;
    // The second value is the retry jitter draw.
    draws.values = {k.draw, 0};
    ticker.env.random = draws.source();
    AttemptRecorder rec;
    ticker.hooks.connect = rec.hook();
    ticker.connection_attempts(t);
    EXPECT_EQ(rec.opened.size(), k.expected);
  }
}

TEST_F(EngineTick, ATorrentThatJustStartedTriesItsPeersWhateverTheDraw) {
  struct Case {
    const char* what;
    int64_t started_ago;
    uint32_t draw;
    size_t expected;
  };
  const Case cases[] = {
      {"first second, a losing draw", 1, budget_draw(9, 128), 12},
      {"first second, a draw capped at 0", 0, budget_draw(0), 12},
      {"the second after", 2, budget_draw(9, 128), 0},
      {"the second after, the draw's cap", 2, budget_draw(3), 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    list.clear();
    Torrent& t = add(make_torrent(4, 1));
    t.state |= kStateRunning;
    // A start at now or one second ago counts as just started, and all twelve entries are tried
    // whatever the draw. A start two seconds ago brings the draw back into force.
    t.start_time = now - k.started_ago;
    for (uint32_t i = 0; i < 12; ++i) entry(t, 0x0A000001 + i);
    attempts.opened.clear();
    record_attempts({k.draw, 0});
    ticker.connection_attempts(t);
    EXPECT_EQ(attempts.opened.size(), k.expected);
  }
}

TEST_F(EngineTick, AStartedTorrentTriesItsPeersAtTheNextPassNotTheNextSecond) {
  Torrent& t = add(make_torrent(4, 1));
  queue_up(t);
  for (uint32_t i = 0; i < 3; ++i) entry(t, 0x0A000001 + i);
  record_attempts({budget_draw(9, 128), 0});  // a losing draw every time
  ticker.run_queue_now();  // started between two passes, as an operation does
  ASSERT_TRUE(t.has_state(kStateRunning));
  const size_t at_start = attempts.opened.size();
  ticker.tick(100, false);
  // The next pass, without a completed second, tries all three entries despite the losing draw.
  EXPECT_EQ(attempts.opened.size(), at_start + 3);
  // Once only: the following passes leave it to the seconds.
  ticker.tick(100, false);
  EXPECT_EQ(attempts.opened.size(), at_start + 3);
}

TEST_F(EngineTick, ATorrentTheScheduledQueueStartsTriesItsPeersInThatSamePass) {
  Torrent& t = add(make_torrent(4, 1));
  queue_up(t);
  for (uint32_t i = 0; i < 3; ++i) entry(t, 0x0A000001 + i);
  record_attempts({budget_draw(9, 128), 0});  // a losing draw every time
  ticker.schedule_queue();  // as the end of a check or an add does
  ticker.tick(100, false);
  ASSERT_TRUE(t.has_state(kStateRunning));
  // The queue run and the attempts happen in the same pass.
  EXPECT_EQ(attempts.opened.size(), 3u);
  ticker.tick(100, false);
  EXPECT_EQ(attempts.opened.size(), 3u);
}

TEST_F(EngineTick, ConnectionCandidatesAndTheirWaits) {
  for (bool complete : {false, true}) {
    SCOPED_TRACE(complete);
    list.clear();
    Torrent& t = add(make_torrent(4, 1, complete));
    t.state |= kStateRunning;
    ConnectionSet set(t);
    std::set<PeerEntry*> eligible;
    uint32_t ip = 0x0A000001;
    auto add_entry = [&](bool ok) -> PeerEntry& {
      PeerEntry& e = entry(t, ip++);
      if (ok) eligible.insert(&e);
      return e;
    };
    add_entry(true);                              // fresh
    add_entry(false).port = kUnknownPeerPort;     // incoming peer, port never reported
    add_entry(false).attempts = 6;                // used up
    add_entry(false).banned = true;
    add_entry(!complete).is_seed = true;          // a seed is no use to a seed
    set.add(false).attach_entry(add_entry(false));  // connected already
    PeerEntry& no_address = add_entry(false);
    no_address.address = 0;
    struct Wait {
      uint16_t attempts;
      uint8_t jitter;
      int64_t ago;
      bool ok;
    };
    // The wait is a base for the attempt count plus retry_jitter. The base is 120 after one
    // attempt, 240 after two, 480 after three or four, and 960 after five. So jitter 31 after
    // three attempts needs 511 seconds.
    for (const Wait& w : {Wait{1, 0, 119, false}, Wait{1, 0, 120, true}, Wait{1, 5, 124, false},
                          Wait{1, 5, 125, true}, Wait{2, 0, 239, false}, Wait{3, 31, 511, true},
                          Wait{4, 0, 479, false}, Wait{5, 0, 959, false}, Wait{5, 0, 960, true}}) {
      PeerEntry& e = add_entry(w.ok);
      e.attempts = w.attempts;
      e.retry_jitter = w.jitter;
      e.last_attempt = now - w.ago;
    }

    settings().general.net_max_halfopen = engine.counters.half_open + 100;
    settings().general.conns_globally = engine.counters.connections + 100;
    apply();
    ScriptedRandom draws;
    // Cap 15 covers every candidate, and 7 becomes the jitter of each entry tried.
    draws.values = {budget_draw(15), 7};
    ticker.env.random = draws.source();
    AttemptRecorder rec;
    ticker.hooks.connect = rec.hook();
    ticker.connection_attempts(t);
    // The check compares sets and sizes, so each eligible entry is tried exactly once.
    EXPECT_EQ(std::set<PeerEntry*>(rec.opened.begin(), rec.opened.end()), eligible);
    EXPECT_EQ(rec.opened.size(), eligible.size());
    for (PeerEntry* e : rec.opened) {
      EXPECT_EQ(e->last_attempt, now);
      EXPECT_EQ(e->retry_jitter, 7u);
    }
  }
}

TEST_F(EngineTick, AttemptCountsAndRetryWaitsFollowEachOther) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  PeerEntry& e = entry(t, 0x0A000001);
  ScriptedRandom draws;
  draws.values = {budget_draw(1), 0};  // always a go, jitter 0
  ticker.env.random = draws.source();
  AttemptRecorder rec;
  ticker.hooks.connect = rec.hook();
  std::vector<int64_t> times;
  for (int s = 0; s < 3000; ++s) {
    // Restarting the draws each second gives every call the same cap-1 draw.
    draws.next = 0;
    const size_t before = rec.opened.size();
    ticker.connection_attempts(t);
    if (rec.opened.size() > before) times.push_back(now);
    ++now;
  }
  // Six attempts happen, and none after that within 3000 seconds.
  ASSERT_EQ(times.size(), 6u);
  EXPECT_EQ(e.attempts, 6u);
  // With zero jitter the gaps equal the base waits.
  const int64_t expected_gaps[] = {120, 240, 480, 480, 960};
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], expected_gaps[i - 1]) << i;
}

TEST_F(EngineTick, AContactTheUserNamedIsRetriedOftenAndNeverGivenUpOrForgotten) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  PeerEntry* named = add_peer(t, 0x0A000001, 6881);  // as --peer or "Add Peer" adds it
  ASSERT_NE(named, nullptr);
  named->last_seen = now;
  ScriptedRandom draws;
  draws.values = {budget_draw(1), 0};  // always a go, jitter 0
  ticker.env.random = draws.source();
  AttemptRecorder rec;
  ticker.hooks.connect = rec.hook();
  std::vector<int64_t> times;
  for (int s = 0; s < 600; ++s) {
    draws.next = 0;
    const size_t before = rec.opened.size();
    ticker.connection_attempts(t);
    if (rec.opened.size() > before) times.push_back(now);
    ++now;
  }
  // 5, 10, 20, then every 30 seconds: far past the six attempts of a
  // reported peer.
  ASSERT_GT(times.size(), 20u);
  // The gaps are 5, 10 and 20 seconds, then 30 seconds between each later attempt.
  const int64_t expected_gaps[] = {5, 10, 20, 30, 30, 30, 30};
  for (size_t i = 1; i <= std::size(expected_gaps); ++i)
    EXPECT_EQ(times[i] - times[i - 1], expected_gaps[i - 1]) << i;
  // Unseen for hours, it stays listed.
  forget_old_peer_entries(t, now + 10 * kForgetPeerSeconds);
  ASSERT_EQ(t.peer_entries.size(), 1u);
  EXPECT_EQ(t.peer_entries[0].get(), named);
}

TEST_F(EngineTick, ARefusedPlainDialIsRetriedAtTheNextPassAndTheRetryCounts) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  // A start a hundred seconds ago keeps the just-started rule from trying every entry.
  t.start_time = now - 100;
  PeerEntry& refused = entry(t, 0x0A000001);
  PeerEntry& waiting = entry(t, 0x0A000002);  // an ordinary failure: waits its turn
  for (PeerEntry* e : {&refused, &waiting}) {
    e->attempts = 1;
    e->last_attempt = now;
  }
  // A refused encrypted dial marked for a prompt retry, with the torrent's flag set as well.
  refused.dial_encrypted = true;
  refused.retry_soon = true;
  t.retry_soon = true;
  record_attempts({budget_draw(0, 128)});  // the rounds of attempts never draw a dial

  t.state |= kStatePaused;
  // While paused, the pass does not retry.
  ticker.tick(100, false);
  EXPECT_TRUE(attempts.opened.empty());
  t.state &= uint8_t(~kStatePaused);
  ticker.tick(100, false);
  // Unpaused, the next pass dials the refused entry even though its last attempt was this very
  // second. waiting, after an ordinary failure, is left to its 120-second wait.
  ASSERT_EQ(attempts.opened, std::vector<PeerEntry*>{&refused});
  EXPECT_EQ(refused.attempts, 2);
  EXPECT_EQ(refused.last_attempt, now);
  EXPECT_FALSE(refused.retry_soon);
  EXPECT_TRUE(refused.dial_encrypted);
  // After the retry the torrent's flag is cleared along with the entry's.
  EXPECT_FALSE(t.retry_soon);
  // Once: later passes leave both to the retry waits.
  for (int s = 0; s < 3; ++s) second();
  EXPECT_EQ(attempts.opened.size(), 1u);
  EXPECT_EQ(waiting.attempts, 1);
}

TEST_F(EngineTick, APromptRetryWithoutRoomGoesToTheRoundsOfAttemptsWithoutTheWait) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  t.start_time = now - 100;
  PeerEntry& refused = entry(t, 0x0A000001);
  refused.attempts = 1;
  refused.last_attempt = now;
  refused.retry_soon = true;
  t.retry_soon = true;
  record_attempts({budget_draw(5), 0});
  settings().general.net_max_halfopen = engine.counters.half_open;  // no room
  apply();
  ticker.prompt_retries(t);
  EXPECT_TRUE(attempts.opened.empty());
  // The entry keeps its flag, so the next round of attempts still knows to retry it.
  EXPECT_TRUE(refused.retry_soon);
  EXPECT_FALSE(t.retry_soon);  // not asked again at every pass

  settings().general.net_max_halfopen = engine.counters.half_open + 10;
  apply();
  // The round dials the entry although its last attempt was this second, because the pending
  // prompt retry skips the wait.
  ticker.connection_attempts(t);
  ASSERT_EQ(attempts.opened, std::vector<PeerEntry*>{&refused});
  EXPECT_EQ(refused.attempts, 2);
  EXPECT_FALSE(refused.retry_soon);
}

TEST_F(EngineTick, APromptRetryNeverDialsAnEntryThatMayNotBeDialled) {
  struct Case {
    const char* name;
    std::function<void(PeerEntry&)> make;
  };
  const Case cases[] = {
      {"attempts used up", [](PeerEntry& e) { e.attempts = kMaxConnectAttempts; }},
      {"banned", [](PeerEntry& e) { e.banned = true; }},
      {"blocked address", [](PeerEntry& e) { e.address = 0x0B000001; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    list.clear();
    Torrent& t = add(make_torrent(4, 1));
    t.state |= kStateRunning;
    PeerEntry& e = entry(t, 0x0A000001);
    e.retry_soon = true;
    k.make(e);
    t.retry_soon = true;
    attempts.opened.clear();
    record_attempts({budget_draw(0, 128)});
    // Set after record_attempts, so addresses whose top byte is 0x0B count as blocked.
    ticker.hooks.ip_blocked = [](uint32_t address) { return address >> 24 == 0x0B; };
    ticker.prompt_retries(t);
    EXPECT_TRUE(attempts.opened.empty());
    // A refused prompt retry still clears the entry's flag, so the entry is not asked again.
    EXPECT_FALSE(e.retry_soon);
  }
}

TEST_F(EngineTick, BlockedAddressesUseATryWithoutAnAttempt) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  PeerEntry& blocked = entry(t, 0x0B000001);
  PeerEntry& fine = entry(t, 0x0A000001);
  ticker.hooks.ip_blocked = [](uint32_t address) { return address >> 24 == 0x0B; };
  ScriptedRandom draws;
  draws.values = {budget_draw(1), 0};  // one try, on the first candidate
  ticker.env.random = draws.source();
  AttemptRecorder rec;
  ticker.hooks.connect = rec.hook();
  ticker.connection_attempts(t);
  // The blocked entry used the single try without a dial and without an attempt being counted.
  EXPECT_TRUE(rec.opened.empty());
  EXPECT_EQ(blocked.attempts, 0u);

  draws.values = {budget_draw(5), 0};
  draws.next = 0;
  ticker.connection_attempts(t);
  // A cap of 5 reaches past the blocked entry to the fine one.
  ASSERT_EQ(rec.opened.size(), 1u);
  EXPECT_EQ(rec.opened[0], &fine);
}

TEST_F(EngineTick, TrackerAskedSoonerWhenCandidatesRunOut) {
  struct Case {
    uint32_t cap;
    int entries;
    bool sooner;
  };
  // With two entries, caps 5 and 4 ask the tracker sooner and cap 3 does not. Five entries under
  // cap 2 do not ask either.
  for (const Case& k : {Case{5, 2, true}, Case{4, 2, true}, Case{3, 2, false}, Case{2, 5, false}}) {
    SCOPED_TRACE(testing::Message() << k.cap << " " << k.entries);
    list.clear();
    Torrent& t = add(make_torrent(4, 1));
    t.state |= kStateRunning;
    for (int i = 0; i < k.entries; ++i) entry(t, 0x0A000001 + uint32_t(i));
    ScriptedRandom draws;
    draws.values = {budget_draw(k.cap), 0};
    ticker.env.random = draws.source();
    AttemptRecorder rec;
    ticker.hooks.connect = rec.hook();
    bool sooner = false;
    ticker.hooks.announce_sooner = [&](Torrent&) { sooner = true; };
    ticker.connection_attempts(t);
    EXPECT_EQ(sooner, k.sooner);
  }
}

// ---------------------------------------------------------------- queue and scheduler

TEST_F(EngineTick, QueueRunsEveryTenSecondsOrAtTheNextPassWhenScheduled) {
  Torrent& t = add(make_torrent(4, 1));
  queue_up(t);
  t.queue_order = 8;
  // Nine seconds leave the torrent queued; the tenth runs the queue and starts it.
  for (int s = 0; s < 9; ++s) second();
  EXPECT_FALSE(t.has_state(kStateRunning));
  second();
  EXPECT_TRUE(t.has_state(kStateRunning));

  // Stopped by hand. The plain second after that does not restart it, because the ten-second
  // period has not come round.
  t.state &= uint8_t(~kStateRunning);
  second();
  ticker.schedule_queue();  // as an operation does after changing a torrent
  EXPECT_FALSE(t.has_state(kStateRunning));
  ticker.tick(100, false);  // not only on the second
  EXPECT_TRUE(t.has_state(kStateRunning));
  // The countdown is zero after the scheduled run.
  EXPECT_EQ(ticker.queue_countdown(), 0);
}

TEST_F(EngineTick, SchedulersStoppedHourStopsQueuedTorrentsButNotForcedOnes) {
  // Monday 10:00 stopped, 11:00 limited; everything else normal.
  settings().general.sched_enable = 1;
  // Cells 10 and 11 are Monday at 10:00 and 11:00, since row 0 of the table is Monday, as
  // SchedulerCellOfTheLocalHour shows.
  settings().general.sched_table[10] = kSchedulerStopped;
  settings().general.sched_table[11] = kSchedulerLimited;
  // A value of 3 becomes an upload limit of 3 * 1024, as the later checks show.
  settings().general.sched_ul_rate = 3;
  apply();
  ticker.follow_scheduler = true;
  RateLimiter limiter;
  ticker.limiter = &limiter;

  Torrent& forced = add(make_torrent(4, 1));
  Torrent& queued = add(make_torrent(4, 2));
  Torrent& seed = add(make_torrent(2, 3, true));
  forced.state |= kStateRunning;
  queue_up(queued);
  queue_up(seed);
  renumber_queue(list);
  // At 9:00 the queue starts both queued torrents within ten seconds.
  hour = {1, 9};
  for (int s = 0; s < 10; ++s) second();
  ASSERT_TRUE(queued.has_state(kStateRunning));
  ASSERT_TRUE(seed.has_state(kStateRunning));

  hour = {1, 10};
  second();  // notices the hour and applies the settings
  EXPECT_EQ(engine.applier.scheduler_state(), kSchedulerStopped);
  second();  // the queue runs at once
  // The forced torrent, running outside the queue, keeps going. The queued torrents stop but keep
  // their queued state.
  EXPECT_TRUE(forced.has_state(kStateRunning));
  EXPECT_FALSE(queued.has_state(kStateRunning));
  EXPECT_FALSE(seed.has_state(kStateRunning));
  EXPECT_TRUE(queued.has_state(kStateQueued));
  EXPECT_TRUE(seed.has_state(kStateQueued));
  // The stopped hour also sets the upload limit from sched_ul_rate.
  EXPECT_EQ(limiter.params.upload_limit, 3u * 1024);

  hour = {1, 11};
  second();
  second();
  EXPECT_EQ(engine.applier.scheduler_state(), kSchedulerLimited);
  // In the limited hour the queue restarts them, and the 3 KiB upload limit holds.
  EXPECT_TRUE(queued.has_state(kStateRunning));
  EXPECT_TRUE(seed.has_state(kStateRunning));
  EXPECT_TRUE(forced.has_state(kStateRunning));
  EXPECT_EQ(limiter.params.upload_limit, 3u * 1024);

  hour = {1, 12};
  second();
  EXPECT_EQ(engine.applier.scheduler_state(), kSchedulerNormal);
  // Back to normal, the upload limit returns to 0, because max_ul_rate is unset.
  EXPECT_EQ(limiter.params.upload_limit, 0u);
}

TEST_F(EngineTick, SchedulerCellOfTheLocalHour) {
  settings().general.sched_enable = 1;
  settings().general.sched_table[6 * 24 + 23] = kSchedulerStopped;  // Sunday 23:00
  settings().general.sched_table[0] = kSchedulerLimited;            // Monday 0:00
  struct Case {
    LocalHour at;
    int expected;
  };
  // Sunday is weekday 0 and maps to the table's last row; Monday, weekday 1, maps to row 0.
  for (const Case& k : {Case{{0, 23}, kSchedulerStopped}, Case{{1, 0}, kSchedulerLimited},
                        Case{{1, 1}, kSchedulerNormal}}) {
    hour = k.at;
    EXPECT_EQ(ticker.update_scheduler_state(), k.expected);
    EXPECT_EQ(engine.applier.scheduler_state(), k.expected);
  }
  settings().general.sched_enable = 0;
  hour = {0, 23};
  // With the scheduler off, the state is always normal, whatever the table holds.
  EXPECT_EQ(ticker.update_scheduler_state(), kSchedulerNormal);
}

TEST(EngineLocalHour, ADayLaterIsTheNextWeekdayAtTheSameHour) {
  // Mid-November: no daylight-saving change nearby.
  const int64_t t = 1'700'000'000;
  // The conversion goes through the process's local time zone, so the test checks only relations,
  // never a fixed weekday or hour.
  const LocalHour a = local_hour_of(t);
  const LocalHour b = local_hour_of(t + 86400);
  EXPECT_GE(a.weekday, 0);
  EXPECT_LT(a.weekday, 7);
  EXPECT_GE(a.hour, 0);
  EXPECT_LT(a.hour, 24);
  EXPECT_EQ(b.weekday, (a.weekday + 1) % 7);
  EXPECT_EQ(b.hour, a.hour);
  EXPECT_EQ(local_hour_of(t + 3600).hour, (a.hour + 1) % 24);
}

// ---------------------------------------------------------------- rate limits

TEST_F(EngineTick, RateLimitsFromSettingsAndWhatTheTorrentsNeed) {
  RateLimiter limiter;
  ticker.limiter = &limiter;
  settings().general.max_ul_rate = 100;
  settings().general.max_dl_rate = 200;
  settings().general.max_ul_rate_seed_flag = true;
  settings().general.max_ul_rate_seed = 40;
  apply();
  Torrent& seed = add(make_torrent(2, 1, true));
  seed.state |= kStateRunning;

  second();
  EXPECT_EQ(limiter.params.upload_limit, 40u * 1024);  // nothing to download: the seeding rate
  EXPECT_EQ(limiter.params.download_limit, 200u * 1024);
  // One history record is kept per completed second.
  EXPECT_EQ(limiter.history().count(), 1u);

  Torrent& download = add(make_torrent(2, 2));
  download.state |= kStateRunning;
  second();
  // Once a torrent has something to download, max_ul_rate applies instead of the seeding rate.
  EXPECT_EQ(limiter.params.upload_limit, 100u * 1024);
  EXPECT_EQ(limiter.history().count(), 2u);
}

// ---------------------------------------------------------------- minute work

TEST_F(EngineTick, PeerRateEstimates) {
  Torrent& t = add(make_torrent(4, 1));
  ConnectionSet set(t);
  PeerConnection& c = set.add(false);
  c.announced_bytes = 6000;
  update_peer_rate_estimate(c);
  // 6000 bytes over a minute is 100 per second. The first sample sets the estimate, and
  // announced_bytes resets.
  EXPECT_FLOAT_EQ(c.peer_rate_estimate, 100.0f);
  EXPECT_EQ(c.announced_bytes, 0u);
  c.announced_bytes = 12000;
  update_peer_rate_estimate(c);
  EXPECT_FLOAT_EQ(c.peer_rate_estimate, 200.0f);  // the second sample still replaces
  c.announced_bytes = 600;
  update_peer_rate_estimate(c);
  // The third sample, 10, is weighted a third against the old 200 at two thirds.
  EXPECT_FLOAT_EQ(c.peer_rate_estimate, 10.0f / 3.0f + 400.0f / 3.0f);
  EXPECT_EQ(c.estimate_count, 3u);
}

TEST_F(EngineTick, MinuteEstimatesOnlyHandshakenConnections) {
  Torrent& t = add(make_torrent(4, 1));
  t.state |= kStateRunning;
  ConnectionSet set(t);
  PeerConnection& done = set.add(false);
  PeerConnection& early = set.add(false);
  early.handshake_completed = false;
  done.announced_bytes = early.announced_bytes = 60;
  ticker.minute_housekeeping();
  // 60 bytes over a minute is 1.0. The connection without a completed handshake keeps its bytes.
  EXPECT_FLOAT_EQ(done.peer_rate_estimate, 1.0f);
  EXPECT_EQ(early.announced_bytes, 60u);
}

TEST_F(EngineTick, OldUnusedPeerEntriesAreForgotten) {
  Torrent& t = add(make_torrent(4, 1));
  ConnectionSet set(t);
  PeerEntry& old_unused = entry(t, 1);
  PeerEntry& hour_exactly = entry(t, 2);
  PeerEntry& old_with_blocks = entry(t, 3);
  PeerEntry& old_connected = entry(t, 4);
  PeerEntry& recent = entry(t, 5);
  // An entry is forgotten only after more than 3600 seconds unseen, with no references and no
  // connection. An entry unseen for exactly 3600 seconds stays.
  old_unused.last_seen = now - 3601;
  hour_exactly.last_seen = now - 3600;
  old_with_blocks.last_seen = now - 5000;
  old_with_blocks.references = 1;
  old_connected.last_seen = now - 5000;
  set.add(false).attach_entry(old_connected);
  recent.last_seen = now;
  forget_old_peer_entries(t, now);
  std::set<uint32_t> left;
  for (auto& e : t.peer_entries) left.insert(e->address);
  EXPECT_EQ(left, (std::set<uint32_t>{2, 3, 4, 5}));
}

TEST_F(EngineTick, InactiveConnectionsCloseOnlyUnderTheirConditions) {
  struct Case {
    const char* what;
    bool setting;
    int entries;
    bool super_seeding;
    int32_t interval;
    bool closes;
  };
  // conns_per_torrent 8: three quarters is 6 entries.
  const Case cases[] = {
      {"all conditions", true, 6, false, 100, true},
      {"setting off", false, 6, false, 100, false},
      {"too few entries", true, 5, false, 100, false},
      {"super-seeding", true, 6, true, 100, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    list.clear();
    settings().general.conns_per_torrent = 8;
    settings().engine.peer_disconnect_inactive = k.setting;
    settings().engine.peer_disconnect_inactive_interval = k.interval;
    apply();
    Torrent& t = add(make_torrent(4, 1));
    t.state |= kStateRunning;
    if (k.super_seeding) t.flags2 |= kFlag2SuperSeeding;
    for (int i = 0; i < k.entries; ++i) entry(t, 0x0A000001 + uint32_t(i));
    ConnectionSet set(t);
    // A null torrent marks a closed connection. Only idle, silent for 300 seconds, closes, and
    // only when every condition holds.
    PeerConnection& idle = set.add(false);
    PeerConnection& busy = set.add(false);
    PeerConnection& connecting = set.add(false);
    idle.last_activity = now - 300;  // an interval of 100 still waits 300 seconds
    busy.last_activity = now - 299;
    connecting.handshake_completed = false;
    connecting.last_activity = now - 5000;
    ticker.minute_housekeeping();
    EXPECT_EQ(idle.torrent == nullptr, k.closes);
    EXPECT_EQ(busy.torrent, &t);
    EXPECT_EQ(connecting.torrent, &t);
  }
}

TEST_F(EngineTick, FileHandlesOfRunningTorrentsAreClosedEveryMinute) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush);
    list.clear();
    settings().engine.diskio_flush_files = flush;
    apply();
    Torrent& running = add(make_torrent(4, 1));
    Torrent& stopped = add(make_torrent(4, 2));
    running.state |= kStateRunning;
    std::vector<std::pair<Torrent*, int>> closes;
    for (Torrent* t : {&running, &stopped})
      t->storage->queue_close = [&closes, t](int index) { closes.emplace_back(t, index); };
    ticker.minute_housekeeping();
    // With flushing on, the minute work closes every file of the running torrent only.
    if (flush)
      EXPECT_EQ(closes, (std::vector<std::pair<Torrent*, int>>{{&running, kCloseAll}}));
    else
      EXPECT_TRUE(closes.empty());
  }
}

// ---------------------------------------------------------------- adding peers

TEST(AddPeer, MergeRule) {
  auto t = make_torrent(4, 1);
  PeerReport first;
  first.address = 0x0A000001;
  first.port = 6881;
  // A new entry gets last_seen from the call, country -1 and no peer id.
  AddedPeer a = add_peer(*t, first, 100);
  ASSERT_TRUE(a.added);
  EXPECT_EQ(a.entry->port, 6881);
  EXPECT_EQ(a.entry->last_seen, 100);
  EXPECT_EQ(a.entry->country, -1);
  EXPECT_FALSE(a.entry->has_peer_id);

  a.entry->attempts = 5;
  a.entry->stale = true;
  PeerReport again;
  again.address = 0x0A000001;
  again.port = -1;  // incoming: port not reported
  again.peer_id = Sha1Digest();
  again.peer_id->bytes[0] = 9;
  AddedPeer b = add_peer(*t, again, 200);
  EXPECT_FALSE(b.added);
  EXPECT_EQ(b.entry, a.entry);
  EXPECT_EQ(b.entry->port, 6881);
  // The merge lowers attempts from 5 to 2 and keeps port 6881, because -1 carries no port. It also
  // takes the peer id, refreshes last_seen and clears stale.
  EXPECT_EQ(b.entry->attempts, 2u);
  EXPECT_TRUE(b.entry->has_peer_id);
  EXPECT_EQ(b.entry->peer_id.bytes[0], 9);
  EXPECT_EQ(b.entry->last_seen, 200);
  EXPECT_FALSE(b.entry->stale);

  again.port = 7000;
  b.entry->attempts = 2;  // two or fewer stay
  add_peer(*t, again, 300);
  // A reported port replaces the old one, and attempts already at 2 stay.
  EXPECT_EQ(b.entry->port, 7000);
  EXPECT_EQ(b.entry->attempts, 2u);

  PeerReport named;
  named.host_name = "Peer.Example";
  named.port = 80;
  EXPECT_TRUE(add_peer(*t, named, 400).added);
  // Host names match without regard to case, so the second report finds the first entry.
  named.host_name = "peer.example";
  AddedPeer c = add_peer(*t, named, 500);
  EXPECT_FALSE(c.added);
  EXPECT_EQ(c.entry->port, 80);

  // An empty report yields no entry.
  EXPECT_EQ(add_peer(*t, PeerReport{}, 600).entry, nullptr);
  // Only the address entry and the host-name entry exist.
  EXPECT_EQ(t->peer_entries.size(), 2u);
}

TEST(AddPeer, PeersSharingAnAddressKeepAnEntryEach) {
  // Several peers behind one NAT or on one host: a report on a new port is a
  // new peer, never an overwrite that hides the live ones.
  auto t = make_torrent(4, 1);
  const uint32_t nat = 0x0A000001;
  std::vector<PeerEntry*> entries;
  for (uint16_t port : {6881, 6882, 6883}) {
    const AddedPeer a = add_peer(*t, PeerReport{{}, {}, nat, port}, 100);
    EXPECT_TRUE(a.added) << port;
    entries.push_back(a.entry);
  }
  ASSERT_EQ(t->peer_entries.size(), 3u);
  // Giving the middle entry a peer id lets a report with that id find it on another port.
  entries[1]->peer_id.bytes[0] = 7;
  entries[1]->has_peer_id = true;
  Sha1Digest seven;
  seven.bytes[0] = 7;
  struct Case {
    const char* name;
    PeerReport report;
    PeerEntry* expected;  // null: a new entry
  };
  const Case cases[] = {
      {"same address and port", {{}, {}, nat, 6883}, entries[2]},
      {"a port not listed yet", {{}, {}, nat, 6999}, nullptr},
      {"a known peer id on a new port", {seven, {}, nat, 7000}, entries[1]},
      {"no port: the address alone", {{}, {}, nat, -1}, entries[0]},
      {"another address", {{}, {}, nat + 1, 6881}, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = t->peer_entries.size();
    const AddedPeer a = add_peer(*t, k.report, 200);
    if (k.expected) {
      EXPECT_FALSE(a.added);
      EXPECT_EQ(a.entry, k.expected);
      EXPECT_EQ(t->peer_entries.size(), before);
    } else {
      EXPECT_TRUE(a.added);
      EXPECT_EQ(t->peer_entries.size(), before + 1);
    }
  }
  // The peer-id match moved that entry to 7000; the others keep their ports.
  EXPECT_EQ(entries[1]->port, 7000);
  EXPECT_EQ(entries[0]->port, 6881);
  EXPECT_EQ(entries[2]->port, 6883);
}

TEST(AddPeer, AConnectedPeersOwnPortFoldsItsReportedEntryIntoIt) {
  auto t = make_torrent(4, 1);
  const uint32_t host = 0x7F000001;
  PeerEntry* reported = add_peer(*t, host, 6881);
  PeerEntry* other = add_peer(*t, host, 6882);
  ASSERT_NE(reported, nullptr);
  // An incoming connection's entry learns the port from the peer.
  auto fresh = std::make_unique<PeerEntry>();
  fresh->address = host;
  PeerEntry& e = *fresh;
  t->peer_entries.push_back(std::move(fresh));
  // Learning 6881 for the incoming entry folds the reported entry at that port into it. That
  // leaves two entries, with other among them.
  set_listen_port(*t, e, 6881);
  EXPECT_EQ(e.port, 6881);
  ASSERT_EQ(t->peer_entries.size(), 2u);
  EXPECT_TRUE(std::any_of(t->peer_entries.begin(), t->peer_entries.end(),
                          [&](const auto& p) { return p.get() == other; }));
  // An entry still referred to stays.
  other->references = 1;
  auto second = std::make_unique<PeerEntry>();
  second->address = host;
  PeerEntry& s2 = *second;
  t->peer_entries.push_back(std::move(second));
  set_listen_port(*t, s2, 6882);
  // other is still referred to, so it stays next to the new entry.
  EXPECT_EQ(t->peer_entries.size(), 3u);
}

TEST(AddPeer, TypedAddresses) {
  struct Case {
    std::u16string text;
    uint32_t address;
    uint16_t port;
  };
  // Spaces around the parts are trimmed. A port out of range or containing letters becomes 0 while
  // the address is kept, and a host name gives address 0.
  const Case cases[] = {
      {u"127.0.0.1:6881", 0x7F000001, 6881}, {u" 10.1.2.3 : 80 ", 0x0A010203, 80},
      {u"10.1.2.3", 0x0A010203, 0},          {u"host:6881", 0, 6881},
      {u"10.1.2.3:99999", 0x0A010203, 0},    {u"10.1.2.3:12ab", 0x0A010203, 0},
      {u"", 0, 0},
  };
  for (const Case& k : cases) {
    const TypedPeer p = parse_typed_peer(k.text);
    EXPECT_EQ(p.address, k.address);
    EXPECT_EQ(p.port, k.port);
  }
  auto t = make_torrent(4, 1);
  // Address 0 or port 0 adds nothing, and repeating an address and port returns the same entry.
  EXPECT_EQ(add_peer(*t, 0, 6881), nullptr);
  EXPECT_EQ(add_peer(*t, 0x7F000001, 0), nullptr);
  PeerEntry* e = add_peer(*t, 0x7F000001, 6881);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(add_peer(*t, 0x7F000001, 6881), e);
  EXPECT_NE(add_peer(*t, 0x7F000001, 6882), e);
  EXPECT_EQ(e->port, 6881);
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

TEST(EngineTickers, OperationsReachTheTickerOfTheirEngine) {
  EngineServices a, b;
  auto t = test::make_torrent(4, 1);
  t->set_services(a);
  t->state |= kStatePaused;
  // resume schedules the queue on the ticker of the torrent's own engine, and the other engine's
  // countdown stays zero.
  resume(*t);
  EXPECT_EQ(a.ticker.queue_countdown(), kQueuePeriod);
  EXPECT_EQ(b.ticker.queue_countdown(), 0);
}

}  // namespace
}  // namespace vx

namespace vx {
namespace {

TEST(EngineTickers, ApplyingSettingsSchedulesTheQueueOfThatEngineOnly) {
  EngineServices k, other;
  install_engine_hooks(k);
  install_engine_hooks(other);
  // apply_settings on k sets only k's countdown.
  apply_settings(k);
  EXPECT_EQ(k.ticker.queue_countdown(), kQueuePeriod);
  EXPECT_EQ(other.ticker.queue_countdown(), 0);
}

}  // namespace
}  // namespace vx
