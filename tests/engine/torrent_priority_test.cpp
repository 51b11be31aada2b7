#include <gtest/gtest.h>

#include <vector>

#include "engine/torrent_test_fixture.h"

namespace vx {
namespace {

using test::FakeDisk;

class TorrentPriority : public test::TorrentTest {
 protected:
  std::vector<int> classes(const Torrent& t) {
    std::vector<int> out;
    for (uint16_t key : t.piece_keys) out.push_back(key_class(key));
    return out;
  }
};

TEST_F(TorrentPriority, FileEndsAreOneClassMoreUrgentThanTheirMiddle) {
  // 32 KiB pieces. a: pieces 0-3, b: pieces 4-8 (its first piece shared
  // with nobody), c: piece 8 (shared with b) to 9.
  auto t = make_torrent({{"a", 4 * 32768}, {"b", 4 * 32768 + 100}, {"c", 32768}}, 32768);
  ASSERT_EQ(t->piece_count, 10u);
  struct Case {
    const char* what;
    int a, b, c;
    std::vector<int> expected;
  };
  const Case cases[] = {
      // normal = level 2: middle class 14, ends 13.
      {"all normal", 2, 2, 2, {13, 14, 14, 13, 13, 14, 14, 14, 13, 13}},
      // high = level 3: 13 and 12; a shared piece takes the most urgent.
      {"b high", 2, 3, 2, {13, 14, 14, 13, 12, 13, 13, 13, 12, 13}},
      // low = level 1: 15 would be "unwanted", so low middles are 15 too,
      // and ends 14.
      {"a low", 1, 2, 2, {14, 15, 15, 14, 13, 14, 14, 14, 13, 13}},
      {"c skipped", 2, 2, 0, {13, 14, 14, 13, 13, 14, 14, 14, 13, 15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t->set_file_priority(0, c.a);
    t->set_file_priority(1, c.b);
    t->set_file_priority(2, c.c);
    t->recompute_priorities(true);
    EXPECT_EQ(classes(*t), c.expected);
  }
}

TEST_F(TorrentPriority, SkippingAFileLeavesPartialAndSharedPiecesWanted) {
  // a: pieces 0-1 and part of 2; b: the rest of 2 and 3-4.
  auto t = make_torrent({{"a", 2 * 32768 + 1000}, {"b", 5 * 32768 - (2 * 32768 + 1000)}}, 32768);
  ASSERT_EQ(t->piece_count, 5u);
  t->start_partial(3);  // b's piece, being downloaded
  t->requestable_changed = false;

  t->set_file_priority(1, 0);
  t->recompute_priorities(true);
  // Piece 2 is shared with a: still wanted.
  EXPECT_TRUE(t->requestable[2]);
  EXPECT_TRUE(t->unstarted[2]);
  EXPECT_EQ(key_class(t->piece_keys[2]), 13);
  // Piece 3 is partial: stays partial and requestable, though now class 15.
  EXPECT_NE(t->find_partial(3), nullptr);
  EXPECT_TRUE(t->requestable[3]);
  EXPECT_EQ(key_class(t->piece_keys[3]), kUnwantedClass);
  // Piece 4 is simply unwanted.
  EXPECT_FALSE(t->requestable[4]);
  EXPECT_FALSE(t->unstarted[4]);
  EXPECT_TRUE(t->requestable_changed);
  EXPECT_EQ(t->unwanted_pieces, 1u);
  EXPECT_EQ(t->unwanted_bytes, t->piece_size(4));

  // Wanted again: piece 4 comes back, the counts are recomputed, not added.
  t->set_file_priority(1, 2);
  t->flags2 |= kFlag2EndGame;
  t->recompute_priorities(true);
  EXPECT_TRUE(t->requestable[4]);
  EXPECT_TRUE(t->unstarted[4]);
  EXPECT_FALSE(t->flags2 & kFlag2EndGame);
  EXPECT_EQ(t->unwanted_pieces, 0u);
  EXPECT_EQ(t->unwanted_bytes, 0u);
}

TEST_F(TorrentPriority, HadPiecesAreNeitherUnwantedNorRequestable) {
  auto t = make_torrent({{"a", 65536}, {"b", 65536}}, 32768);
  t->mark_had(3);
  t->set_file_priority(1, 0);
  t->recompute_priorities(true);
  EXPECT_EQ(t->unwanted_pieces, 1u);  // piece 2 only
  EXPECT_TRUE(t->have[3]);
  EXPECT_FALSE(t->requestable[3]);
  t->set_file_priority(1, 2);
  t->recompute_priorities(true);
  EXPECT_FALSE(t->requestable[3]);
  EXPECT_FALSE(t->unstarted[3]);
}

TEST_F(TorrentPriority, LevelsAreStoredTimesFourAndClamped) {
  auto t = make_torrent({{"a", 65536}, {"b", 65536}}, 32768);
  t->set_file_priority(0, 3);
  EXPECT_EQ(t->storage->files()[0].priority.load(), 12);
  t->set_file_priority(0, 9);
  EXPECT_EQ(t->storage->files()[0].priority.load(), 12);
  t->set_file_priority(0, -1);
  EXPECT_EQ(t->storage->files()[0].priority.load(), 0);
  t->set_file_priority(7, 1);  // no such file: nothing
}

TEST_F(TorrentPriority, LoudRecomputeKeepsThePartFileAndQueueInStep) {
  auto multi = make_torrent({{"a", 65536}, {"b", 65536}}, 32768);
  auto single = make_torrent({{"one", 65536}}, 32768);
  FakeDisk disk(engine);
  int renumbered = 0;
  engine.torrent_hooks.renumber_queue = [&] { ++renumbered; };
  multi->recompute_priorities(true);
  EXPECT_EQ(disk.queued(), 0u);
  EXPECT_EQ(renumbered, 0);
  multi->recompute_priorities(false);
  single->recompute_priorities(false);
  EXPECT_EQ(disk.queued(DiskJobKind::part_file_upkeep), 1u);  // multi-file only
  EXPECT_EQ(renumbered, 2);
  // A failed upkeep puts the torrent in the error state.
  disk.fail_next(DiskJobKind::part_file_upkeep, 5);
  disk.run_all();
  EXPECT_TRUE(multi->has_state(kStateError));
}

}  // namespace
}  // namespace vx
