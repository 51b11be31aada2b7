#pragma once
// What a torrent knows about one peer: reported by a tracker, the DHT, the
// resume data or an incoming connection. Entries stay while anything refers
// to them (an attached connection, blocks it delivered to a piece that is
// still partial).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/sha1.h"

namespace vx {

class PeerConnection;

// The port of a peer whose listening port was never reported.
inline constexpr uint16_t kUnknownPeerPort = 0xFFFF;
// Failed pieces a peer may take part in before it is banned.
inline constexpr uint16_t kMaxPeerHashFailures = 5;

struct PeerEntry {
  Sha1Digest peer_id;  // zero until known
  uint32_t address = 0;  // IPv4, host order; 0 when only a host name is known
  std::optional<std::string> host_name;
  uint16_t port = kUnknownPeerPort;
  PeerConnection* connection = nullptr;  // not owned
  bool is_seed = false;
  bool has_peer_id = false;
  bool stale = false;   // restored from resume data an hour old or more
  bool banned = false;  // never connected again
  uint8_t retry_jitter = 0;  // 0 to 31 seconds added to the retry wait
  bool from_dht = false;
  // Named by the user ("Add Peer", --peer): dialled again on a short
  // schedule, never given up or forgotten while the torrent has it.
  bool user_named = false;
  int64_t last_attempt = 0;  // last connection attempt or disconnect
  int64_t last_seen = 0;
  uint16_t attempts = 0;  // attempts and failures: the failure score
  // The next dial opens with the encrypted handshake: the last one in plain
  // was closed before any reply (a peer that requires encryption). A
  // refused encrypted dial sets it back, so the two forms alternate.
  bool dial_encrypted = false;
  // That refusal earned one retry at the next pass, without the retry wait.
  bool retry_soon = false;
  uint16_t hash_failures = 0;
  int16_t country = -1;  // -1 before any lookup
  // The reverse lookup of the address: not asked, pending, failed or found
  // (host_name then holds the name). Pending lookups hold a weak reference
  // to `lookups_alive`, so an entry freed meanwhile is never written to.
  uint8_t host_lookup = 0;
  std::shared_ptr<bool> lookups_alive;
  uint64_t downloaded_from = 0;
  uint64_t uploaded_to = 0;
  // 1 for an attached connection plus 1 per block it delivered to a piece
  // that is still partial.
  int32_t references = 0;
};

}  // namespace vx
