// The connection's protocol states: connecting, both handshakes, message
// framing with its length checks, and failures.
#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "base/random.h"
#include "config/settings.h"
#include "engine/engine_services.h"
#include "engine/metainfo.h"
#include "engine/peer_connection.h"
#include "engine/peer_entry.h"
#include "engine/torrent.h"
#include "net/net_clock.h"
#include "platform/error_codes.h"
#include "platform/socket.h"

namespace vx {

namespace {

// Copies the first n buffered bytes without consuming them.
bool peek_front(const BufferChain& chain, uint8_t* out, size_t n) {
  if (chain.size() < n) return false;
  size_t done = 0;
  for (BufferNode* node = chain.first(); node && done < n; node = node->next) {
    size_t take = std::min<size_t>(node->unread(), n - done);
    std::memcpy(out + done, node->data + node->read_pos, take);
    done += take;
  }
  return done == n;
}

bool starts_with_nocase(const uint8_t* bytes, std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    uint8_t c = bytes[i];
    if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
    if (c != static_cast<uint8_t>(word[i])) return false;
  }
  return true;
}

// Feeds the buffered bytes to an encrypted handshake, consuming what it
// took (never a byte past its end), and returns what it has to send.
template <class Handshake>
std::vector<uint8_t> feed_handshake(Handshake& h, BufferChain& chain) {
  std::vector<uint8_t> out;
  size_t taken = 0;
  for (BufferNode* node = chain.first(); node; node = node->next) {
    const size_t n = h.feed(std::span<const uint8_t>(node->data + node->read_pos, node->unread()), out);
    taken += n;
    if (n < node->unread()) break;
  }
  chain.discard(taken);
  return out;
}

}  // namespace

bool PeerConnection::parse_input() {
  switch (protocol_state) {
    case peer_state::outgoing:
      return on_outgoing();
    case peer_state::connecting:
      return on_connected();
    case peer_state::handshake_sent:
      return on_handshake_reply();
    case peer_state::length:
      return on_length();
    case peer_state::body:
      return on_body();
    case peer_state::connect_failed:
    case peer_state::failed:
      return on_failure();
    case peer_state::accepted:
      timeout = kPeerIncomingTimeout;
      protocol_state = peer_state::incoming_first;
      return true;
    case peer_state::incoming_first:
      return on_first_bytes();
    case peer_state::incoming_head:
      return on_incoming_head();
    case peer_state::incoming_peer_id:
      return on_incoming_peer_id();
    case peer_state::incoming_encrypted:
      return on_incoming_encrypted();
    case peer_state::outgoing_encrypted:
      return on_outgoing_encrypted();
    default:
      return false;
  }
}

// ---------------------------------------------------------------- outgoing

bool PeerConnection::on_outgoing() {
  error_state = peer_state::connect_failed;
  timeout = kPeerConnectTimeout;
  protocol_state = peer_state::connecting;
  if (!entry || !torrent) {
    close_peer();
    return false;
  }
  remote_address = entry->address;
  log(peer_log_bit::connecting, u"Connecting: port %d", entry->port);
  connect_to(entry->address, entry->port);
  return true;
}

bool PeerConnection::on_connected() {
  leave_half_open();
  if (!torrent) {
    close_peer();
    return false;
  }
  // The connect/handshake time-out set here covers the whole exchange,
  // the encrypted one included: nothing restarts it before the reply.
  timeout = kPeerConnectTimeout;
  update_weights();
  error_state = peer_state::failed;
  if (entry && entry->dial_encrypted) {
    start_outgoing_encrypted();
    return true;
  }
  dialled_ = DialForm::plain;
  send_handshake(torrent->info_hash);
  protocol_state = peer_state::handshake_sent;
  return true;
}

// Our plain handshake travels as the encrypted handshake's initial payload,
// so a peer that answers it costs no round trip more than the exchange.
void PeerConnection::start_outgoing_encrypted() {
  dialled_ = DialForm::encrypted;
  const wire::Handshake plain = wire::build_handshake(torrent->info_hash, own_id);
  OutgoingEncryptedHandshake::Setup setup;
  setup.random = secure_random_bytes;
  setup.info_hash = torrent->info_hash;
  setup.provide = crypto::plaintext | crypto::rc4;
  setup.initial_payload.assign(plain.begin(), plain.end());
  dial_handshake_ = std::make_unique<OutgoingEncryptedHandshake>(std::move(setup));
  const std::vector<uint8_t> first = dial_handshake_->start();
  write_bytes(first.data(), first.size());
  protocol_state = peer_state::outgoing_encrypted;
}

// The peer's answer to our encrypted dial. Once it is done, the peer's plain
// handshake follows, decrypted as it arrives when RC4 was selected.
bool PeerConnection::on_outgoing_encrypted() {
  OutgoingEncryptedHandshake& h = *dial_handshake_;
  const std::vector<uint8_t> out = feed_handshake(h, receive_chain);
  if (!out.empty()) write_bytes(out.data(), out.size());
  if (h.status() == OutgoingEncryptedHandshake::Status::failed) {
    log(peer_log_bit::connection, u"Disconnect: Bad encrypted handshake (%S)",
        std::u16string(encryption_failure_text(h.failure())));
    note_unanswered_dial();
    close_peer();
    return false;
  }
  if (h.status() == OutgoingEncryptedHandshake::Status::waiting) return false;
  if (h.selected() == crypto::rc4) start_stream_ciphers(*h.receive_cipher(), *h.send_cipher());
  log(peer_log_bit::connection,
      h.selected() == crypto::rc4 ? u"Encrypted handshake: RC4" : u"Encrypted handshake: plaintext");
  dial_handshake_.reset();
  protocol_state = peer_state::handshake_sent;
  return true;
}

void PeerConnection::send_handshake(const Sha1Digest& info_hash) {
  wire::Handshake h = wire::build_handshake(info_hash, own_id);
  write_bytes(h.data(), h.size());
}

bool PeerConnection::on_handshake_reply() {
  if (receive_chain.size() < wire::handshake_size) return false;
  uint8_t h[wire::handshake_size];
  receive_chain.read_into(h, sizeof h);
  auto head = wire::parse_handshake_head(h);
  if (!head || !torrent || !entry || head->info_hash != torrent->info_hash) {
    log(peer_log_bit::connection, u"Disconnect: Invalid header");
    close_peer();
    return false;
  }
  supports_extensions = head->extensions;
  const Sha1Digest id = Sha1Digest::from_raw(h + wire::handshake_head_size);
  if (id == own_id) {
    // Ourselves, through some address of ours: never again.
    entry->peer_id = id;
    entry->has_peer_id = true;
    entry->banned = true;
    close_peer();
    return false;
  }
  // One connection per peer: it may have dialled us meanwhile, from another
  // entry of its address.
  PeerConnection* twin = nullptr;
  for (const auto& other : torrent->peer_entries)
    if (other.get() != entry && other->connection && other->has_peer_id && other->peer_id == id)
      twin = other->connection;
  if (twin) {
    if (!twin->incoming || !keeps_own_dial(own_id, id)) {
      log(peer_log_bit::connection, u"Disconnect: Already connected");
      close_peer();
      return false;
    }
    twin->log(peer_log_bit::connection, u"Disconnect: Already connected");
    twin->close_peer();
  }
  ++engine_.counters.outgoing_handshakes;
  handshake_completed = true;
  entry->peer_id = id;
  entry->has_peer_id = true;
  entry->attempts = 0;
  complete_handshake();
  return true;
}

// ---------------------------------------------------------------- incoming

bool PeerConnection::on_first_bytes() {
  uint8_t first[4];
  if (!peek_front(receive_chain, first, sizeof first)) return false;
  const bool http = starts_with_nocase(first, "GET") || starts_with_nocase(first, "POST");
  if (http && settings().engine.bt_enable_tracker) {
    if (hooks().tracker_handoff) hooks().tracker_handoff(*this);
    close_and_finish();
    return false;
  }
  if (engine_.counters.connections >= engine_.applied().engine.conns_globally) {
    close_and_finish();
    return false;
  }
  // A plain handshake opens with its 20-byte header; anything else is taken
  // for the key that opens an encrypted one.
  uint8_t head[wire::protocol_header_size];
  const size_t known = std::min(receive_chain.size(), sizeof head);
  peek_front(receive_chain, head, known);
  const bool plain = head[0] == wire::protocol_name.size() &&
                     std::memcmp(head + 1, wire::protocol_name.data(), known - 1) == 0;
  if (plain && known < sizeof head) return false;
  if (plain) {
    protocol_state = peer_state::incoming_head;
    return true;
  }
  IncomingEncryptedHandshake::Setup setup;
  setup.random = secure_random_bytes;
  setup.find_torrent = [this](const Sha1Digest& key) -> std::optional<Sha1Digest> {
    for (auto& t : engine_.torrents)
      if (t->has_state(kStateRunning) && encryption_torrent_key(t->info_hash) == key) return t->info_hash;
    return std::nullopt;
  };
  encrypted_handshake_ = std::make_unique<IncomingEncryptedHandshake>(std::move(setup));
  protocol_state = peer_state::incoming_encrypted;
  return true;
}

// The encrypted handshake's answer. Once it is done, its initial payload and
// what follows are the plain handshake and messages, decrypted as they
// arrive when RC4 was chosen.
bool PeerConnection::on_incoming_encrypted() {
  IncomingEncryptedHandshake& h = *encrypted_handshake_;
  const std::vector<uint8_t> out = feed_handshake(h, receive_chain);
  if (!out.empty()) write_bytes(out.data(), out.size());
  if (h.status() == IncomingEncryptedHandshake::Status::failed) {
    if (h.failure() == EncryptionFailure::unknown_torrent)
      log(peer_log_bit::connection, u"Disconnect: No such torrent");
    else
      log(peer_log_bit::connection, u"Disconnect: Bad encrypted handshake (%S)",
          std::u16string(encryption_failure_text(h.failure())));
    close_and_finish();
    return false;
  }
  if (h.status() == IncomingEncryptedHandshake::Status::waiting) return false;
  encrypted_info_hash_ = h.info_hash();
  if (h.selected() == crypto::rc4) start_stream_ciphers(*h.receive_cipher(), *h.send_cipher());
  receive_chain.prepend_copy(h.initial_payload().data(), h.initial_payload().size());
  log(peer_log_bit::connection,
      h.selected() == crypto::rc4 ? u"Encrypted handshake: RC4" : u"Encrypted handshake: plaintext");
  encrypted_handshake_.reset();
  protocol_state = peer_state::incoming_head;
  return true;
}

bool PeerConnection::on_incoming_head() {
  if (receive_chain.size() < wire::handshake_head_size) return false;
  uint8_t h[wire::handshake_head_size];
  receive_chain.read_into(h, sizeof h);
  auto head = wire::parse_handshake_head(h);
  if (!head) {
    log(peer_log_bit::connection, u"Disconnect: Bad header");
    close_and_finish();
    return false;
  }
  if (encrypted_info_hash_ && head->info_hash != *encrypted_info_hash_) {
    log(peer_log_bit::connection, u"Disconnect: Info hash differs from the encrypted handshake's");
    close_and_finish();
    return false;
  }
  supports_extensions = head->extensions;
  Torrent* t = find_torrent_by_hash(engine_, head->info_hash);
  if (!t || !t->has_state(kStateRunning)) {
    log(peer_log_bit::connection, u"Disconnect: No such torrent");
    close_and_finish();
    return false;
  }
  if (t->connections.size() >= static_cast<size_t>(std::max(0, engine_.applied().engine.conns_per_torrent))) {
    close_and_finish();
    return false;
  }
  send_handshake(head->info_hash);
  attach_torrent(*t);
  protocol_state = peer_state::incoming_peer_id;
  return true;
}

bool PeerConnection::on_incoming_peer_id() {
  if (receive_chain.size() < Sha1Digest::size_bytes) return false;
  uint8_t raw[Sha1Digest::size_bytes];
  receive_chain.read_into(raw, sizeof raw);
  const Sha1Digest id = Sha1Digest::from_raw(raw);
  if (!torrent || id == own_id) {
    close_peer();
    return false;
  }
  PeerEntry& e = find_or_add_peer_entry(*torrent, id, remote_address);
  // Both sides dialled at once: each keeps the same one of the two.
  if (e.connection && !e.banned && !e.connection->incoming && e.has_peer_id && !keeps_own_dial(own_id, id)) {
    e.connection->log(peer_log_bit::connection, u"Disconnect: Already connected");
    e.connection->close_peer();
  }
  if (e.connection || e.banned) {
    close_peer();
    return false;
  }
  attach_entry(e);
  e.peer_id = id;
  e.has_peer_id = true;
  e.last_seen = now_seconds();
  incoming = true;
  handshake_completed = true;
  update_weights();
  complete_handshake();
  return true;
}

// ---------------------------------------------------------------- both

void PeerConnection::complete_handshake() {
  log(peer_log_bit::connection, u"Handshake completed");
  if (supports_extensions) {
    // The port this engine really listens on (a command-line port or an
    // ephemeral one may differ from the setting).
    std::string text = our_extension_handshake();
    std::vector<uint8_t> payload(text.size() + 1);
    payload[0] = 0;
    std::memcpy(payload.data() + 1, text.data(), text.size());
    send_message(msg::extended, payload);
  }
  send_bitfield();
  protocol_state = peer_state::length;
}

void PeerConnection::send_bitfield() {
  if (!torrent || (torrent->flags2 & kFlag2SuperSeeding) || torrent->pieces_had == 0) return;
  const EngineSettings& es = settings().engine;
  wire::LazyBitfieldOptions o;
  o.enabled = es.peer_lazy_bitfield;
  o.mode = es.peer_lazy_bitfield_mode;
  o.factor = es.peer_lazy_bitfield_factor;
  o.nohave = es.peer_lazy_bitfield_nohave;
  wire::LazyBitfield lb = wire::make_lazy_bitfield(torrent->have.bytes(), piece_count, o, random_u32);
  send_message(msg::bitfield, lb.wire);
  for (uint32_t piece : lb.haves) send_have(piece);
}

// ---------------------------------------------------------------- framing

bool PeerConnection::on_length() {
  timeout = requests.empty() ? kPeerIdleTimeout : kPeerRequestTimeout;
  if (receive_chain.size() < 4) return false;
  uint8_t b[4];
  receive_chain.read_into(b, sizeof b);
  const uint32_t n = read_be32(b);
  if (n == 0) {
    log(peer_log_bit::keepalive, u"Got KeepAlive");
    return true;
  }
  // Nothing longer is ever accepted: refuse before buffering any of it.
  if (n > wire::largest_message_length) {
    bad_packet();
    return false;
  }
  message_length = n;
  protocol_state = peer_state::body;
  return true;
}

bool PeerConnection::on_body() {
  timeout = requests.empty() ? kPeerIdleTimeout : kPeerRequestTimeout;
  uint8_t id = 0;
  if (!peek_front(receive_chain, &id, 1)) return false;
  // The id tells the length rules as soon as it arrives, before the body is
  // waited for.
  // Before the metadata the piece count is unknown: a bitfield of any
  // size up to the largest possible one is taken (and ignored).
  const bool bitfield_before_metadata = id == msg::bitfield && torrent && torrent->metadata_fetch &&
                                        message_length <= wire::bitfield_bytes(kMaxPieceCount) + 1;
  if (!bitfield_before_metadata && !wire::message_length_ok(id, message_length, piece_count)) {
    bad_packet();
    return false;
  }
  if (receive_chain.size() < message_length) return false;
  receive_chain.discard(1);
  if (!handle_message(id)) {
    if (state != stream_state::closing) bad_packet();
    return false;
  }
  if (state == stream_state::closing) return false;
  protocol_state = peer_state::length;
  return true;
}

// Piece bodies are received straight into their blocks: the layout follows
// the framing from the message being received; later messages are guessed
// to be pieces of the torrent's block size while requests are outstanding.
ReceiveLayout PeerConnection::receive_layout() const {
  ReceiveLayout layout;
  if (!torrent || !handshake_completed) return layout;
  constexpr uint32_t piece_head = wire::piece_header_length;  // id, index, begin
  constexpr uint32_t piece_header = 4 + piece_head;            // with the length
  const uint32_t guess = requests.empty() ? 0 : torrent->block_size;
  const size_t buffered = receive_chain.size();
  if (protocol_state == peer_state::length) {
    if (buffered >= 4 || guess == 0) return layout;
    layout.gap = uint32_t(4 - buffered) + piece_head;
    layout.body = guess;
  } else if (protocol_state == peer_state::body) {
    if (buffered >= message_length) return layout;
    uint8_t id = 0;
    // Before its id arrives a message is taken for a piece only when its
    // length says a block of the guessed size follows.
    const bool piece = buffered > 0 ? peek_front(receive_chain, &id, 1) && id == msg::piece
                                    : guess != 0 && message_length == piece_head + guess;
    if (piece && buffered <= piece_head && message_length > piece_head &&
        message_length - piece_head <= wire::largest_block) {
      layout.gap = piece_head - uint32_t(buffered);
      layout.body = message_length - piece_head;
    } else {
      // The rest of this message is plain (a body already begun stays in
      // the buffers it began in, or in its own block's spare room).
      layout.gap = message_length - uint32_t(buffered);
    }
  } else {
    return layout;
  }
  layout.header = piece_header;
  layout.next_body = guess;
  return layout;
}

// ---------------------------------------------------------------- failures

bool PeerConnection::on_failure() {
  const bool before_connect = protocol_state == peer_state::connect_failed;
  if (before_connect) {
    leave_half_open();
    if (entry && (last_error == err::connection_refused || last_error == err::timed_out))
      entry->attempts = static_cast<uint16_t>(std::min<int>(entry->attempts + 2, 0xFFFF));
  }
  if (last_error == err::timed_out && !before_connect)
    log(peer_log_bit::connection, u"Disconnect: Timed out");
  else if (last_error == err::connection_closed)
    log(peer_log_bit::connection, u"Disconnect: Peer EOF.");
  else
    log(peer_log_bit::connection, u"Disconnect: Peer error: %S", os::socket_error_text(last_error));
  if (!before_connect && !handshake_completed) note_unanswered_dial();
  close_peer();
  return false;
}

// A plain dial closed or reset before a single byte came back is how a peer
// that requires encryption refuses it: the next dial is encrypted, at the
// next pass rather than after the retry wait. An encrypted dial that ended
// in any way before the peer's handshake sends the next one back to plain,
// after the usual wait, so neither form is given up for good. A plain dial
// met with silence until the time-out keeps its form: silence says nothing
// about it.
void PeerConnection::note_unanswered_dial() {
  if (!entry || !torrent) return;
  if (dialled_ == DialForm::encrypted) {
    entry->dial_encrypted = false;
    return;
  }
  const bool refused = last_error == err::connection_closed || last_error == os::sock_err::connection_reset;
  if (dialled_ != DialForm::plain || !refused || !receive_chain.empty()) return;
  entry->dial_encrypted = true;
  entry->retry_soon = true;
  torrent->retry_soon = true;
}

}  // namespace vx
