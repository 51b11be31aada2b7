#include "engine/choker.h"

#include <algorithm>
#include <vector>

#include "base/sort.h"
#include "config/settings.h"
#include "engine/engine_services.h"
#include "engine/picker.h"
#include "engine/torrent.h"

namespace vx {

namespace {

struct Candidate {
  uint32_t rate;
  PeerView* p;
};

bool is_candidate(const PeerView& p) { return p.is_interested() && !p.is_snubbed(); }

bool seeding(const Torrent& t) { return t.partial_pieces.empty() && t.has_all_wanted(); }

// A newcomer waiting for its first unchoke; the newest of them is the last listed.
bool waiting_newcomer(const PeerView& p) { return p.is_interested() && p.is_newcomer() && p.is_choked() && !p.is_optimistic(); }

PeerView* newest_waiting_newcomer(PeerViews peers) {
  for (size_t i = peers.size(); i-- > 0;)
    if (waiting_newcomer(*peers[i])) return peers[i];
  return nullptr;
}

PeerView* optimistic_peer(PeerViews peers) {
  for (PeerView* p : peers)
    if (p->is_optimistic()) return p;
  return nullptr;
}

// `chosen` takes the optimistic unchoke from whoever held it.
void give_optimistic(Torrent& t, PeerViews peers, PeerView& chosen) {
  t.optimistic_counter = 0;
  chosen.set_optimistic(true);
  chosen.set_optimistic_turn(true);
  chosen.set_choke(false);
  for (PeerView* p : peers) {
    if (p == &chosen || !p->is_optimistic()) continue;
    p->set_optimistic(false);
    p->set_choke(true);
  }
}

// Interested, unsnubbed peers, fastest first: by what they give us while a
// piece is in progress, else by what we send them.
std::vector<Candidate> sorted_candidates(const Torrent& t, PeerViews peers) {
  const bool by_download = !t.partial_pieces.empty();
  std::vector<Candidate> out;
  out.reserve(peers.size());
  for (PeerView* p : peers) {
    if (!is_candidate(*p)) continue;
    out.push_back({by_download ? p->download_average() : p->upload_average(), p});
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

void periodic(Torrent& t, PeerViews peers, const ChokerConfig& c, const RandomSource& random) {
  std::vector<Candidate> cands = sorted_candidates(t, peers);
  adjust_extra_slots(t, c, random);
  t.unchoke_slots = regular_unchoke_slots(t, c);

  bool optimistic_taken = false;
  for (size_t i = 0; i < cands.size(); ++i) {
    PeerView& p = *cands[i].p;
    if (i < t.unchoke_slots) {
      if (p.is_optimistic()) {
        // Fast enough for a regular slot: it keeps its unchoke.
        p.set_optimistic(false);
        optimistic_taken = true;
      } else {
        p.set_choke(false);
      }
    } else if (!p.is_optimistic() && !p.is_choked()) {
      p.set_choke(true);
    }
  }
  if (optimistic_taken) {
    rotate_optimistic(t, peers, random);
    return;
  }
  // A seed's optimistic peer that did not take data fast enough for a
  // regular slot has had its trial: the newest newcomer is tried next.
  if (seeding(t) && t.optimistic_counter >= kSeedTrialSeconds && optimistic_peer(peers) &&
      newest_waiting_newcomer(peers))
    rotate_optimistic(t, peers, random);
}

void event_interested(Torrent& t, PeerViews peers, PeerView& peer) {
  if (peer.is_optimistic()) return;
  if (seeding(t) && waiting_newcomer(peer)) {
    // A seed tries a newcomer at once: with many slow peers taking the
    // regular slots it would otherwise wait for a rotation that picks it.
    const PeerView* holder = optimistic_peer(peers);
    if (!holder || t.optimistic_counter >= kSeedTrialSeconds) {
      give_optimistic(t, peers, peer);
      return;
    }
  }
  uint32_t n = t.unchoke_slots;
  for (const Candidate& cand : sorted_candidates(t, peers)) {
    PeerView& p = *cand.p;
    if (p.is_optimistic() || p.is_choked()) {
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

void event_lost_interest(Torrent& t, PeerViews peers, PeerView& peer, const RandomSource& random) {
  peer.set_choke(true);
  if (peer.is_optimistic()) {
    peer.set_optimistic(false);
    rotate_optimistic(t, peers, random);
    return;
  }
  // The freed slot goes to the next peer waiting for one.
  for (const Candidate& cand : sorted_candidates(t, peers)) {
    PeerView& p = *cand.p;
    if (p.is_optimistic()) {
      p.set_optimistic(false);
      rotate_optimistic(t, peers, random);
      return;
    }
    if (p.is_choked()) {
      p.set_choke(false);
      return;
    }
  }
}

// Entries for the next optimistic unchoke: peers never unchoked count three
// times.
std::vector<PeerView*> optimistic_pool(PeerViews peers) {
  std::vector<PeerView*> pool;
  for (PeerView* p : peers) {
    if (!p->is_interested() || p->had_optimistic_turn()) continue;
    if (!p->is_choked() && !p->is_optimistic()) continue;
    const int copies = p->is_newcomer() ? 3 : 1;
    for (int i = 0; i < copies; ++i) pool.push_back(p);
  }
  return pool;
}

}  // namespace

uint8_t regular_unchoke_slots(const Torrent& t, const ChokerConfig& c) {
  const uint32_t base = t.upload_slots ? t.upload_slots : c.regular_slots;
  return uint8_t(std::min<uint32_t>(base + t.extra_upload_slots / 2, 255));
}

ChokerConfig current_choker_config(const EngineServices& engine) {
  ChokerConfig c;
  const EngineParams& p = engine.applied().engine;
  const EngineSettings& e = settings().engine;
  c.regular_slots = uint32_t(std::max(1, p.upload_slots));
  c.extra_slots = p.extra_ulslots;
  c.extra_rand = e.bt_extra_ul_rand;
  c.extra_max = e.bt_extra_ul_max;
  c.interval = e.choker_interval;
  c.interval_optim = e.choker_interval_optim;
  return c;
}

void rechoke(Torrent& t, PeerViews peers, PeerView* peer, const ChokerConfig& c, const RandomSource& random) {
  if (t.has_state(kStatePaused)) return;
  if (!peer) {
    periodic(t, peers, c, random);
    return;
  }
  if (is_candidate(*peer)) {
    event_interested(t, peers, *peer);
    return;
  }
  if (peer->is_choked()) return;
  event_lost_interest(t, peers, *peer, random);
}

void rotate_optimistic(Torrent& t, PeerViews peers, const RandomSource& random) {
  t.optimistic_counter = 0;
  // A seed gives the turn to the newest newcomer while any waits.
  if (seeding(t)) {
    if (PeerView* newcomer = newest_waiting_newcomer(peers)) {
      give_optimistic(t, peers, *newcomer);
      return;
    }
  }
  std::vector<PeerView*> pool = optimistic_pool(peers);
  if (pool.empty()) {
    // Everyone eligible had a turn: a new round begins.
    for (PeerView* p : peers) p->set_optimistic_turn(false);
    pool = optimistic_pool(peers);
    if (pool.empty()) return;
  }
  PeerView* chosen = pool[random() % pool.size()];
  if (chosen->is_optimistic()) return;
  give_optimistic(t, peers, *chosen);
}

void choker_second(Torrent& t, PeerViews peers, const ChokerConfig& c, const RandomSource& random) {
  if (++t.choke_counter >= c.interval) {
    t.choke_counter = 0;
    rechoke(t, peers, nullptr, c, random);
    if (!(t.flags2 & kFlag2EndGame)) check_end_game(t);
  }
  if (++t.optimistic_counter >= c.interval_optim) rotate_optimistic(t, peers, random);
}

}  // namespace vx
