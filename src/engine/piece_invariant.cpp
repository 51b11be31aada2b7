/*
 * Checks a torrent's piece bookkeeping against fixed rules and returns the first broken one as
 * text, or an empty string when all hold. The size checks run first because every later check
 * indexes the bitfields and piece keys by piece number. Then each piece's have bit is checked
 * against requestable and unstarted, each partial record is checked and scanned for duplicates,
 * and, only when peer bitfields are given, each piece's availability count is checked.
 */
#include "engine/piece_invariant.h"

#include <algorithm>

#include "engine/bitfield.h"
#include "engine/torrent.h"

namespace vx {
namespace {

std::string broken(const char* rule, uint32_t piece) {
  return std::string(rule) + " (piece " + std::to_string(piece) + ")";
}

std::string check_sizes(const Torrent& t) {
  if (t.have.size() != t.piece_count) return "have has the wrong size";
  if (t.requestable.size() != t.piece_count) return "requestable has the wrong size";
  if (t.unstarted.size() != t.piece_count) return "unstarted has the wrong size";
  if (t.piece_keys.size() != t.piece_count) return "piece keys have the wrong size";
  if (t.have.count() != t.pieces_had) return "pieces_had differs from the have bits";
  return {};
}

// A partial record must name an in-range piece that is neither had nor unstarted, with one state
// and one sender per block. A block still writing lacks kBlockReceived, so it counts toward
// not_received.
std::string check_partial(const Torrent& t, const PartialPiece& p) {
  if (p.piece >= t.piece_count) return broken("partial piece out of range", p.piece);
  if (t.have.get(p.piece)) return broken("had piece is still partial", p.piece);
  if (t.unstarted.get(p.piece)) return broken("partial piece is marked unstarted", p.piece);
  if (p.blocks != t.block_count(p.piece)) return broken("partial piece has the wrong block count", p.piece);
  if (p.block_states.size() != p.blocks || p.senders.size() != p.blocks)
    return broken("partial piece records have the wrong size", p.piece);
  const auto missing = std::count_if(p.block_states.begin(), p.block_states.end(),
                                     [](uint8_t st) { return !(st & kBlockReceived); });
  if (uint32_t(missing) != p.not_received) return broken("not_received differs from the block states", p.piece);
  if (p.not_requested > p.blocks) return broken("not_requested exceeds the blocks", p.piece);
  return {};
}

}  // namespace

std::string check_invariant(const Torrent& t, std::span<const Bitfield* const> peer_views) {
  if (std::string e = check_sizes(t); !e.empty()) return e;
  for (uint32_t i = 0; i < t.piece_count; ++i) {
    if (t.have.get(i) && t.requestable.get(i)) return broken("had piece is requestable", i);
    if (t.have.get(i) && t.unstarted.get(i)) return broken("had piece is unstarted", i);
  }
  // Pairwise scan; a duplicate is reported under the piece of the earlier record.
  for (size_t a = 0; a < t.partial_pieces.size(); ++a) {
    const PartialPiece& p = *t.partial_pieces[a];
    if (std::string e = check_partial(t, p); !e.empty()) return e;
    for (size_t b = a + 1; b < t.partial_pieces.size(); ++b)
      if (t.partial_pieces[b]->piece == p.piece) return broken("piece has two partial records", p.piece);
  }
  if (peer_views.empty()) return {};
  for (uint32_t i = 0; i < t.piece_count; ++i) {
    uint32_t holders = 0;
    for (const Bitfield* view : peer_views)
      if (view && view->get(i)) ++holders;
    // Null views are skipped, and holder counts above kMaxAvailability compare as
    // kMaxAvailability.
    if (key_availability(t.piece_keys[i]) != std::min<uint32_t>(holders, kMaxAvailability))
      return broken("availability differs from the peers' bitfields", i);
  }
  return {};
}

}  // namespace vx
