/*
 * Checks that check_invariant returns an empty string for a torrent whose piece bookkeeping agrees
 * with itself, and a message naming the broken rule when one field is spoiled. consistent_torrent
 * builds a fresh torrent for every use, so each case spoils only its own copy. When peers'
 * bitfields are passed as views, the availability counts are compared against them as well.
 */
#include "engine/piece_invariant.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/torrent_test_fixture.h"

namespace vx {
namespace {

// Four pieces of two blocks, piece 0 had, piece 2 partial with one block in.
std::unique_ptr<Torrent> consistent_torrent() {
  auto t = std::make_unique<Torrent>();
  EXPECT_TRUE(t->load_metainfo(test::make_metainfo({{"a.bin", 4 * 32768}}, 32768, "set", false)));
  t->mark_had(0);
  PartialPiece& p = t->start_partial(2);
  // With two blocks per piece, one block requested and received leaves one unrequested and one
  // unreceived, which the two counts below must match.
  p.block_states[0] = kBlockRequested | kBlockReceived;
  p.not_requested = 1;
  p.not_received = 1;
  return t;
}

TEST(PieceInvariant, ConsistentProgressPasses) {
  auto t = consistent_torrent();
  EXPECT_EQ(check_invariant(*t), "");
  Bitfield a(4), b(4);
  a.set(1);
  b.set(1);
  b.set(3);
  // Each call adds one to every piece set in the bitfield: piece 1 counts 2 and piece 3 counts 1,
  // the same totals the views below give.
  t->add_availability(a);
  t->add_availability(b);
  const Bitfield* views[] = {&a, &b};
  EXPECT_EQ(check_invariant(*t, views), "");
}

TEST(PieceInvariant, EachBrokenRuleIsNamed) {
  struct Case {
    const char* label;
    void (*spoil)(Torrent&);
    const char* rule;
  } cases[] = {
      {"count off", [](Torrent& t) { ++t.pieces_had; }, "pieces_had differs"},
      {"had and requestable", [](Torrent& t) { t.requestable.set(0); }, "had piece is requestable"},
      {"had and unstarted", [](Torrent& t) { t.unstarted.set(0); }, "had piece is unstarted"},
      {"had and partial", [](Torrent& t) { t.start_partial(0); }, "had piece is still partial"},
      {"partial and unstarted", [](Torrent& t) { t.unstarted.set(2); }, "partial piece is marked unstarted"},
      {"received count off", [](Torrent& t) { t.find_partial(2)->not_received = 2; }, "not_received differs"},
      {"too many unrequested", [](Torrent& t) { t.find_partial(2)->not_requested = 3; }, "not_requested exceeds"},
      {"short block record", [](Torrent& t) { t.find_partial(2)->senders.pop_back(); }, "wrong size"},
      {"two records", [](Torrent& t) { t.partial_pieces.push_back(std::make_unique<PartialPiece>(*t.find_partial(2))); },
       "two partial records"},
      {"short key table", [](Torrent& t) { t.piece_keys.pop_back(); }, "piece keys have the wrong size"},
  };
  // Each case takes a fresh torrent and breaks one rule; the message must contain the rule's text,
  // and on failure the whole message is printed.
  for (const Case& c : cases) {
    auto t = consistent_torrent();
    c.spoil(*t);
    EXPECT_NE(check_invariant(*t).find(c.rule), std::string::npos) << c.label << ": " << check_invariant(*t);
  }
}

TEST(PieceInvariant, AvailabilityMustMatchThePeersBitfields) {
  auto t = consistent_torrent();
  Bitfield a(4);
  a.set(1);
  t->add_availability(a);
  // Piece 3 now counts one with no peer view that has it, so it is the only piece whose count
  // differs and the message names it.
  t->add_availability(3);  // counted without a peer that has it
  const Bitfield* views[] = {&a};
  EXPECT_EQ(check_invariant(*t, views), "availability differs from the peers' bitfields (piece 3)");
}

}  // namespace
}  // namespace vx
