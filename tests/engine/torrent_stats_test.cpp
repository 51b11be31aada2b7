/*
 * Tests the torrent's read-only statistics: per-mille download, share and check progress,
 * fixed-point availability, per-piece availability bytes, peer counts and the status line. Each
 * test builds a torrent, sets its fields directly or through mark_had, add_availability and
 * set_file_priority, then reads one figure. These torrents are built with make_unique and
 * load_metainfo alone, over filler hashes, so no test here touches a disk or a base path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/torrent_test_fixture.h"

namespace vx {
namespace {

class TorrentStats : public test::TorrentTest {
 protected:
  // 2001 pieces of 32 KiB, the last one a single byte.
  std::unique_ptr<Torrent> long_torrent() {
    auto t = std::make_unique<Torrent>();
    EXPECT_TRUE(t->load_metainfo(test::make_metainfo({{"big", 2000ull * 32768 + 1}}, 32768, "big", false)));
    return t;
  }
  // Four full pieces of 32768 bytes, so each piece is a quarter of the wanted bytes.
  std::unique_ptr<Torrent> four_pieces() {
    auto t = std::make_unique<Torrent>();
    EXPECT_TRUE(t->load_metainfo(test::make_metainfo({{"x", 4 * 32768}}, 32768, "x", false)));
    return t;
  }
};

// Progress is per mille of the wanted bytes, rounded, but held at 999 while any wanted piece is
// still missing.
TEST_F(TorrentStats, ProgressRoundsButNeverClaimsAMissingPiece) {
  struct Case {
    const char* what;
    uint32_t had_from, had_to;  // pieces [from, to) are had
    uint32_t expected;
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0},
      {"half", 0, 1000, 500},
      // 65536000 of 65536001 bytes rounds to 1000, but the 1-byte piece is missing.
      {"all but the last byte", 0, 2000, 999},
      // 1999.5 pieces' worth rounds up to 1000 as well.
      {"all but the first piece", 1, 2001, 999},
      {"all", 0, 2001, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto t = long_torrent();
    for (uint32_t p = c.had_from; p < c.had_to; ++p) t->mark_had(p);
    EXPECT_EQ(t->progress(), c.expected);
  }
}

// bytes_had is forced to the full size while pieces_had is 3, so the cap at 999 must come from the
// piece count and not from the byte count.
TEST_F(TorrentStats, BytesEqualToTheWantedSizeShow999WhileAPieceIsMissing) {
  auto t = four_pieces();
  t->bytes_had = t->total_size();  // e.g. blocks of a partial piece counted
  for (uint32_t p = 0; p < 3; ++p) t->have.set(p);
  t->pieces_had = 3;
  EXPECT_EQ(t->progress(), 999u);
  t->mark_had(3);
  EXPECT_EQ(t->progress(), 1000u);
}

// With file b skipped, pieces 2 and 3 are unwanted and 65536 bytes stay wanted, so one 32768-byte
// piece gives 500.
TEST_F(TorrentStats, ProgressCountsOnlyWantedBytes) {
  auto t = std::make_unique<Torrent>();
  ASSERT_TRUE(t->load_metainfo(test::make_metainfo({{"a", 65536}, {"b", 65536}}, 32768, "s", false)));
  t->set_file_priority(1, 0);
  t->recompute_priorities(true);
  t->mark_had(0);
  EXPECT_EQ(t->progress(), 500u);
  t->mark_had(1);
  EXPECT_EQ(t->progress(), 1000u);
  // Everything skipped: nothing is wanted, so nothing is missing.
  auto none = std::make_unique<Torrent>();
  ASSERT_TRUE(none->load_metainfo(test::make_metainfo({{"a", 65536}, {"b", 65536}}, 32768, "s", false)));
  none->set_file_priority(0, 0);
  none->set_file_priority(1, 0);
  none->recompute_priorities(true);
  EXPECT_EQ(none->progress(), 1000u);
}

// Share ratio is uploaded per mille of downloaded; with nothing downloaded the total size is the
// divisor, so 2 × total gives 2000.
TEST_F(TorrentStats, ShareRatioFallsBackToTheTotalSize) {
  auto t = four_pieces();
  t->uploaded = 1500;
  t->downloaded = 1000;
  EXPECT_EQ(t->share_ratio(), 1500u);
  t->downloaded = 0;
  t->uploaded = t->total_size() * 2;
  EXPECT_EQ(t->share_ratio(), 2000u);
  Torrent empty;
  EXPECT_EQ(empty.share_ratio(), 0u);
}

// Availability is 16.16 fixed point: the integer part is the lowest copy count across pieces (our
// own copy included) and the fraction is the share of pieces above it.
TEST_F(TorrentStats, AvailabilityIsFixedPointDistributedCopies) {
  auto t = four_pieces();
  const int avail[] = {2, 1, 3, 1};
  for (uint32_t p = 0; p < 4; ++p)
    for (int k = 0; k < avail[p]; ++k) t->add_availability(p);
  t->mark_had(1);
  // Copies per piece 2, 2, 3, 1: one full copy plus 3 of 4 pieces above it.
  EXPECT_EQ(t->availability(), 65536u + 3u * 65536u / 4u);
  t->add_availability(3);
  EXPECT_EQ(t->availability(), 2u * 65536u + 1u * 65536u / 4u);
  Torrent empty;
  // A torrent with no pieces reports the 0xFFFF ceiling, not zero.
  EXPECT_EQ(empty.availability(), 0xFFFFu * 65536u);
}

// 300 peer copies plus ours give 301 for piece 0, clamped to 255; our copy of piece 2 counts as 1.
TEST_F(TorrentStats, PieceAvailabilityBytesCountOurCopyAndCapAt255) {
  auto t = four_pieces();
  for (int k = 0; k < 300; ++k) t->add_availability(0);
  t->mark_had(0);
  t->mark_had(2);
  t->add_availability(3);
  EXPECT_EQ(t->piece_availability_bytes(), (std::vector<uint8_t>{255, 0, 1, 1}));
}

// The connected counts come from live connections, while the known counts take every peer entry,
// the connected ones included: 2 seeds and 3 others here.
TEST_F(TorrentStats, PeerCountsSplitSeedsFromOthers) {
  auto t = four_pieces();
  test::FakeConnection c1, c2;
  test::add_peer(*t, c1, 1).is_seed = true;
  test::add_peer(*t, c2, 2);
  for (bool seed : {true, false, false}) {
    auto e = std::make_unique<PeerEntry>();
    e->is_seed = seed;
    t->peer_entries.push_back(std::move(e));
  }
  const PeerCounts c = t->peer_counts();
  EXPECT_EQ(c.connected_seeds, 1u);
  EXPECT_EQ(c.connected_peers, 1u);
  EXPECT_EQ(c.known_seeds, 2u);
  EXPECT_EQ(c.known_peers, 3u);
}

// Error beats checking, paused beats seeding, super-seeding shows only when complete, and a
// running torrent without the queued flag gets the " [F]" suffix.
TEST_F(TorrentStats, StatusTextFollowsTheFirstMatchingRule) {
  struct Case {
    uint8_t state;
    bool complete;
    bool super_seeding;
    std::u16string expected;
  };
  const uint8_t R = kStateRunning, Q = kStateQueued, P = kStatePaused;
  const Case cases[] = {
      {uint8_t(kStateError | R | Q), true, false, u"Error: disk on fire"},
      {uint8_t(kStateChecking | kStateError), false, false, u"Error: disk on fire"},
      {kStateChecking, false, false, u"Checked 50.0%"},
      {uint8_t(R | P | Q), true, true, u"Paused"},
      {uint8_t(R | Q), true, true, u"Super-Seeding"},
      {uint8_t(R | Q), true, false, u"Seeding"},
      {uint8_t(R | Q), false, true, u"Downloading"},
      {R, true, true, u"Super-Seeding [F]"},
      {R, true, false, u"Seeding [F]"},
      {R, false, false, u"Downloading [F]"},
      {uint8_t(P | Q), true, false, u"Paused"},
      {Q, true, false, u"Queued Seed"},
      {0, true, false, u"Finished"},
      {kStateChecked, true, false, u"Finished"},
      {Q, false, false, u"Queued"},
      {0, false, false, u"Stopped"},
  };
  for (const Case& c : cases) {
    // Narrowing each UTF-16 unit to a char is enough for these ASCII labels.
    SCOPED_TRACE(std::string(c.expected.begin(), c.expected.end()));
    auto t = four_pieces();
    if (c.complete)
      for (uint32_t p = 0; p < 4; ++p) t->mark_had(p);
    t->state = c.state;
    if (c.super_seeding) t->flags2 |= kFlag2SuperSeeding;
    t->error_text = u"disk on fire";
    // Cursor 3 with 1 job in flight means 2 of 4 pieces are checked, which gives "Checked 50.0%".
    t->check_cursor = 3;
    t->check_jobs_in_flight = 1;
    EXPECT_EQ(torrent_status_text(*t), c.expected);
  }
}

// Check progress is (cursor − jobs in flight) per mille of the piece count, truncated: 2000 of
// 2001 gives 999, not a rounded 1000.
TEST_F(TorrentStats, CheckProgressCountsOnlyFinishedPieces) {
  auto t = long_torrent();
  t->check_cursor = 32;
  t->check_jobs_in_flight = 32;
  EXPECT_EQ(t->check_progress(), 0u);
  t->check_cursor = 2001;
  t->check_jobs_in_flight = 1;
  EXPECT_EQ(t->check_progress(), 999u);
  t->check_jobs_in_flight = 0;
  EXPECT_EQ(t->check_progress(), 1000u);
  t->state = kStateChecking;
  t->check_cursor = 1000;
  // 1000 of 2001 pieces is 499.75 per mille, truncated to 49.9%.
  EXPECT_EQ(torrent_status_text(*t), u"Checked 49.9%");
}

}  // namespace
}  // namespace vx
