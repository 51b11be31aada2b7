/*
 * Tests compact slot allocation in TorrentStorage. Pieces written in any order sit in low slots
 * and move as other pieces arrive. Every written byte stays readable at its logical offset, and
 * the files never grow past the highest slot in use. The tests also cover slot maps (loading,
 * checks, their byte form and the piece-count limit), identify_slot while checking, and
 * have_data_is_on_disk reading the slot's file. The fixture's make() builds a three-file storage
 * of 100-byte pieces with compact on and empty maps. The helpers write a piece's pattern at its
 * logical offset and list each piece's slot.
 */
#include <algorithm>
#include <map>
#include <random>

#include "platform/error_codes.h"
#include "storage/storage_fixture.h"

namespace vx::test {
namespace {

class CompactTest : public StorageTest {
 protected:
  // `pieces` pieces of 100 bytes, the last one `last` bytes, over three files.
  void make(TorrentStorage& s, uint32_t pieces, uint32_t last = 100) {
    // The three files split the total without regard to piece edges: six full pieces give 600
    // bytes, split as 200, 150 and 250.
    uint64_t total = uint64_t(pieces - 1) * 100 + last;
    uint64_t a = total / 3, b = total / 4;
    // Each storage gets its own folder c0, c1, ... from counter_, so cases in one test never share
    // files.
    make_multi(s, "c" + std::to_string(counter_++), {{"a", a}, {"b", b}, {"c", total - a - b}}, 100);
    s.config.compact = true;
    s.config.flush_files = false;  // closed after every step; no need to sync
    ASSERT_TRUE(s.create_empty_maps());
  }
  static std::string piece_data(const TorrentStorage& s, uint32_t p) {
    // A piece's bytes are the pattern at its logical offset, so any piece can be compared wherever
    // its slot lies.
    return pattern(uint64_t(p) * 100, s.piece_size(p), 9);
  }
  static int put_piece(TorrentStorage& s, uint32_t p, uint32_t from = 0, uint32_t to = ~0u) {
    // The default upper bound of ~0u is clamped to the piece size, so put_piece(s, p) writes the
    // whole piece and put_piece(s, p, from) writes the rest from there.
    to = std::min(to, s.piece_size(p));
    return write_str(s, uint64_t(p) * 100 + from, piece_data(s, p).substr(from, to - from));
  }
  // Rounds up: a 37-byte last piece has a first half of 19 bytes.
  static uint32_t first_half(const TorrentStorage& s, uint32_t p) { return (s.piece_size(p) + 1) / 2; }
  static std::vector<int> slots(const TorrentStorage& s) {
    std::vector<int> out;
    for (uint32_t p = 0; p < s.piece_count; ++p) {
      uint16_t slot = s.slot_of_piece(p);
      // kNoSlot shows as -1 so the expected vectors stay readable.
      out.push_back(slot == kNoSlot ? -1 : slot);
    }
    return out;
  }
  // Also read as counter_ - 1 to find the folder of the storage made last.
  int counter_ = 0;
};

TEST_F(CompactTest, ArrivalOrdersMovePiecesAsDescribed) {
  struct Case {
    std::vector<uint32_t> order;
    std::vector<std::vector<int>> after;  // piece -> slot after each arrival
  } cases[] = {
      {{5, 2, 0},
       {{-1, -1, -1, -1, -1, 0}, {-1, -1, 1, -1, -1, 0}, {0, -1, 2, -1, -1, 1}}},
      {{5, 4, 0, 1},
       {{-1, -1, -1, -1, -1, 0}, {-1, -1, -1, -1, 1, 0}, {0, -1, -1, -1, 1, 2}, {0, 1, -1, -1, 3, 2}}},
  };
  // Each arrival opens the next slot. If the piece whose index equals that slot sits elsewhere, it
  // moves there. The newcomer then takes its own slot when that slot exists, moving the occupant
  // into the freed slot. For {5, 2, 0}: 5 takes slot 0 and 2 takes slot 1. Then 0 opens slot 2,
  // piece 2 moves there, 5 moves from 0 to 1, and 0 takes slot 0.
  for (const Case& c : cases) {
    TorrentStorage s;
    make(s, 6);
    for (size_t i = 0; i < c.order.size(); ++i) {
      ASSERT_EQ(put_piece(s, c.order[i]), 0);
      EXPECT_EQ(slots(s), c.after[i]) << "after arrival " << i;
      for (size_t j = 0; j <= i; ++j) {
        std::string got;
        // Every piece placed so far is read back after each arrival, so a move that loses data
        // shows at once.
        ASSERT_EQ(read_str(s, uint64_t(c.order[j]) * 100, 100, got), 0);
        EXPECT_EQ(got, piece_data(s, c.order[j])) << "piece " << c.order[j];
      }
    }
  }
}

// Random arrival orders, pieces arriving in two halves with other pieces in
// between, and a short last piece: every byte written stays readable and the
// files never reach beyond the highest slot in use.
TEST_F(CompactTest, EveryPieceStaysReadableThroughRandomArrivals) {
  // A fixed seed keeps the 60 rounds reproducible.
  std::mt19937 rng(12345);
  for (int round = 0; round < 60; ++round) {
    // Between 2 and 15 pieces, with a last piece of 1 to 100 bytes.
    uint32_t pieces = 2 + rng() % 14;
    uint32_t last = 1 + rng() % 100;
    TorrentStorage s;
    make(s, pieces, last);
    std::vector<uint32_t> order(pieces);
    for (uint32_t p = 0; p < pieces; ++p) order[p] = p;
    std::shuffle(order.begin(), order.end(), rng);
    std::map<uint32_t, int> state;  // piece -> 1 half written, 2 whole
    size_t next = 0;
    // Runs until every piece has been started and finished.
    while (state.size() < pieces || std::any_of(state.begin(), state.end(), [](auto& e) { return e.second < 2; })) {
      std::vector<uint32_t> halves;
      for (auto& [p, st] : state)
        if (st == 1) halves.push_back(p);
      // When start is false, halves cannot be empty. Either a half-written piece exists, or every
      // piece is started, and then the loop condition says some piece is half-written.
      bool start = next < pieces && (halves.empty() || rng() % 2);
      if (start) {
        uint32_t p = order[next++];
        ASSERT_EQ(put_piece(s, p, 0, first_half(s, p)), 0);
        state[p] = 1;
      } else {
        uint32_t p = halves[rng() % halves.size()];
        ASSERT_EQ(put_piece(s, p, first_half(s, p)), 0);
        state[p] = 2;
      }
      uint32_t highest = 0;
      for (auto& [p, st] : state) {
        uint16_t slot = s.slot_of_piece(p);
        ASSERT_NE(slot, kNoSlot);
        // This holds whatever the arrival order; IdentifySlot relies on the same rule when it
        // skips pieces below a slot.
        ASSERT_LE(slot, p) << "a piece never sits above its own index";
        ASSERT_EQ(s.piece_in_slot(slot), p);
        highest = std::max<uint32_t>(highest, slot);
        // A half-written piece is checked only over the bytes written so far.
        uint32_t n = st == 2 ? s.piece_size(p) : first_half(s, p);
        std::string got;
        ASSERT_EQ(read_str(s, uint64_t(p) * 100, n, got), 0);
        ASSERT_EQ(got, piece_data(s, p).substr(0, n)) << "round " << round << " piece " << p;
      }
      s.close_file(-1);
      fs::path folder = root_ / ("c" + std::to_string(counter_ - 1));
      uint64_t end = 0, offset = 0;
      for (auto& file : s.files()) {
        std::error_code ec;
        auto size = fs::file_size(folder / std::string(file.path.begin(), file.path.end()), ec);
        // end is where the last non-empty file stops in the storage's byte range. It must stay
        // within the slots in use: highest slot 2 allows 300 bytes.
        if (!ec && size > 0) end = offset + size;
        offset += file.size;
      }
      EXPECT_LE(end, uint64_t(highest + 1) * 100);
    }
  }
}

TEST_F(CompactTest, PieceWithoutSlotCannotBeReadOrHashed) {
  TorrentStorage s;
  make(s, 4);
  // The first arrival goes to slot 0 whatever its index.
  ASSERT_EQ(put_piece(s, 2), 0);
  std::string got;
  // Offset 100 is piece 1, which has no slot, so reads and hashes of it fail rather than return
  // slot 1's bytes.
  EXPECT_EQ(read_str(s, 100, 10, got), err::not_found);
  Sha1Digest d;
  EXPECT_EQ(hash_range(s, 100, 100, d), err::not_found);
  // A hash at piece 2's logical offset goes through the map to slot 0.
  ASSERT_EQ(hash_range(s, 200, 100, d), 0);
  EXPECT_EQ(d, digest_of(piece_data(s, 2)));
  // The check reads the slot itself: slot 0 holds piece 2.
  Sha1Context ctx;
  ctx.init();
  // check_piece takes a slot index, not a piece index.
  ASSERT_EQ(s.check_piece(0, ctx), 0);
  EXPECT_EQ(digest_of(ctx), digest_of(piece_data(s, 2)));
}

TEST_F(CompactTest, SlotMapLoadingRejectsBadEntries) {
  struct Case {
    const char* what;
    std::vector<uint16_t> entries;
    bool ok;
  } cases[] = {
      {"all free", {kNoSlot, kNoSlot, kNoSlot, kNoSlot}, true},
      {"permutation", {3, 0, kNoSlot, 1}, true},
      {"piece twice", {1, 1, kNoSlot, kNoSlot}, false},
      {"piece out of range", {4, kNoSlot, kNoSlot, kNoSlot}, false},
      {"too short", {0, 1, 2}, false},
  };
  for (const Case& c : cases) {
    TorrentStorage s;
    make(s, 4);
    EXPECT_EQ(s.load_slot_map(c.entries), c.ok) << c.what;
    // A rejected map leaves the storage without maps, not with part of one.
    EXPECT_EQ(s.has_slot_maps(), c.ok) << c.what;
    if (!c.ok) continue;
    for (uint32_t slot = 0; slot < 4; ++slot)
      if (c.entries[slot] != kNoSlot) {
        EXPECT_EQ(s.slot_of_piece(c.entries[slot]), slot);
      }
    std::string raw = s.slot_map_bytes();
    // Four entries of two bytes each.
    ASSERT_EQ(raw.size(), 8u);
    TorrentStorage t;
    make(t, 4);
    // The byte form loads into a fresh storage and serializes back unchanged.
    EXPECT_TRUE(t.load_slot_map_bytes(raw));
    EXPECT_EQ(t.slot_map_bytes(), raw);
  }
  TorrentStorage s;
  make(s, 4);
  // Seven bytes is not a whole number of entries, so it is rejected.
  EXPECT_FALSE(s.load_slot_map_bytes(std::string("\x00\x00\x00\x00\x00\x00\x00", 7)));
  EXPECT_FALSE(s.has_slot_maps());
}

TEST_F(CompactTest, TooManyPiecesForTheMaps) {
  TorrentStorage s;
  s.add_file(u"f", 65536);
  s.piece_length = 1;
  s.piece_count = 65536;
  // Map entries are uint16_t, and 65536 pieces is past what create_empty_maps accepts while 65535
  // fits.
  EXPECT_FALSE(s.create_empty_maps());
  s.piece_count = 65535;
  EXPECT_TRUE(s.create_empty_maps());
}

TEST_F(CompactTest, IdentifySlot) {
  std::string hashes;
  // Piece i's expected hash is the digest of the letter "ABCDE"[i], so b names piece 1, d names
  // piece 3 and z names none.
  for (char c : std::string("ABCDE")) hashes += digest_of(std::string(1, c)).view();
  Sha1Digest b = digest_of("B"), d = digest_of("D"), z = digest_of("Z");
  auto piece_of = [](const SlotIdentity& id) { return id.piece; };

  {  // Without compact allocation only the slot's own piece is compared.
    TorrentStorage s;
    make_multi(s, "plain", {{"f", 500}}, 100);
    EXPECT_EQ(piece_of(s.identify_slot(1, &b, hashes)), 1);
    // Piece 1's hash found in slot 0 is ignored here, and no maps are made.
    EXPECT_EQ(piece_of(s.identify_slot(0, &b, hashes)), -1);
    EXPECT_FALSE(s.has_slot_maps());
  }
  {  // Compact without maps: finding another piece creates identity maps.
    TorrentStorage s;
    make_multi(s, "nomaps", {{"f", 500}}, 100);
    s.config.compact = true;
    SlotIdentity id = s.identify_slot(1, &b, hashes);
    EXPECT_EQ(id.piece, 1);
    // A slot holding its own piece needs no maps.
    EXPECT_FALSE(s.has_slot_maps());
    id = s.identify_slot(1, &d, hashes);
    EXPECT_EQ(id.piece, 3);
    // lost is the piece the slot was assumed to hold before: slot 1 belonged to piece 1.
    EXPECT_EQ(id.lost, 1);
    ASSERT_TRUE(s.has_slot_maps());
    EXPECT_EQ(s.slot_of_piece(3), 1);
    EXPECT_EQ(s.slot_of_piece(1), kNoSlot);
    EXPECT_EQ(s.piece_in_slot(3), kNoSlot);
    // The other pieces keep their identity placement once maps exist.
    EXPECT_EQ(s.slot_of_piece(0), 0);
  }
  {  // With maps: the slot's previous piece loses it; a found piece moves.
    TorrentStorage s;
    make_multi(s, "maps", {{"f", 500}}, 100);
    s.config.compact = true;
    // Slot 0 holds piece 3 and slot 1 holds piece 0.
    ASSERT_TRUE(s.load_slot_map(std::vector<uint16_t>{3, 0, kNoSlot, kNoSlot, kNoSlot}));
    SlotIdentity id = s.identify_slot(0, &b, hashes);  // piece 1's data found in slot 0
    EXPECT_EQ(id.piece, 1);
    EXPECT_EQ(id.lost, 3);
    EXPECT_EQ(s.slot_of_piece(1), 0);
    EXPECT_EQ(s.slot_of_piece(3), kNoSlot);
    id = s.identify_slot(1, &z, hashes);  // matches nothing: slot 1 becomes free
    EXPECT_EQ(id.piece, -1);
    EXPECT_EQ(id.lost, 0);
    EXPECT_EQ(s.piece_in_slot(1), kNoSlot);
    id = s.identify_slot(2, nullptr, hashes);  // unreadable slot
    EXPECT_EQ(id.piece, -1);
    // Only pieces at or above the slot's index are matched, in line with no piece sitting above
    // its own index.
    id = s.identify_slot(3, &b, hashes);  // piece 1 lies below slot 3: not searched
    EXPECT_EQ(id.piece, -1);
    EXPECT_EQ(s.slot_of_piece(1), 0);
  }
}

TEST_F(CompactTest, HaveDataLooksAtTheSlots) {
  TorrentStorage s;
  // One 100-byte file per piece, so slot 0 lies wholly in file a while piece 2's logical range is
  // file c.
  make_multi(s, "h", {{"a", 100}, {"b", 100}, {"c", 100}}, 100);
  s.config.compact = true;
  ASSERT_TRUE(s.create_empty_maps());
  ASSERT_EQ(put_piece(s, 2), 0);  // slot 0: file a
  s.close_file(-1);
  // Only bit 2 is set, for the piece written above.
  uint8_t have = 0b100;
  EXPECT_TRUE(s.have_data_is_on_disk({&have, 1}, 100));
  fs::remove(root_ / "h" / "a");
  // Deleting file a, which holds slot 0, makes the check fail although file c is untouched.
  EXPECT_FALSE(s.have_data_is_on_disk({&have, 1}, 100));
}

}  // namespace
}  // namespace vx::test
