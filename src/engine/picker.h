#pragma once
// Which blocks a connection asks its peer for. Started pieces are finished
// first; new pieces are started in priority order, rarest first with random
// ties (or at random while the torrent has few pieces). Once every block has
// been asked for, end-game mode asks for the missing ones from more than one
// peer. The picker keeps no state of its own: it works on the torrent's
// bitfields, piece keys and partial pieces, and reads the torrent's peers
// through their views.
#include <cstdint>
#include <functional>

#include "engine/peer_view.h"

namespace vx {

class Bitfield;
class Torrent;

// Where the engine's random choices of pieces come from (random_u32 unless
// replaced; tests put a seeded generator here).
void set_picker_random(std::function<uint32_t()> random);
uint32_t picker_random();

// Fills up to n requests into `out` for a connection whose peer has the
// pieces set in `peer`; returns how many. The blocks are marked requested
// already. `few_pieces` is bt.few_pieces_thres: below that many pieces had,
// only a piece's class counts, not its availability.
uint32_t pick_blocks(Torrent& t, const Bitfield& peer, OutstandingRequest* out, uint32_t n, uint32_t few_pieces);
// The same with the current setting.
uint32_t pick_blocks(Torrent& t, const Bitfield& peer, OutstandingRequest* out, uint32_t n);

// A request taken off a connection's list without an answer (the peer choked
// us, or the connection went away). `peers` are the torrent's; `from` is
// that connection when it is still among them: it does not count as still
// waiting. Peers that still wait for the block are those whose waits_for
// says so.
void return_request(Torrent& t, PeerViews peers, uint32_t piece, uint32_t block, const PeerView* from = nullptr);

// Enters end-game mode when every block of every wanted piece has been asked
// for. Returns whether it entered just now.
bool check_end_game(Torrent& t);

// Super-seeding: the piece to offer a peer with bitfield `peer` (one we have,
// it lacks and none of `peers` was offered), rarest first with random ties;
// -1 when there is none.
int32_t super_seed_choice(const Torrent& t, PeerViews peers, const Bitfield& peer);

}  // namespace vx
