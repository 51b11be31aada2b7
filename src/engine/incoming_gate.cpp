/*
 * Keeps a list of accepted connections that are still in their handshake, oldest first, and closes
 * some of them before another is taken. make_room first drops from the list any connection that is
 * gone or past its handshake. It then asks incoming_to_close for a victim and repeats until none
 * is needed. add must follow each accepted connection, or the list never sees it.
 */
#include "engine/incoming_gate.h"

#include "engine/peer_connection.h"
#include "net/socket_table.h"

namespace vx {

namespace {

bool still_pending(const PeerConnection& c) {
  if (c.handshake_completed || c.state == stream_state::closing) return false;
  switch (c.protocol_state) {
    case peer_state::accepted:
    case peer_state::incoming_first:
    case peer_state::incoming_head:
    case peer_state::incoming_peer_id:
    case peer_state::incoming_encrypted:
      return true;
    default:
      return false;
  }
}

bool silent(const PeerConnection& c) {
  return (c.protocol_state == peer_state::accepted || c.protocol_state == peer_state::incoming_first) &&
         c.receive_chain.size() == 0;
}

}  // namespace

// Example with per_address 16 and total 128. A 17th pending connection from one address scans only
// that address's entries. With 128 pending in all and 3 from this address, every entry is a
// candidate.
int incoming_to_close(std::span<const PendingIncoming> pending, uint32_t address, IncomingLimits limits) {
  size_t same = 0;
  for (const PendingIncoming& p : pending)
    if (p.address == address) ++same;
  const bool per_address = same >= limits.per_address;
  if (!per_address && pending.size() < limits.total) return -1;
  // The oldest silent one of those that count against the bound, else the
  // oldest of them.
  int oldest = -1;
  for (size_t i = 0; i < pending.size(); ++i) {
    if (per_address && pending[i].address != address) continue;
    if (pending[i].silent) return int(i);
    if (oldest < 0) oldest = int(i);
  }
  return oldest;
}

void IncomingGate::refresh(SocketTable& table) {
  size_t kept = 0;
  for (const Pending& p : pending_) {
    auto* c = static_cast<PeerConnection*>(table.find(p.id));
    // Compacts in place, so the connections kept stay in oldest-first order.
    if (c && still_pending(*c)) pending_[kept++] = p;
  }
  pending_.resize(kept);
}

void IncomingGate::make_room(SocketTable& table, uint32_t address) {
  refresh(table);
  std::vector<PendingIncoming> view;
  // Each pass removes one entry from the list, so the loop ends once the new connection fits.
  for (;;) {
    view.clear();
    for (const Pending& p : pending_)
      view.push_back({p.address, silent(*static_cast<PeerConnection*>(table.find(p.id)))});
    const int victim = incoming_to_close(view, address, limits_);
    if (victim < 0) return;
    auto* c = static_cast<PeerConnection*>(table.find(pending_[size_t(victim)].id));
    pending_.erase(pending_.begin() + victim);
    c->log(peer_log_bit::connection, u"Disconnect: Too many incoming connections waiting");
    c->close_peer();
  }
}

void IncomingGate::add(const PeerConnection& c, uint32_t address) { pending_.push_back({c.id(), address}); }

}  // namespace vx
