#pragma once
// Which peers a torrent uploads to. Regular slots go to the interested,
// unsnubbed peers that give the most (or, with nothing in progress, that we
// send to fastest); one more peer at a time holds an optimistic unchoke that
// rotates among the choked interested peers, newcomers three times as
// likely; extra slots come and go while the global upload limit is not used
// up. A seed tries newcomers first: one that becomes interested takes the
// optimistic unchoke at once unless the holder's trial has only just begun,
// and an optimistic peer that did not earn a regular slot gives way to the
// newest waiting newcomer at the next rechoke, so that a fast peer arriving
// among many slow ones is found within seconds. It reads and marks the
// torrent's peers through their views, never the connections. Runs under
// the engine lock.
#include <cstdint>
#include <functional>

#include "engine/peer_view.h"

namespace vx {

class Torrent;
struct EngineServices;

using RandomSource = std::function<uint32_t()>;

// While seeding, the optimistic peer keeps its turn at least this long
// before a newcomer may take it.
inline constexpr uint8_t kSeedTrialSeconds = 5;

struct ChokerConfig {
  uint32_t regular_slots = 3;  // per torrent without its own number
  bool extra_slots = false;    // extra_ulslots
  uint8_t extra_rand = 128;    // bt.extra_ul_rand: adjust when a random byte is at most this
  uint8_t extra_max = 7;       // bt.extra_ul_max
  uint8_t interval = 10;       // choker.interval, seconds between rechokes
  uint8_t interval_optim = 30; // choker.interval_optim, seconds between rotations
  uint32_t global_upload_limit = 0;  // bytes per second, 0 = none
  uint64_t global_upload_rate = 0;   // bytes per second
};

// From the applied settings and settings().engine; the limit and rate are
// the caller's to fill from the limiter.
ChokerConfig current_choker_config(const EngineServices& engine);

// The regular unchoke slots of a torrent: its own number or the settings',
// plus half the extra slots it has earned.
uint8_t regular_unchoke_slots(const Torrent& t, const ChokerConfig& c);

// The periodic form (peer null) or the event form for one of the torrent's
// `peers` whose interest or snubbing changed. A paused torrent is left
// alone.
void rechoke(Torrent& t, PeerViews peers, PeerView* peer, const ChokerConfig& c, const RandomSource& random);

// Gives the optimistic unchoke to a new peer and resets the optimistic
// counter.
void rotate_optimistic(Torrent& t, PeerViews peers, const RandomSource& random);

// Once a second for a running torrent that is not paused: the periodic
// rechoke every `interval` seconds (followed by the end-game check unless
// the torrent is in end game already) and the rotation every
// `interval_optim` seconds.
void choker_second(Torrent& t, PeerViews peers, const ChokerConfig& c, const RandomSource& random);

}  // namespace vx
