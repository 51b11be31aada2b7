#include "engine/choker.h"

#include <algorithm>
#include <vector>

#include "base/sort.h"
#include "config/settings.h"
#include "engine/apply_settings.h"
#include "engine/peer_connection.h"
#include "engine/picker.h"
#include "engine/torrent.h"

namespace vx {

namespace {

struct Candidate {
  uint32_t rate;
  PeerConnection* c;
};

bool is_candidate(const PeerConnection& c) { return c.peer_interested && !c.snubbed; }

// Interested, unsnubbed peers, fastest first: by what they give us while a
// piece is in progress, else by what we send them.
std::vector<Candidate> sorted_candidates(Torrent& t) {
  const bool by_download = !t.partial_pieces.empty();
  std::vector<Candidate> out;
  out.reserve(t.connections.size());
  for (PeerConnection* c : t.connections) {
    if (!is_candidate(*c)) continue;
    out.push_back({by_download ? c->rate.download_average : c->rate.upload_average, c});
  }
  vx::sort(out.data(), out.size(), [](const Candidate& a, const Candidate& b) {
    // Highest first.
    return a.rate > b.rate ? -1 : a.rate < b.rate ? 1 : 0;
  });
  return out;
}

void adjust_extra_slots(Torrent& t, const ChokerConfig& c, const RandomSource& random) {
  if (!c.extra_slots || c.global_upload_limit == 0) {
    t.extra_upload_slots = 0;
    return;
  }
  const uint32_t r = random() & 0xFF;
  if (r > c.extra_rand) return;
  uint64_t limit = c.global_upload_limit;
  if (t.rate_group.upload_limit != 0 && t.rate_group.upload_limit < limit) limit = t.rate_group.upload_limit;
  int extra = t.extra_upload_slots;
  if (c.global_upload_rate * 10 < limit * 9)
    ++extra;
  else
    --extra;
  t.extra_upload_slots = uint8_t(std::clamp(extra, 0, int(c.extra_max)));
}

void periodic(Torrent& t, const ChokerConfig& c, const RandomSource& random) {
  std::vector<Candidate> cands = sorted_candidates(t);
  adjust_extra_slots(t, c, random);
  t.unchoke_slots = regular_unchoke_slots(t, c);

  bool optimistic_taken = false;
  for (size_t i = 0; i < cands.size(); ++i) {
    PeerConnection& p = *cands[i].c;
    if (i < t.unchoke_slots) {
      if (p.optimistic_unchoke) {
        // Fast enough for a regular slot: it keeps its unchoke.
        p.optimistic_unchoke = false;
        optimistic_taken = true;
      } else {
        p.set_choke(false);
      }
    } else if (!p.optimistic_unchoke && !p.we_choke) {
      p.set_choke(true);
    }
  }
  if (optimistic_taken) rotate_optimistic(t, random);
}

void event_interested(Torrent& t, PeerConnection& peer) {
  if (peer.optimistic_unchoke) return;
  uint32_t n = t.unchoke_slots;
  for (const Candidate& cand : sorted_candidates(t)) {
    PeerConnection& p = *cand.c;
    if (p.optimistic_unchoke || p.we_choke) {
      if (&p == &peer && n > 0) {
        p.set_choke(false);
        --n;
      }
      continue;
    }
    if (n == 0) {
      p.set_choke(true);
      break;
    }
    --n;
  }
}

void event_lost_interest(Torrent& t, PeerConnection& peer, const RandomSource& random) {
  peer.set_choke(true);
  if (peer.optimistic_unchoke) {
    peer.optimistic_unchoke = false;
    rotate_optimistic(t, random);
    return;
  }
  // The freed slot goes to the next peer waiting for one.
  for (const Candidate& cand : sorted_candidates(t)) {
    PeerConnection& p = *cand.c;
    if (p.optimistic_unchoke) {
      p.optimistic_unchoke = false;
      rotate_optimistic(t, random);
      return;
    }
    if (p.we_choke) {
      p.set_choke(false);
      return;
    }
  }
}

// Entries for the next optimistic unchoke: peers never unchoked count three
// times.
std::vector<PeerConnection*> optimistic_pool(Torrent& t) {
  std::vector<PeerConnection*> pool;
  for (PeerConnection* c : t.connections) {
    if (!c->peer_interested || c->optimistic_turn) continue;
    if (!c->we_choke && !c->optimistic_unchoke) continue;
    const int copies = c->never_unchoked ? 3 : 1;
    for (int i = 0; i < copies; ++i) pool.push_back(c);
  }
  return pool;
}

}  // namespace

uint8_t regular_unchoke_slots(const Torrent& t, const ChokerConfig& c) {
  const uint32_t base = t.upload_slots ? t.upload_slots : c.regular_slots;
  return uint8_t(std::min<uint32_t>(base + t.extra_upload_slots / 2, 255));
}

ChokerConfig current_choker_config() {
  ChokerConfig c;
  const EngineParams& p = applied_settings().engine;
  const EngineSettings& e = settings().engine;
  c.regular_slots = uint32_t(std::max(1, p.upload_slots));
  c.extra_slots = p.extra_ulslots;
  c.extra_rand = e.bt_extra_ul_rand;
  c.extra_max = e.bt_extra_ul_max;
  c.interval = e.choker_interval;
  c.interval_optim = e.choker_interval_optim;
  return c;
}

void rechoke(Torrent& t, PeerConnection* peer, const ChokerConfig& c, const RandomSource& random) {
  if (t.has_state(kStatePaused)) return;
  if (!peer) {
    periodic(t, c, random);
    return;
  }
  if (is_candidate(*peer)) {
    event_interested(t, *peer);
    return;
  }
  if (peer->we_choke) return;
  event_lost_interest(t, *peer, random);
}

void rotate_optimistic(Torrent& t, const RandomSource& random) {
  t.optimistic_counter = 0;
  std::vector<PeerConnection*> pool = optimistic_pool(t);
  if (pool.empty()) {
    // Everyone eligible had a turn: a new round begins.
    for (PeerConnection* c : t.connections) c->optimistic_turn = false;
    pool = optimistic_pool(t);
    if (pool.empty()) return;
  }
  PeerConnection* chosen = pool[random() % pool.size()];
  if (chosen->optimistic_unchoke) return;
  chosen->optimistic_unchoke = true;
  chosen->optimistic_turn = true;
  chosen->set_choke(false);
  // Copy: choking never changes the list, but stay safe against hooks.
  const std::vector<PeerConnection*> all = t.connections;
  for (PeerConnection* c : all) {
    if (c == chosen || !c->optimistic_unchoke) continue;
    c->optimistic_unchoke = false;
    c->set_choke(true);
  }
}

void choker_second(Torrent& t, const ChokerConfig& c, const RandomSource& random) {
  if (++t.choke_counter >= c.interval) {
    t.choke_counter = 0;
    rechoke(t, nullptr, c, random);
    if (!(t.flags2 & kFlag2EndGame)) check_end_game(t);
  }
  if (++t.optimistic_counter >= c.interval_optim) rotate_optimistic(t, random);
}

}  // namespace vx
