#pragma once
// Adding a reported peer to a torrent's peer entries: trackers, the DHT, the
// resume loader and the peers pane's "Add Peer" all go through the same
// merge rule, so one peer is never listed twice.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/sha1.h"

namespace vx {

class Torrent;
struct PeerEntry;

// One peer as somebody reported it.
struct PeerReport {
  std::optional<Sha1Digest> peer_id;
  std::optional<std::string> host_name;  // when only a name is known
  uint32_t address = 0;                  // IPv4, host order; 0 = none
  int32_t port = -1;                     // -1 (or out of range): not reported
};

struct AddedPeer {
  PeerEntry* entry = nullptr;
  bool added = false;  // a new entry (false: an existing one was refreshed)
};

// The entry of the same peer is refreshed: the same address (or host name,
// without regard to case) and port, or at that address the same reported
// peer id, or, for a report without port, the address alone. A given peer
// id is copied, a reported port replaces an unknown one, and more than two
// failed attempts are forgiven by three. Otherwise a new entry is appended. Either way it is
// seen now and no longer stale. Nothing for a report with neither address
// nor host name.
AddedPeer add_peer(Torrent& t, const PeerReport& report, int64_t now);

// The listening port a connected peer told us (its extension handshake) for
// its entry; an unconnected entry already listing that address and port is
// merged into it.
void set_listen_port(Torrent& t, PeerEntry& e, uint16_t port);

// The "Add Peer" command (and --peer): an address and port as a tracker
// would report them, marked as named by the user. Null for address 0 or
// port 0.
PeerEntry* add_peer(Torrent& t, uint32_t address, uint16_t port);

// "IP:port" as typed into the "Add Peer" box: the text before the first ':'
// as a dotted IPv4 address (0 when it is not one), the rest as a decimal port
// (0 when absent or not a number in range).
struct TypedPeer {
  uint32_t address = 0;
  uint16_t port = 0;
};
TypedPeer parse_typed_peer(std::u16string_view text);

// Compact peers (6 bytes each: IPv4 address and port, big-endian) for a
// torrent, marked as found by the DHT; returns how many entries are new.
uint32_t add_compact_peers(Torrent& t, std::span<const uint8_t> compact, bool from_dht, int64_t now);

}  // namespace vx
