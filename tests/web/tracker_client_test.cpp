// The tracker client's decisions with a fake HTTP fetcher and a clock the
// test moves: when tiers announce and with which event, intervals and their
// limits, back-off over failing URLs, status texts, peers merged into the
// torrent, scrapes, "stopped" at the end, Update Tracker and merged tiers.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/peer_entry.h"
#include "engine/tick_fixture.h"
#include "web/tracker_client.h"
#include "web/udp_tracker_client.h"

namespace vx {
namespace {

// Records every request instead of fetching it. A request counts as open while its Done callback
// is still set, and answer completes requests in the order they were made.
struct FakeHttp : TrackerHttp {
  struct Request {
    std::string url;
    Done done;
  };
  std::vector<Request> requests;
  void get(const std::string& url, Done done) override { requests.push_back({url, std::move(done)}); }
  // Completes the oldest request still open.
  void answer(std::optional<std::u16string> error, const std::string& body) {
    for (Request& r : requests)
      if (r.done) {
        // The callback is moved out and its slot cleared before the call, so the request already
        // counts as closed if the callback starts a new get. That get can grow the vector and move
        // its elements, so r is not touched after the call and the loop returns at once.
        Done d = std::move(r.done);
        r.done = nullptr;
        d(std::move(error), body);
        return;
      }
    ADD_FAILURE() << "no open request";
  }
  size_t open() const {
    size_t n = 0;
    for (const Request& r : requests) n += r.done ? 1 : 0;
    return n;
  }
  // URL of the newest request; requests must not be empty.
  const std::string& last() const { return requests.back().url; }
};

// Builds a bencoded announce reply with a compact peer string of six bytes per peer: four address
// bytes high byte first, then two port bytes, with addresses counting up from first_address. For 2
// peers p is 12 bytes and the body reads "d8:intervali...e5:peers12:...e".
std::string compact_body(int interval, uint32_t peers, uint32_t first_address = 0x0A000001) {
  std::string p;
  for (uint32_t i = 0; i < peers; ++i) {
    const uint32_t a = first_address + i;
    p += {char(a >> 24), char(a >> 16), char(a >> 8), char(a), char(0x1A), char(0xE1)};
  }
  return "d8:intervali" + std::to_string(interval) + "e5:peers" + std::to_string(p.size()) + ":" + p + "e";
}

class TrackerClientTest : public ::testing::Test {
 protected:
  // Runs again at the start of each case in the table-driven tests, giving a fresh torrent, tier
  // list and client. http, now and the other fixture fields carry over between cases.
  void SetUp() override {
    torrent = test::make_torrent(4);
    torrent->tracker_urls = {{u"http://a.example/announce"}};
    torrent->state |= kStateRunning | kStateQueued;
    make_client();
  }
  // The lambdas read fixture fields at call time. A test changes the clock, the scrape interval or
  // whether the torrent counts as alive just by assigning now, scrape_interval or alive. udp stays
  // null, so no UDP client is offered.
  void make_client() {
    TrackerClient::Services s;
    s.http = &http;
    s.udp = udp;
    s.now = [this] { return now; };
    s.random = random.source();
    s.port = [] { return uint16_t(6881); };
    s.tracker_ip = [] { return 0u; };
    s.scrape_interval = [this] { return scrape_interval; };
    s.alive = [this](const Torrent*) { return alive; };
    Sha1Digest id;
    id.bytes.fill('V');
    client = std::make_unique<TrackerClient>(std::move(s), id, 0xBEEF);
  }
  // at() throws when the index is past the tiers the client has made.
  TrackerTier& tier(size_t i = 0) { return *torrent->tracker_tiers.at(i); }
  // One visit of the current tier, as the tick makes it.
  void visit() { client->announce_due(*torrent); }

  FakeHttp http;
  UdpTrackerClient* udp = nullptr;
  test::SeededRandom random;
  int64_t now = 100000;
  int32_t scrape_interval = 0;
  bool alive = true;
  std::unique_ptr<Torrent> torrent;
  std::unique_ptr<TrackerClient> client;
};

// Replies without an interval, or with one under 60, give 60. One over 3600 is cut to 3600, and
// min interval wins over a smaller interval, as 1200 against 100 shows. Each case then checks that
// nothing is sent one second early and one request goes out exactly at the interval.
TEST_F(TrackerClientTest, IntervalsFollowTheTrackerWithinLimits) {
  struct Case {
    std::string body;
    int32_t interval;
  };
  const Case cases[] = {
      {"d5:peers0:e", 60},
      {compact_body(10, 0), 60},
      {compact_body(0, 0), 60},
      {compact_body(-30, 0), 60},
      {compact_body(7200, 0), 3600},
      {compact_body(900, 0), 900},
      {"d8:intervali100e12:min intervali1200e5:peers0:e", 1200},
  };
  for (const Case& c : cases) {
    // Torrent and client are rebuilt per case, but http is shared, hence its requests are cleared
    // at the end of each case.
    SetUp();
    visit();
    ASSERT_EQ(http.open(), 1u);
    http.answer(std::nullopt, c.body);
    EXPECT_EQ(tier().interval, c.interval) << c.body;
    EXPECT_EQ(tier().status, u"working");
    now += c.interval - 1;
    visit();
    EXPECT_EQ(http.requests.size(), 1u) << c.body;
    now += 1;
    visit();
    EXPECT_EQ(http.requests.size(), 2u) << c.body;
    http.requests.clear();
  }
}

TEST_F(TrackerClientTest, FailingUrlsAreTriedInTurnAndTheOneThatAnswersMovesToTheFront) {
  torrent->tracker_urls = {{u"http://a.example/announce", u"http://b.example/announce", u"http://c.example/announce"}};
  visit();
  EXPECT_EQ(http.last().rfind("http://a.example/announce?", 0), 0u);
  // A failure moves on to the tier's next URL after an 8 second wait: nothing is sent at 7
  // seconds, and b is asked at 8.
  http.answer(u"timed out", "");
  EXPECT_EQ(tier().status, u"timed out");
  EXPECT_EQ(tier().interval, 8);
  now += 7;
  visit();
  EXPECT_EQ(http.requests.size(), 1u);
  now += 1;
  visit();
  EXPECT_EQ(http.last().rfind("http://b.example/announce?", 0), 0u);
  http.answer(u"timed out", "");
  now += 8;
  visit();
  EXPECT_EQ(http.last().rfind("http://c.example/announce?", 0), 0u);
  http.answer(std::nullopt, compact_body(600, 1));
  // The URL that answered goes to the front of both the tier and the torrent's own URL list, and
  // the position and failure rounds reset. So the next announce, after the 600 second interval,
  // asks c first.
  EXPECT_EQ(tier().urls.front(), u"http://c.example/announce");
  EXPECT_EQ(torrent->tracker_urls[0].front(), u"http://c.example/announce");
  EXPECT_EQ(tier().current_url, 0u);
  EXPECT_EQ(tier().failure_rounds, 0u);
  now += 600;
  visit();
  EXPECT_EQ(http.last().rfind("http://c.example/announce?", 0), 0u);
}

TEST_F(TrackerClientTest, AFailingTierBacksOffFrom8To512Seconds) {
  torrent->tracker_urls = {{u"http://a.example/announce", u"http://b.example/announce"}};
  std::vector<int32_t> waits;
  // Each pass waits exactly the interval the last failure set, so every visit starts one request.
  for (int i = 0; i < 20; ++i) {
    visit();
    ASSERT_EQ(http.open(), 1u) << i;
    http.answer(u"HTTP Error 503", "");
    waits.push_back(tier().interval);
    now += tier().interval;
  }
  // Two URLs: a round ends at every second failure; four rounds wait 8 s.
  const std::vector<int32_t> want = {8, 8, 8, 8, 8, 8, 8, 16, 16, 32, 32, 64, 64, 128, 128, 256, 256, 512, 512, 512};
  // After the 8 second waits, the wait doubles every two failures: 16 for failures eight and nine,
  // then 32, 64, 128 and 256. It stays at 512 from the eighteenth failure on.
  EXPECT_EQ(waits, want);
}

TEST_F(TrackerClientTest, EventsFollowTheTorrentAndAcknowledgedOnesAreNotRepeated) {
  visit();
  // The first announce carries event=started and asks for 200 peers. Its acknowledgement sets
  // kTrackerStartedAcked, and the two listed peers join the torrent.
  EXPECT_NE(http.last().find("&event=started&numwant=200&"), std::string::npos) << http.last();
  http.answer(std::nullopt, compact_body(300, 2));
  EXPECT_EQ(torrent->tracker_mode, kTrackerStartedAcked);
  EXPECT_EQ(torrent->peer_entries.size(), 2u);

  now += 300;
  visit();
  // Once started is acknowledged, a regular announce carries no event at all.
  EXPECT_EQ(http.last().find("&event="), std::string::npos) << http.last();
  http.answer(std::nullopt, compact_body(300, 0));

  // Having every piece makes an announce due at once, one second after the last, with left=0 and
  // event=completed, without waiting out the 300 second interval.
  for (uint32_t p = 0; p < torrent->piece_count; ++p) torrent->mark_had(p);
  now += 1;
  visit();
  EXPECT_NE(http.last().find("&left=0&"), std::string::npos) << http.last();
  EXPECT_NE(http.last().find("&event=completed"), std::string::npos) << http.last();
  http.answer(std::nullopt, compact_body(300, 0));
  EXPECT_EQ(torrent->tracker_mode, kTrackerStartedAcked | kTrackerCompletedAcked);

  // Clearing the running bit makes all_stopped_sent send "stopped" with numwant=0 and report false
  // until the tracker answers. A second call sends nothing more.
  torrent->state &= uint8_t(~kStateRunning);
  EXPECT_FALSE(client->all_stopped_sent(*torrent));
  EXPECT_NE(http.last().find("&event=stopped&numwant=0&"), std::string::npos) << http.last();
  EXPECT_FALSE(client->all_stopped_sent(*torrent));
  EXPECT_EQ(http.requests.size(), 4u);  // "stopped" goes once
  http.answer(std::nullopt, "");  // an empty reply to "stopped" is fine
  EXPECT_TRUE(client->all_stopped_sent(*torrent));
  EXPECT_FALSE(tier().failed);
}

// A failed "stopped" still counts as sent: all_stopped_sent turns true and no second attempt is
// made, leaving two requests in all.
TEST_F(TrackerClientTest, AStoppedAnnounceThatFailsIsNotRepeated) {
  visit();
  http.answer(std::nullopt, compact_body(300, 0));
  torrent->state &= uint8_t(~kStateRunning);
  client->announce_stopped(*torrent);
  http.answer(u"timed out", "");
  EXPECT_TRUE(client->all_stopped_sent(*torrent));
  EXPECT_EQ(http.requests.size(), 2u);
}

TEST_F(TrackerClientTest, LeftIsNeverZeroBeforeEveryPieceIsHad) {
  for (uint32_t p = 0; p + 1 < torrent->piece_count; ++p) torrent->mark_had(p);
  // bytes_had already equals the total size, yet left must stay 16384 because the last piece is
  // not marked had.
  torrent->bytes_had = torrent->total_size();  // the last piece's blocks are in, its hash is pending
  visit();
  EXPECT_NE(http.last().find("&left=16384&"), std::string::npos) << http.last();
}

TEST_F(TrackerClientTest, PeersAreMergedAndOurOwnLoopbackListingIsSkipped) {
  visit();
  // 127.0.0.1:6881 is us; 10.0.0.1:80 is listed twice, and 10.0.0.1:81 is
  // another peer behind the same address.
  std::string p = {char(127), 0, 0, 1, char(0x1A), char(0xE1), 10, 0, 0, 1, 0, 80, 10, 0, 0, 1, 0, 81,
                   10,        0, 0, 1, 0,          80,         10, 0, 0, 2, 0, 80};
  // Of the five listings, ours is dropped and the repeated one merged, leaving three entries.
  // peers_reported counts four, the listings left after ours was skipped, and the summary uses
  // that count.
  http.answer(std::nullopt, "d8:intervali300e5:peers" + std::to_string(p.size()) + ":" + p + "e");
  std::set<std::pair<uint32_t, uint16_t>> listed;
  for (const auto& e : torrent->peer_entries) listed.emplace(e->address, e->port);
  EXPECT_EQ(torrent->peer_entries.size(), 3u);
  EXPECT_EQ(listed, (std::set<std::pair<uint32_t, uint16_t>>{{0x0A000001u, 80}, {0x0A000001u, 81}, {0x0A000002u, 80}}));
  EXPECT_EQ(tier().peers_reported, 4u);
  EXPECT_EQ(tracker_summary(*torrent), u"working with 4 peers");
}

TEST_F(TrackerClientTest, HostileRepliesGiveStatusTextsAndTheTierGoesOn) {
  struct Case {
    std::optional<std::u16string> error;
    std::string body;
    std::u16string status;
    int32_t interval;
  };
  std::string huge;
  // 100000 six-byte listings with distinct addresses, far past kMaxPeersPerReply.
  for (int i = 0; i < 100000; ++i) huge += std::string{10, char(i >> 16), char(i >> 8), char(i), 0, 80};
  // Garbage, empty bodies and HTTP errors take the 8 second failure wait. A failure reason or a
  // non-dictionary reply takes 180, ignoring the interval of 5 sent with the failure. A bad peers
  // field keeps the floor of 60 against the tracker's interval of 5.
  const Case cases[] = {
      {std::nullopt, "\x01\x02garbage", u"Tracker sending invalid data.", 8},
      {std::nullopt, "", u"Tracker sending invalid data.", 8},
      {std::nullopt, "d14:failure reason6:banned8:intervali5ee", u"Failure: banned", 180},
      {std::nullopt, "d8:intervali5e5:peers13:0123456789abce", u"Peers field is of invalid length", 60},
      {std::nullopt, "i42e", u"Tracker reply in bad format", 180},
      {u"HTTP Error 302", "", u"HTTP Error 302", 8},
      {std::nullopt, "d8:intervali900e5:peers" + std::to_string(huge.size()) + ":" + huge + "e", u"working", 900},
  };
  for (const Case& c : cases) {
    SetUp();
    visit();
    http.answer(c.error, c.body);
    EXPECT_EQ(tier().status, c.status);
    EXPECT_EQ(tier().interval, c.interval) << std::string(c.status.begin(), c.status.end());
    EXPECT_LE(torrent->peer_entries.size(), kMaxPeersPerReply);
    // Only failing statuses are compared with the summary, which for a working tier adds a peer
    // count.
    if (c.status != u"working") {
      EXPECT_EQ(tracker_summary(*torrent), c.status);
    }
    // Asked again once the interval is over.
    now += tier().interval;
    visit();
    EXPECT_EQ(http.requests.size(), 2u);
    http.requests.clear();
  }
}

TEST_F(TrackerClientTest, AGoodAnnounceIsFollowedByAScrapeAndA404EndsScraping) {
  scrape_interval = 1800;
  // With a scrape interval set, a good announce is followed at once by a scrape whose URL has
  // scrape in place of announce.
  visit();
  http.answer(std::nullopt, compact_body(300, 0));
  ASSERT_EQ(http.open(), 1u);
  EXPECT_EQ(http.last().rfind("http://a.example/scrape?info_hash=", 0), 0u) << http.last();
  // A 404 marks the tier's scrape as unsupported. So even 5000 seconds later, with the torrent
  // stopped, scrape_due sends nothing.
  http.answer(u"HTTP Error 404", "");
  EXPECT_EQ(tier().scrape_state, kScrapeUnsupported);
  torrent->state &= uint8_t(~kStateRunning);
  client->announce_stopped(*torrent);
  http.answer(std::nullopt, "");
  now += 5000;
  client->scrape_due(*torrent, 1800);
  EXPECT_EQ(http.open(), 0u);
}

TEST_F(TrackerClientTest, ScrapeCountsReachTheQueue) {
  torrent->state &= uint8_t(~kStateRunning);
  // sync_tiers builds the tier for a stopped torrent, so scrape_due can scrape it without any
  // announce. The reply is keyed by the info hash's own bytes.
  client->sync_tiers(*torrent);
  client->scrape_due(*torrent, 1800);
  ASSERT_EQ(http.open(), 1u);
  std::string key(torrent->info_hash.view());
  http.answer(std::nullopt, "d5:filesd20:" + key + "d8:completei5e10:incompletei2eeee");
  const TrackerCounts c = client->tracker_counts(*torrent);
  EXPECT_EQ(c.seeds, 5u);
  EXPECT_EQ(c.leechers, 2u);
  now += 100;
  // 100 seconds into the 1800 second interval no new scrape goes out, but update_tracker with
  // false makes one due at once.
  client->scrape_due(*torrent, 1800);
  EXPECT_EQ(http.requests.size(), 1u);
  client->update_tracker(*torrent, false);
  client->scrape_due(*torrent, 1800);
  EXPECT_EQ(http.requests.size(), 2u);
}

TEST_F(TrackerClientTest, UpdateTrackerAnnouncesAtTheNextVisit) {
  visit();
  http.answer(std::nullopt, compact_body(1800, 0));
  now += 10;
  visit();
  EXPECT_EQ(http.requests.size(), 1u);
  // Ten seconds into an 1800 second interval nothing is sent, but update_tracker with true makes
  // the very next visit announce.
  client->update_tracker(*torrent, true);
  visit();
  EXPECT_EQ(http.requests.size(), 2u);
}

TEST_F(TrackerClientTest, MergedTrackersBecomeTiersOfTheirOwn) {
  client->sync_tiers(*torrent);
  ASSERT_EQ(torrent->tracker_tiers.size(), 1u);
  // Adding a URL list to the torrent and syncing again appends a tier for it, whose last event
  // starts as stopped.
  torrent->tracker_urls.push_back({u"udp://b.example:80"});
  client->sync_tiers(*torrent);
  ASSERT_EQ(torrent->tracker_tiers.size(), 2u);
  EXPECT_EQ(tier(1).urls, std::vector<std::u16string>{u"udp://b.example:80"});
  EXPECT_EQ(tier(1).last_event, kEventStopped);
}

TEST_F(TrackerClientTest, AnUnusableUrlFailsOverToTheNextOne) {
  torrent->tracker_urls = {
      {u"udp://u.example:80", u"wss://x.example", u"https://a.example/announce", u"http://b.example/announce"}};
  // The udp URL fails because there is no UDP client, and the wss URL fails as unsupported, each
  // with the 8 second failure wait. The https URL goes through the same fetcher; its error text
  // becomes the status before b is tried.
  visit();  // no UDP client here
  EXPECT_EQ(tier().status, u"HTTP trackers are not available");
  now += 8;
  visit();
  EXPECT_EQ(tier().status, u"Unsupported tracker URL");
  now += 8;
  visit();
  ASSERT_EQ(http.open(), 1u);
  EXPECT_EQ(http.last().rfind("https://a.example/announce?", 0), 0u);
  http.answer(u"certificate refused: unknown CA", "");
  EXPECT_EQ(tier().status, u"certificate refused: unknown CA");
  now += 8;
  visit();
  EXPECT_EQ(http.last().rfind("http://b.example/announce?", 0), 0u);
}

TEST_F(TrackerClientTest, ManyNewPeersLetTheTrackerBeAskedSooner) {
  visit();
  http.answer(std::nullopt, compact_body(1800, 30));
  EXPECT_TRUE(tier().many_new_peers);
  now += 20;
  // Each announce_sooner call shortens the interval until many_new_peers clears. The 200-call
  // bound makes a flag that never clears fail the test instead of hanging it. The result must be
  // at most 70 seconds and a multiple of 10.
  for (int i = 0; i < 200 && tier().many_new_peers; ++i) client->announce_sooner(*torrent);
  EXPECT_FALSE(tier().many_new_peers);
  EXPECT_LE(tier().interval, 70);
  EXPECT_EQ(tier().interval % 10, 0);
}

TEST_F(TrackerClientTest, AReplyForATorrentThatIsGoneTouchesNothing) {
  visit();
  // With alive returning false, the reply must add no peers and must leave the tier not busy.
  alive = false;
  http.answer(std::nullopt, compact_body(300, 3));
  EXPECT_TRUE(torrent->peer_entries.empty());
  EXPECT_FALSE(tier().busy);
}

}  // namespace
}  // namespace vx
