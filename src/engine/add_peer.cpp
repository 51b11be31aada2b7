#include "engine/add_peer.h"

#include <memory>

#include "base/strings.h"
#include "engine/peer_entry.h"
#include "engine/torrent.h"
#include "net/net_clock.h"
#include "net/stream_connection.h"
#include "platform/utf.h"

namespace vx {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool port_reported(int32_t port) { return port >= 1 && port <= 65535; }

// How well an entry matches a report, 0 for another peer. Peers are told
// apart by address and port (several may share an address behind a NAT or
// on one host): a reported peer id names its entry at the address even on a
// new port; without a port the address (or host name) alone matches, as does
// an unconnected entry whose port was never learned.
int match_rank(const PeerEntry& e, const PeerReport& r) {
  if (r.address != 0) {
    if (e.address != r.address) return 0;
  } else if (!r.host_name || !e.host_name || !same_name(*e.host_name, *r.host_name)) {
    return 0;
  }
  if (r.peer_id && e.has_peer_id) return e.peer_id == *r.peer_id ? 3 : 0;
  if (!port_reported(r.port)) return 1;
  if (e.port == r.port) return 2;
  return e.port == kUnknownPeerPort && !e.connection ? 1 : 0;
}

}  // namespace

AddedPeer add_peer(Torrent& t, const PeerReport& r, int64_t now) {
  if (r.address == 0 && !r.host_name) return {};
  PeerEntry* found = nullptr;
  int best = 0;
  for (auto& e : t.peer_entries) {
    const int rank = match_rank(*e, r);
    if (rank > best) {
      best = rank;
      found = e.get();
    }
  }
  AddedPeer out;
  if (found) {
    if (r.peer_id) {
      found->peer_id = *r.peer_id;
      found->has_peer_id = true;
    }
    if (port_reported(r.port)) found->port = uint16_t(r.port);
    if (found->attempts > 2) found->attempts = uint16_t(found->attempts - 3);
    out.entry = found;
  } else {
    auto e = std::make_unique<PeerEntry>();
    if (r.peer_id) {
      e->peer_id = *r.peer_id;
      e->has_peer_id = true;
    }
    e->address = r.address;
    e->host_name = r.host_name;
    e->port = port_reported(r.port) ? uint16_t(r.port) : kUnknownPeerPort;
    out.entry = e.get();
    out.added = true;
    t.peer_entries.push_back(std::move(e));
  }
  out.entry->last_seen = now;
  out.entry->stale = false;
  return out;
}

PeerEntry* add_peer(Torrent& t, uint32_t address, uint16_t port) {
  // An address or port that cannot be connected to is not worth an entry.
  if (address == 0 || port == 0) return nullptr;
  PeerReport r;
  r.address = address;
  r.port = port;
  PeerEntry* e = add_peer(t, r, now_seconds()).entry;
  if (e) {
    e->user_named = true;
    // Named again: dialled at the next round, whatever failed before.
    e->last_attempt = 0;
  }
  return e;
}

void set_listen_port(Torrent& t, PeerEntry& e, uint16_t port) {
  if (port == 0 || port == kUnknownPeerPort || e.port == port) return;
  e.port = port;
  // An unconnected entry for the same address and port (a tracker's report
  // of this very peer) is folded into this one, so it is not dialled too.
  auto& entries = t.peer_entries;
  for (size_t i = 0; i < entries.size(); ++i) {
    const PeerEntry& other = *entries[i];
    if (&other == &e || other.address != e.address || other.port != port) continue;
    if (other.connection || other.references != 0 || (other.has_peer_id && e.has_peer_id && other.peer_id != e.peer_id))
      continue;
    entries[i] = std::move(entries.back());
    entries.pop_back();
    return;
  }
}

TypedPeer parse_typed_peer(std::u16string_view text) {
  TypedPeer out;
  const std::string utf8 = os::utf16_to_utf8(text);
  const std::string_view all = trim(utf8);
  const size_t colon = all.find(':');
  out.address = parse_dotted_ipv4(trim(all.substr(0, colon))).value_or(0);
  if (colon == std::string_view::npos) return out;
  const std::string_view digits = trim(all.substr(colon + 1));
  uint32_t port = 0;
  if (digits.empty() || digits.size() > 5) return out;
  for (char c : digits) {
    if (c < '0' || c > '9') return out;
    port = port * 10 + uint32_t(c - '0');
  }
  if (port <= 65535) out.port = uint16_t(port);
  return out;
}

uint32_t add_compact_peers(Torrent& t, std::span<const uint8_t> compact, bool from_dht, int64_t now) {
  uint32_t added = 0;
  for (size_t i = 0; i + 6 <= compact.size(); i += 6) {
    const uint8_t* p = compact.data() + i;
    PeerReport r;
    r.address = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    r.port = int32_t(p[4]) << 8 | p[5];
    const AddedPeer a = add_peer(t, r, now);
    if (!a.added) continue;
    a.entry->from_dht = from_dht;
    ++added;
  }
  return added;
}

}  // namespace vx
