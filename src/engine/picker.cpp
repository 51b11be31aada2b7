#include "engine/picker.h"

#include <algorithm>
#include <vector>

#include "base/random.h"
#include "config/settings.h"
#include "engine/torrent.h"

namespace vx {

namespace {

std::function<uint32_t()>& random_source() {
  static std::function<uint32_t()> random;
  return random;
}

uint32_t random_below(uint32_t count) { return picker_random() % count; }

// A block is missing until its data has arrived (its write may still run).
bool block_missing(uint8_t state) { return (state & (kBlockReceived | kBlockWriting)) == 0; }

OutstandingRequest make_request(const Torrent& t, uint32_t piece, uint32_t block) {
  return {piece, block, block * t.block_size, t.block_length(piece, block)};
}

// Asks for the piece's blocks nobody was asked for, in order, up to n.
uint32_t request_from_piece(Torrent& t, PartialPiece& p, OutstandingRequest* out, uint32_t n) {
  uint32_t made = 0;
  for (uint32_t b = 0; b < p.blocks && made < n; ++b) {
    uint8_t& st = p.block_states[b];
    if (st & kBlockRequested) continue;
    st |= kBlockRequested;
    out[made++] = make_request(t, p.piece, b);
    if (p.not_requested > 0) --p.not_requested;
    if (p.not_requested == 0) {
      // In end game a piece stays requestable until its data is in.
      if (!(t.flags2 & kFlag2EndGame)) t.set_requestable(p.piece, false);
      break;
    }
  }
  return made;
}

// Step 1: the started piece the peer has, with blocks nobody was asked for
// and the lowest key (the earlier record on ties).
PartialPiece* best_started_piece(Torrent& t, const Bitfield& peer) {
  PartialPiece* best = nullptr;
  for (auto& p : t.partial_pieces) {
    if (p->not_requested == 0 || !peer.get(p->piece)) continue;
    if (!best || t.piece_keys[p->piece] < t.piece_keys[best->piece]) best = p.get();
  }
  return best;
}

// End game: at most one block, asked again of this peer. Each piece keeps a
// pass: a block is asked once per pass, and a piece whose missing blocks
// were all asked in this pass starts a new pass only when nothing else is left.
uint32_t end_game_pick(Torrent& t, const Bitfield& peer, OutstandingRequest& out) {
  std::vector<PartialPiece*> exhausted;
  for (int attempt = 0; attempt < 2; ++attempt) {
    PartialPiece* best = nullptr;
    uint32_t best_block = 0;
    exhausted.clear();
    for (auto& p : t.partial_pieces) {
      if (!peer.get(p->piece)) continue;
      bool missing = false;
      uint32_t found = p->blocks;
      for (uint32_t b = 0; b < p->blocks; ++b) {
        const uint8_t st = p->block_states[b];
        if (!block_missing(st)) continue;
        missing = true;
        if (!(st & kBlockInPass)) {
          found = b;
          break;
        }
      }
      if (found < p->blocks) {
        if (!best || t.piece_keys[p->piece] < t.piece_keys[best->piece]) {
          best = p.get();
          best_block = found;
        }
      } else if (missing) {
        exhausted.push_back(p.get());
      }
    }
    if (best) {
      uint8_t& st = best->block_states[best_block];
      if (!(st & kBlockRequested)) {
        // Given back since end game began: an ordinary first request.
        st |= kBlockRequested;
        if (best->not_requested > 0) --best->not_requested;
      }
      st |= kBlockRequestedTwice | kBlockInPass;
      out = make_request(t, best->piece, best_block);
      return 1;
    }
    if (exhausted.empty()) return 0;
    PartialPiece* renewed = exhausted[random_below(uint32_t(exhausted.size()))];
    for (uint8_t& st : renewed->block_states) st &= uint8_t(~kBlockInPass);
  }
  return 0;
}

// Step 3: the unstarted pieces the peer has with the lowest key, collected
// in one pass over both bitfields (zero bytes skipped).
void lowest_unstarted(const Torrent& t, const Bitfield& peer, bool class_only, std::vector<uint32_t>& ties) {
  ties.clear();
  const auto mine = t.unstarted.bytes();
  const auto theirs = peer.bytes();
  const size_t n = std::min(mine.size(), theirs.size());
  const uint16_t mask = class_only ? uint16_t(~kAvailabilityMask) : uint16_t(0xFFFF);
  uint16_t best = 0xFFFF;
  for (size_t byte = 0; byte < n; ++byte) {
    uint8_t v = uint8_t(mine[byte] & theirs[byte]);
    while (v) {
      const uint32_t piece = uint32_t(byte * 8 + uint32_t(__builtin_ctz(v)));
      v = uint8_t(v & (v - 1));
      if (piece >= t.piece_count) break;
      const uint16_t key = uint16_t(t.piece_keys[piece] & mask);
      if (ties.empty() || key < best) {
        best = key;
        ties.clear();
      } else if (key > best) {
        continue;
      }
      ties.push_back(piece);
    }
  }
}

uint32_t count_waiting(PeerViews peers, uint32_t piece, uint32_t block, const PeerView* from) {
  uint32_t count = 0;
  for (const PeerView* p : peers)
    if (p && p != from && p->waits_for(piece, block)) ++count;
  return count;
}

}  // namespace

void set_picker_random(std::function<uint32_t()> random) { random_source() = std::move(random); }

uint32_t picker_random() {
  const auto& random = random_source();
  return random ? random() : random_u32();
}

uint32_t pick_blocks(Torrent& t, const Bitfield& peer, OutstandingRequest* out, uint32_t n, uint32_t few_pieces) {
  if (n == 0 || !out || t.piece_keys.size() < t.piece_count) return 0;
  uint32_t made = 0;

  while (made < n) {
    PartialPiece* p = best_started_piece(t, peer);
    if (!p) break;
    const uint32_t got = request_from_piece(t, *p, out + made, n - made);
    if (got == 0) {
      // Its counter disagreed with its block states: every block is asked.
      p->not_requested = 0;
      if (!(t.flags2 & kFlag2EndGame)) t.set_requestable(p->piece, false);
    }
    made += got;
  }
  if (made == n) return made;

  if (t.flags2 & kFlag2EndGame) return made + end_game_pick(t, peer, out[made]);

  // The tied candidates; only starting a new piece gets here.
  std::vector<uint32_t> ties;
  const bool class_only = t.pieces_had < few_pieces;
  while (made < n) {
    lowest_unstarted(t, peer, class_only, ties);
    if (ties.empty()) break;
    const uint32_t piece = ties[random_below(uint32_t(ties.size()))];
    PartialPiece& p = t.start_partial(piece);
    const uint32_t got = request_from_piece(t, p, out + made, n - made);
    if (got == 0) break;  // a piece without blocks: nothing more to gain
    made += got;
  }
  return made;
}

uint32_t pick_blocks(Torrent& t, const Bitfield& peer, OutstandingRequest* out, uint32_t n) {
  return pick_blocks(t, peer, out, n, settings().engine.bt_few_pieces_thres);
}

void return_request(Torrent& t, PeerViews peers, uint32_t piece, uint32_t block, const PeerView* from) {
  PartialPiece* p = t.find_partial(piece);
  if (!p || block >= p->blocks) return;
  uint8_t& st = p->block_states[block];
  // A block whose data already came needs nothing: giving it back would
  // have it asked for (and refused) again.
  if (!(st & kBlockRequested) || !block_missing(st)) return;
  if (st & kBlockRequestedTwice) {
    const uint32_t waiting = count_waiting(peers, piece, block, from);
    st &= uint8_t(~kBlockInPass);
    if (waiting > 1) return;
    st &= uint8_t(~kBlockRequestedTwice);
    if (waiting == 1) return;  // one peer still has it
  }
  t.make_block_requestable(*p, block);
}

bool check_end_game(Torrent& t) {
  if ((t.flags2 & kFlag2EndGame) || t.partial_pieces.empty() || !t.unstarted.none()) return false;
  for (const auto& p : t.partial_pieces)
    if (p->not_requested > 0) return false;
  t.flags2 |= kFlag2EndGame;
  for (const auto& p : t.partial_pieces)
    if (std::any_of(p->block_states.begin(), p->block_states.end(), block_missing))
      t.set_requestable(p->piece, true);
  return true;
}

int32_t super_seed_choice(const Torrent& t, PeerViews peers, const Bitfield& peer) {
  Bitfield offered(t.piece_count);
  for (const PeerView* p : peers)
    if (p && p->offered() >= 0) offered.set(uint32_t(p->offered()));
  std::vector<uint32_t> ties;
  uint16_t best = 0xFFFF;
  const auto have = t.have.bytes();
  const auto theirs = peer.bytes();
  const auto busy = offered.bytes();
  for (size_t byte = 0; byte < have.size(); ++byte) {
    const uint8_t peer_byte = byte < theirs.size() ? theirs[byte] : 0;
    uint8_t v = uint8_t(have[byte] & ~peer_byte & ~busy[byte]);
    while (v) {
      const uint32_t piece = uint32_t(byte * 8 + uint32_t(__builtin_ctz(v)));
      v = uint8_t(v & (v - 1));
      if (piece >= t.piece_count || piece >= t.piece_keys.size()) break;
      const uint16_t a = key_availability(t.piece_keys[piece]);
      if (ties.empty() || a < best) {
        best = a;
        ties.clear();
      } else if (a > best) {
        continue;
      }
      ties.push_back(piece);
    }
  }
  if (ties.empty()) return -1;
  return int32_t(ties[random_below(uint32_t(ties.size()))]);
}

}  // namespace vx
