#pragma once
// Blame by block for pieces that failed their hash check. When a failed
// piece had senders, its data is read back and each block's digest is kept
// with the peer that sent it; the piece is then fetched again from one peer
// at a time. Once the piece passes, it is read back again and only the peers
// whose blocks differ from the good data are banned: an honest peer that
// shared a piece with a liar keeps its place.
//
// Runs on the network thread under the engine lock, like the rest of a
// torrent's piece state.
#include <cstdint>
#include <span>
#include <vector>

#include "base/sha1.h"

namespace vx {

class Bitfield;
class Torrent;
struct PeerEntry;

// One block of a failed piece: who sent it and what it held.
struct SuspectBlock {
  uint32_t block = 0;
  PeerEntry* sender = nullptr;  // counted in its references
  Sha1Digest digest;
};

struct SuspectPiece {
  uint32_t piece = 0;
  std::vector<SuspectBlock> blocks;
  // The one peer the piece is fetched from again (counted in its
  // references), or none yet.
  PeerEntry* fetching_from = nullptr;
  // Peers that sent the whole piece alone and failed: never asked for it
  // again (each counted in its references).
  std::vector<PeerEntry*> failed_alone;
};

// "*** NAME: BANNED ADDRESS:PORT, it sent bad data in piece N" in the log.
void log_ban(const Torrent& t, const PeerEntry& e, uint32_t piece);

// The digest of each block of a piece's data, blocks of `block_size`.
std::vector<Sha1Digest> block_digests(std::span<const uint8_t> data, uint32_t block_size);

// The senders of recorded blocks whose digest differs from the good one at
// the same block, each once. Blocks past `good` are not judged.
std::vector<PeerEntry*> senders_of_bad_blocks(const SuspectPiece& s, std::span<const Sha1Digest> good);

// A piece failed its hash check with every block on disk: reads it back and
// records its blocks' senders, then resets the piece. False when it has no
// peer sender to judge (the caller resets it at once).
bool record_failed_piece(Torrent& t, uint32_t piece);

// The piece passed: with a record of an earlier failure, reads it back and
// bans the senders of blocks that differ, then forgets the record.
void judge_passed_piece(Torrent& t, uint32_t piece);

// The peer bits a connection's picks are made from: `peer_bits` less the
// suspect pieces kept for another peer, or that this peer failed alone. A
// suspect piece nobody fetches yet (or whose peer left) is given to `entry`
// when it has it.
// Null when nothing is held back (use `peer_bits` as it is).
const Bitfield* bits_for_picking(Torrent& t, PeerEntry* entry, const Bitfield& peer_bits, Bitfield& scratch);

}  // namespace vx
