#pragma once
// Which blocks a connection asks its peer for. Started pieces are finished
// first; new pieces are started in priority order, rarest first with random
// ties (or at random while the torrent has few pieces). Once every block has
// been asked for, end-game mode asks for the missing ones from more than one
// peer. The picker keeps no state of its own: it works on the torrent's
// bitfields, piece keys and partial pieces.
#include <cstdint>
#include <functional>

namespace vx {

class Bitfield;
class PeerConnection;
class Torrent;
struct OutstandingRequest;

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
// us, or the connection went away). `from` is that connection when it is
// still in the torrent's list: it does not count as still waiting.
// Connections that still wait for a block are those whose find_request
// finds it.
void return_request(Torrent& t, uint32_t piece, uint32_t block, const PeerConnection* from = nullptr);

// Enters end-game mode when every block of every wanted piece has been asked
// for. Returns whether it entered just now.
bool check_end_game(Torrent& t);

// Super-seeding: the piece to offer a peer with bitfield `peer` (one we have,
// it lacks and no connection's offered piece), rarest first with random ties; -1
// when there is none.
int32_t super_seed_choice(const Torrent& t, const Bitfield& peer);

}  // namespace vx
