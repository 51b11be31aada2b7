#pragma once
// Peers other nodes announced to us, per info hash, handed out in get_peers
// answers. Entries expire 30 to 35 minutes after their last announce; the
// number of hashes and of peers per hash is capped so that a flood of
// announces cannot grow the store without end.
//
// Threading: owned by the DHT node; used only on the node's thread.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dht/node_id.h"

namespace vx {

inline constexpr size_t kDhtPeersPerAnswer = 300;
inline constexpr size_t kDhtMaxTrackedHashes = 4096;
inline constexpr size_t kDhtMaxPeersPerHash = 1024;

struct DhtStoredPeer {
  std::array<uint8_t, 6> compact{};  // address and port, big-endian
  int64_t last_announced = 0;
};

struct DhtTrackedHash {
  DhtId info_hash{};
  std::vector<DhtStoredPeer> peers;
};

class DhtPeerStore {
 public:
  // Records an announce; the same address and port only refreshes its time.
  // With the hash's list full the stalest entry makes room; a new hash
  // beyond the cap is not tracked.
  void store_peer(const DhtId& info_hash, uint32_t address, uint16_t port, int64_t now);
  // Up to `limit` peers for the hash in compact form (6 bytes each), or
  // nothing. With more peers than the limit the list is stirred first so
  // that each answer shows a different share.
  std::vector<std::array<uint8_t, 6>> peers_for(const DhtId& info_hash, size_t limit,
                                                const std::function<uint32_t()>& random);
  // Removes every peer last announced before `oldest`, and hashes left
  // without peers.
  void expire_peers(int64_t oldest);
  // "List of tracked torrents:" and one line per hash.
  std::vector<std::string> dump_tracked() const;

  const std::vector<DhtTrackedHash>& tracked() const { return tracked_; }

 private:
  std::vector<DhtTrackedHash> tracked_;
};

}  // namespace vx
