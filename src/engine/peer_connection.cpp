/*
 * Manages a PeerConnection's lifetime and its control messages. The engine attaches a connection
 * to a torrent and a peer entry, and outgoing dials are also counted half-open. detach undoes
 * those links, and close_peer runs leave_half_open, detach, then close_and_finish. The destructor
 * repeats the first two steps for handlers that are destroyed without closing. Choke and interest
 * changes update local flags at once but go on the wire only after the handshake. send_message
 * writes a header and its payload, and applies that message id's send hold.
 */
#include "engine/magnet_torrent.h"
#include "engine/peer_connection.h"

#include <algorithm>
#include <cstring>

#include "engine/peer_entry.h"
#include "engine/torrent.h"
#include "engine/engine_services.h"
#include "net/net_clock.h"
#include "net/socket_table.h"
#include "storage/disk_job.h"

namespace vx {

namespace {

// The real connections behind a torrent's TorrentPeers.
class ConnectionPeers final : public TorrentPeers {
 public:
  bool handshake_completed(const PeerConnection& c) override { return c.handshake_completed; }
  void close_peer(PeerConnection& c) override { c.close_peer(); }
  void send_have(PeerConnection& c, uint32_t piece) override { c.send_have(piece); }
  void cancel_request(PeerConnection& c, uint32_t piece, uint32_t block) override {
    c.cancel_request(piece, block);
  }
  uint32_t peer_log_mask() override { return vx::peer_log_mask(); }
};

}  // namespace

// Assigning to the unique_ptr replaces any ConnectionPeers installed earlier.
void install_peer_torrent_hooks(EngineServices& engine) { engine.peers = std::make_unique<ConnectionPeers>(); }

PeerConnection::PeerConnection(SocketTable& table, EngineServices& engine)
    : StreamConnection(table), own_id(engine.peer_id), engine_(engine) {
  last_activity = now_seconds();
  // These are the defaults for an outgoing dial; accept_peer_connection overwrites both states for
  // incoming sockets.
  protocol_state = peer_state::outgoing;
  error_state = peer_state::connect_failed;
  ++engine_.counters.connections;
}

PeerHooks& PeerConnection::hooks() const { return engine_.peer_hooks; }

PeerConnection::~PeerConnection() {
  // Normally close_peer has run; this covers handlers destroyed with the
  // socket table so that no torrent or entry keeps a pointer to us.
  leave_half_open();
  detach();
  // detach drops uploads only while a torrent is attached, so this call covers a connection that
  // has none.
  drop_upload_queue();
  --engine_.counters.connections;
}

PeerLogSource PeerConnection::log_source() const {
  PeerLogSource s;
  s.address = remote_address;
  // The peer id is only exposed once the handshake completed and an entry is attached.
  if (handshake_completed && entry) s.peer_id = &entry->peer_id;
  return s;
}

// ---------------------------------------------------------------- set-up

void PeerConnection::attach_torrent(Torrent& t) {
  torrent = &t;
  last_sent = now_seconds();
  piece_count = t.piece_count;
  peer_bits.reset(piece_count);
  peer_pieces = 0;
  // The position is taken before push_back, so it equals the new element's index; detach uses it
  // to remove this connection without searching.
  list_position = static_cast<uint32_t>(t.connections.size());
  t.connections.push_back(this);
}

void PeerConnection::attach_entry(PeerEntry& e) {
  entry = &e;
  ++e.references;
  e.connection = this;
}

void PeerConnection::mark_half_open() {
  // The guard keeps the global and torrent counts balanced when this is called twice;
  // leave_half_open mirrors it and never takes the torrent's count below zero.
  if (half_open) return;
  half_open = true;
  ++engine_.counters.half_open;
  if (torrent) ++torrent->half_open;
}

void PeerConnection::leave_half_open() {
  if (!half_open) return;
  half_open = false;
  --engine_.counters.half_open;
  if (torrent && torrent->half_open > 0) --torrent->half_open;
}

// ---------------------------------------------------------------- closing

void PeerConnection::detach() {
  if (entry) {
    const int64_t now = now_seconds();
    --entry->references;
    // last_seen moves only for a peer that completed its handshake, while last_attempt also
    // records a disconnect.
    if (handshake_completed) entry->last_seen = now;
    entry->last_attempt = now;
    // The entry may already point to a newer connection, so it is cleared only if it still points
    // here.
    if (entry->connection == this) entry->connection = nullptr;
    entry = nullptr;
  }
  handshake_completed = false;
  if (torrent) {
    Torrent& t = *torrent;
    metadata_connection_closed(*this);
    std::vector<PeerConnection*>& list = t.connections;
    // If the stored position is stale, a linear search repairs it; when this connection is absent,
    // find yields end and list_position becomes size, which skips the removal.
    if (list_position >= list.size() || list[list_position] != this) {
      auto it = std::find(list.begin(), list.end(), this);
      list_position = static_cast<uint32_t>(it - list.begin());
    }
    if (list_position < list.size()) {
      // The last connection takes this one's place.
      list[list_position] = list.back();
      list[list_position]->list_position = list_position;
      list.pop_back();
    }
    // These steps need the torrent, so they run before it is cleared; availability is subtracted
    // before peer_bits is emptied.
    set_peer_interested(false);
    return_all_requests();
    drop_upload_queue();
    t.subtract_availability(peer_bits);
    peer_bits.reset(0);
    peer_pieces = 0;
    torrent = nullptr;
  }
}

void PeerConnection::close_peer() {
  leave_half_open();
  detach();
  close_and_finish();
}

void PeerConnection::bad_packet() {
  log(peer_log_bit::connection, u"Disconnect: Bad packet");
  close_peer();
}

// ---------------------------------------------------------------- control

void PeerConnection::send_have(uint32_t piece) {
  log(peer_log_bit::send_have, u"Send Have %d", piece);
  send_message(msg::have, wire::u32_payload(piece));
}

void PeerConnection::set_choke(bool choke) {
  // Before the handshake a change is ignored entirely and we_choke keeps its value. Choking also
  // discards the peer's queued uploads.
  if (choke == we_choke || !handshake_completed) return;
  we_choke = choke;
  if (choke) {
    drop_upload_queue();
    log(peer_log_bit::send_choke, u"Send Choke");
    send_message(msg::choke);
  } else {
    // The first unchoke ends the newcomer status that is_newcomer reports.
    never_unchoked = false;
    log(peer_log_bit::send_choke, u"Send Unchoke");
    send_message(msg::unchoke);
  }
}

void PeerConnection::set_interested(bool value) {
  // The flag changes even before the handshake, and weights are updated in either case.
  if (value == we_interested) return;
  we_interested = value;
  if (handshake_completed) {
    log(peer_log_bit::send_interest, value ? u"Send Interested" : u"Send Not Interested");
    send_message(value ? msg::interested : msg::not_interested);
  }
  update_weights();
}

void PeerConnection::update_interest() {
  if (!torrent) return;
  bool interested = false;
  // A paused torrent is never interested. Otherwise interest holds while requests are outstanding
  // or the peer has any requestable piece.
  if (!torrent->has_state(kStatePaused))
    interested = !requests.empty() || peer_bits.intersects(torrent->requestable);
  set_interested(interested);
}

void PeerConnection::set_peer_interested(bool value) {
  if (value == peer_interested) return;
  peer_interested = value;
  // A snubbed peer matters to the choker only as the optimistic unchoke.
  if (torrent && (!snubbed || optimistic_unchoke) && hooks().interest_changed)
    hooks().interest_changed(*torrent, *this);
}

void PeerConnection::set_peer_piece_count(uint32_t n) {
  peer_pieces = n;
  // This only triggers when the peer reports every piece.
  if (!torrent || n != piece_count) return;
  if (entry) entry->is_seed = true;
  // Two seeds have nothing to exchange.
  if (torrent->has_all_wanted()) close_peer();
}

// ---------------------------------------------------------------- sending

void PeerConnection::send_message(uint8_t id, std::span<const uint8_t> payload) {
  last_sent = now_seconds();
  // set_hold runs before the write, so its send_chain test sees only output queued before this
  // message.
  set_hold(wire::send_hold_for(id));
  auto header = wire::message_header(id, static_cast<uint32_t>(payload.size()));
  write_bytes(header.data(), header.size());
  if (!payload.empty()) write_bytes(payload.data(), payload.size());
}

void PeerConnection::send_keepalive() {
  last_sent = now_seconds();
  set_hold(wire::keepalive_hold);
  // A keepalive is a zero length prefix with no id.
  static constexpr uint8_t zero[4] = {0, 0, 0, 0};
  write_bytes(zero, sizeof zero);
  log(peer_log_bit::keepalive, u"Send Keepalive");
}

void PeerConnection::set_hold(uint8_t seconds) {
  if (seconds == 0) {
    // Clearing the hold and flagging processing lets held output go out at the next processing.
    flags &= static_cast<uint8_t>(~handler_flag::send_hold);
    hold_seconds = 0;
    flags |= handler_flag::needs_processing;
    return;
  }
  if (flags & handler_flag::send_hold) {
    // A running hold can only be shortened: with 5 seconds left, a request for 2 sets 2, and a
    // request for 8 leaves 5.
    if (seconds < hold_seconds) hold_seconds = seconds;
    return;
  }
  // Output already waiting goes out anyway: holding it would only delay it.
  if (!send_chain.empty()) return;
  flags |= handler_flag::send_hold;
  hold_seconds = seconds;
}

// ---------------------------------------------------------------- helpers

PeerConnection* accept_peer_connection(SocketTable& table, EngineServices& engine, os::SocketHandle socket,
                                       uint32_t address) {
  PeerLogSource who;
  who.address = address;
  peer_log(peer_log_bit::incoming, who, u"Incoming connection from %s", os::ipv4_to_text(address));
  auto* c = table.create<PeerConnection>(engine);
  c->remote_address = address;
  c->attach_socket(socket);
  c->protocol_state = peer_state::accepted;
  // The socket is already connected, so an error counts as an established-connection failure.
  c->error_state = peer_state::failed;
  return c;
}

PeerConnection* open_peer_connection(SocketTable& table, Torrent& t, PeerEntry& e) {
  // The connection works for the torrent's own engine.
  auto* c = table.create<PeerConnection>(t.services());
  c->attach_torrent(t);
  c->attach_entry(e);
  c->mark_half_open();
  return c;
}

PeerEntry& find_or_add_peer_entry(Torrent& t, const Sha1Digest& peer_id, uint32_t address) {
  // Several peers may share the address: only the entry with this id, or
  // one that no connection holds and whose port was never learned, is the
  // same peer. Reported ports are merged once the peer tells its own.
  PeerEntry* without_id = nullptr;
  for (auto& e : t.peer_entries) {
    if (e->address != address) continue;
    if (e->has_peer_id && e->peer_id == peer_id) return *e;
    // Only the first such entry is kept. For example, with an entry with id X and one without any
    // id at the address, looking up id Y returns the second entry if it is unconnected and its
    // port is unknown.
    if (!e->has_peer_id && !e->connection && e->port == kUnknownPeerPort && !without_id) without_id = e.get();
  }
  if (without_id) return *without_id;
  auto e = std::make_unique<PeerEntry>();
  e->address = address;
  e->port = kUnknownPeerPort;
  // A new entry starts with no references; attach_entry adds one.
  e->last_seen = now_seconds();
  t.peer_entries.push_back(std::move(e));
  return *t.peer_entries.back();
}

std::vector<PeerView*> peer_views(const Torrent& t) {
  std::vector<PeerView*> out;
  out.reserve(t.connections.size());
  // Null slots in the connection list are skipped.
  for (PeerConnection* c : t.connections)
    if (c) out.push_back(c);
  return out;
}

Torrent* find_torrent_by_hash(EngineServices& engine, const Sha1Digest& info_hash) {
  for (auto& t : engine.torrents)
    if (t->info_hash == info_hash) return t.get();
  return nullptr;
}

}  // namespace vx
