/*
 * Keeps announced peers per info hash in plain lists: store_peer adds or refreshes entries,
 * peers_for hands out a share of them, and expire_peers drops old entries and hashes left empty.
 * Each call scans the tracked hashes one by one, so its cost grows with the number tracked.
 */
#include "dht/peer_store.h"

#include <cstdio>

namespace vx {

namespace {

// Packs address and port into the 6-byte big-endian compact form, which also serves as the peer's
// identity within a hash's list.
std::array<uint8_t, 6> compact_of(uint32_t address, uint16_t port) {
  return {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8), uint8_t(address),
          uint8_t(port >> 8), uint8_t(port)};
}

}  // namespace

void DhtPeerStore::store_peer(const DhtId& info_hash, uint32_t address, uint16_t port, int64_t now) {
  DhtTrackedHash* t = nullptr;
  for (DhtTrackedHash& x : tracked_)
    if (x.info_hash == info_hash) {
      t = &x;
      break;
    }
  if (!t) {
    if (tracked_.size() >= kDhtMaxTrackedHashes) return;
    tracked_.push_back({info_hash, {}});
    t = &tracked_.back();
  }
  const std::array<uint8_t, 6> compact = compact_of(address, port);
  for (DhtStoredPeer& p : t->peers)
    if (p.compact == compact) {
      p.last_announced = now;
      return;
    }
  if (t->peers.size() < kDhtMaxPeersPerHash) {
    t->peers.push_back({compact, now});
    return;
  }
  // With the list full, the entry with the oldest announce time is overwritten; on a tie, the
  // earliest in the list goes.
  DhtStoredPeer* stalest = &t->peers.front();
  for (DhtStoredPeer& p : t->peers)
    if (p.last_announced < stalest->last_announced) stalest = &p;
  *stalest = {compact, now};
}

std::vector<std::array<uint8_t, 6>> DhtPeerStore::peers_for(const DhtId& info_hash, size_t limit,
                                                            const std::function<uint32_t()>& random) {
  std::vector<std::array<uint8_t, 6>> out;
  for (DhtTrackedHash& t : tracked_) {
    if (t.info_hash != info_hash) continue;
    std::vector<DhtStoredPeer>& peers = t.peers;
    // Each of the first `limit` slots swaps with a random position, and the swaps stay in the
    // stored list, so later answers start from the stirred order.
    if (peers.size() > limit)
      for (size_t i = 0; i < limit; ++i) std::swap(peers[i], peers[random() % peers.size()]);
    const size_t n = std::min(limit, peers.size());
    for (size_t i = 0; i < n; ++i) out.push_back(peers[i].compact);
    break;
  }
  return out;
}

void DhtPeerStore::expire_peers(int64_t oldest) {
  for (size_t i = 0; i < tracked_.size();) {
    std::vector<DhtStoredPeer>& peers = tracked_[i].peers;
    for (size_t j = 0; j < peers.size();) {
      // Removal moves the last entry into slot j and leaves j unchanged, so the moved entry is
      // checked too; order is not kept. The outer loop treats hashes the same way.
      if (peers[j].last_announced < oldest) {
        peers[j] = peers.back();
        peers.pop_back();
      } else {
        ++j;
      }
    }
    if (peers.empty()) {
      tracked_[i] = std::move(tracked_.back());
      tracked_.pop_back();
    } else {
      ++i;
    }
  }
}

std::vector<std::string> DhtPeerStore::dump_tracked() const {
  std::vector<std::string> lines{"List of tracked torrents:"};
  for (size_t i = 0; i < tracked_.size(); ++i)
    lines.push_back(std::to_string(i) + ": " + dht_id_hex(tracked_[i].info_hash) + ": " +
                    std::to_string(tracked_[i].peers.size()) + " peers");
  return lines;
}

}  // namespace vx
