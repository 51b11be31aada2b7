#pragma once
// The rules a torrent's piece progress keeps between any two engine steps:
// have, requestable, unstarted, the partial pieces and the availability
// counts agree. Tests and the peer-wire fuzz target check them after every
// step. Read-only; call under the engine lock like any other read of the
// torrent.
#include <span>
#include <string>

namespace vx {

class Bitfield;
class Torrent;

// Empty when every rule holds, else the first broken rule with the piece.
// With `peer_views` (the bitfields of every connected peer of the torrent),
// each piece's availability must also equal the number of peers having it,
// saturating at the key's maximum.
std::string check_invariant(const Torrent& t, std::span<const Bitfield* const> peer_views = {});

}  // namespace vx
