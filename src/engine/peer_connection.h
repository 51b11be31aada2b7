#pragma once
// One TCP connection to another BitTorrent client: the handshake with the
// extension bit, the length-prefixed messages and their validation, the
// choke/interest/have/bitfield state the choker, the picker and the window
// read, the send hold that gathers small messages, and closing. Block
// transfer (requests, pieces, cancels, uploads, the per-second tick) works
// on the same object and lives in block_transfer.cpp.
//
// Everything here runs on the network thread under the engine lock (the
// window thread reads fields under the same lock).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "engine/bitfield.h"
#include "engine/metadata_exchange.h"
#include "engine/peer_view.h"
#include "net/encrypted_handshake.h"
#include "net/peer_log.h"
#include "net/peer_wire.h"
#include "net/stream_connection.h"

namespace vx {

class Torrent;
struct PeerEntry;
struct DiskJob;
struct EngineServices;

// Protocol states (the stream's protocol_state).
namespace peer_state {
inline constexpr uint16_t outgoing = 0;          // not yet connected
inline constexpr uint16_t connecting = 1;        // processed once connected
inline constexpr uint16_t handshake_sent = 2;    // waiting for the peer's 68 bytes
inline constexpr uint16_t length = 3;            // waiting for a 4-byte message length
inline constexpr uint16_t body = 4;              // waiting for the message body
inline constexpr uint16_t outgoing_encrypted = 5;  // dialled with the encrypted handshake
inline constexpr uint16_t connect_failed = 98;   // error before the connection was made
inline constexpr uint16_t failed = 99;           // error on an established connection
inline constexpr uint16_t accepted = 100;        // incoming
inline constexpr uint16_t incoming_head = 101;   // waiting for 48 handshake bytes
inline constexpr uint16_t incoming_peer_id = 102;
inline constexpr uint16_t incoming_first = 104;  // peer handshake or HTTP request?
inline constexpr uint16_t incoming_encrypted = 105;  // answering the encrypted handshake
}  // namespace peer_state

// Countdowns in seconds.
inline constexpr uint16_t kPeerConnectTimeout = 10;
inline constexpr uint16_t kPeerIncomingTimeout = 30;
inline constexpr uint16_t kPeerIdleTimeout = 200;        // no requests outstanding
inline constexpr uint16_t kPeerRequestTimeout = 200;     // requests outstanding
inline constexpr int64_t kKeepaliveInterval = 120;

// Upload requests a peer may have queued with us, twice what we advertise
// ("reqq"); requests past it are dropped unanswered, as the peer was told
// not to send them (it asks again once it gives up on them).
inline constexpr size_t kMaxQueuedUploads = 1024;
// The largest block a peer may request.
inline constexpr uint32_t kMaxRequestLength = 16384;

// A block the peer asked us for. `read` is the disk read in flight, if any;
// dropping the request cancels that job so its buffer is freed on delivery.
struct UploadRequest {
  uint32_t piece = 0;
  uint32_t begin = 0;
  uint32_t length = 0;
  DiskJob* read = nullptr;
};

class PeerConnection;

// What a connection needs from parts built around it: the picker, the
// choker and the embedded tracker install these in their engine's services
// before its threads start, tests install fakes. An unset hook does what
// its comment says.
struct PeerHooks {
  // Up to `out.size()` new requests for a peer with `peer_bits`; returns how
  // many were written (the picker; unset: none).
  std::function<size_t(Torrent&, const Bitfield& peer_bits, std::span<OutstandingRequest> out)> pick_blocks;
  // A request given back unanswered (the picker; unset: the block becomes
  // requestable again).
  std::function<void(Torrent&, uint32_t piece, uint32_t block)> return_request;
  // The peer's interest or snubbing changed (the choker's event form; unset:
  // nothing).
  std::function<void(Torrent&, PeerConnection&)> interest_changed;
  // An HTTP request arrived on the listening port: the embedded tracker
  // takes the connection's socket and buffered input. The connection is
  // finished right after (unset: it is just closed).
  std::function<void(PeerConnection&)> tracker_handoff;
};
// Gives the engine its connections as its torrents see them
// (ConnectionPeers: close, have, cancel, the handshake flag and the log
// mask). Once per engine.
void install_peer_torrent_hooks(EngineServices& engine);

class PeerConnection : public StreamConnection, public PeerView {
 public:
  // State 0 with the defaults, working for `engine` (counted in its
  // connections, sending its peer id).
  PeerConnection(SocketTable& table, EngineServices& engine);
  // Detaches from a torrent and entry still attached, cancels disk reads.
  ~PeerConnection() override;

  bool parse_input() override;
  void on_resolved(uint32_t address) override { (void)address; }
  // Piece bodies straight into their blocks (peer_handshake.cpp).
  ReceiveLayout receive_layout() const override;

  // ---- set-up (engine) ----
  // Sets the torrent, last sent, the piece count and an empty peer bitfield,
  // and joins the torrent's connection list.
  void attach_torrent(Torrent& t);
  // Sets the entry, adds this connection's reference and points it here.
  void attach_entry(PeerEntry& e);
  // An outgoing connection: counted half-open globally and in the torrent.
  void mark_half_open();

  // ---- control ----
  // Detaches from entry and torrent (giving back requests, dropping
  // uploads, removing availability) and closes; the handler goes away at
  // its next processing.
  void close_peer();
  void send_have(uint32_t piece);
  void set_choke(bool choke) override;
  void set_interested(bool value);
  void update_interest();

  // ---- sending ----
  // Header, then the payload by copy; applies the id's send hold.
  void send_message(uint8_t id, std::span<const uint8_t> payload = {});
  void send_keepalive();
  // An extended message with the peer's id for it (peer_extensions.cpp).
  void send_extended(uint8_t peer_id, std::string_view body);
  // 0 releases held output now; otherwise starts or shortens a hold.
  void set_hold(uint8_t seconds);

  // ---- block transfer (block_transfer.cpp) ----
  void fill_requests();
  void cancel_request(uint32_t piece, uint32_t block);
  // Index of the outstanding request, or -1.
  int find_request(uint32_t piece, uint32_t block) const;
  uint32_t count_common_pieces() const;
  void update_weights();
  // Once a second for a connection that completed its handshake.
  void peer_tick();
  // Each returns false for a protocol error. A piece's block lies at the
  // front of the receive chain; the handler consumes exactly `length` bytes.
  bool handle_request(uint32_t index, uint32_t begin, uint32_t length);
  bool handle_piece(uint32_t index, uint32_t begin, uint32_t length);
  bool handle_cancel(uint32_t index, uint32_t begin, uint32_t length);
  void drop_upload_queue();
  // Gives every outstanding request back to the torrent, newest first.
  void return_all_requests();
  // Whether more requests may be sent: interested, not choked, and at most
  // half the queue target outstanding.
  bool may_request_more() const;
  // The request queue target, or the slow start's when that is larger.
  uint32_t pipeline_target() const;
  // At an unchoke: starts the slow start unless a rate is already known.
  void begin_slow_start();

  // ---- what the picker and the choker see (PeerView)
  bool is_interested() const override { return peer_interested; }
  bool is_snubbed() const override { return snubbed; }
  uint32_t download_average() const override { return rate.download_average; }
  uint32_t upload_average() const override { return rate.upload_average; }
  bool is_choked() const override { return we_choke; }
  bool is_newcomer() const override { return never_unchoked; }
  bool is_optimistic() const override { return optimistic_unchoke; }
  void set_optimistic(bool value) override { optimistic_unchoke = value; }
  bool had_optimistic_turn() const override { return optimistic_turn; }
  void set_optimistic_turn(bool value) override { optimistic_turn = value; }
  int32_t offered() const override { return offered_piece; }
  bool waits_for(uint32_t piece, uint32_t block) const override { return find_request(piece, block) >= 0; }

  // A peer-traffic log line about this connection.
  template <class... A>
  void log(uint32_t category, std::u16string_view fmt, const A&... args) const {
    if (!peer_log_on(category)) return;
    peer_log_write(log_source(), wformat(fmt, args...));
  }
  PeerLogSource log_source() const;

  // ---- fields ----
  PeerEntry* entry = nullptr;
  Torrent* torrent = nullptr;
  uint32_t message_length = 0;
  Bitfield peer_bits;  // least significant bit first
  uint32_t piece_count = 0;
  uint32_t peer_pieces = 0;  // pieces the peer has
  bool handshake_completed = false;
  bool half_open = false;
  bool we_choke = true;
  bool we_interested = false;
  bool peer_chokes = true;
  bool peer_interested = false;
  bool optimistic_turn = false;     // the choker's
  bool optimistic_unchoke = false;  // the choker's
  bool never_unchoked = true;
  bool snubbed = false;
  bool incoming = false;
  bool supports_extensions = false;
  uint8_t request_target = 2;
  // The pipeline's start after an unchoke with no rate measured yet: until
  // the rate-based target catches up, each block received lets one more
  // request out, so the pipeline doubles every round trip instead of
  // waiting seconds for the rate average to grow.
  bool slow_start = false;
  uint8_t slow_start_target = 0;
  uint8_t slow_start_seconds = 0;  // ticks of the slow start with a measured rate
  uint8_t hold_seconds = 0;  // left before held output is released
  uint8_t estimate_count = 0;
  uint32_t list_position = 0;  // index in the torrent's connection list
  int64_t last_sent = 0;
  int64_t wait_start = 0;  // 0 when no wait for blocks runs
  int64_t last_activity = 0;
  uint64_t announced_bytes = 0;
  float peer_rate_estimate = 0.0f;
  std::vector<OutstandingRequest> requests;
  std::vector<std::unique_ptr<UploadRequest>> uploads;
  std::u16string client_text;
  // The peer's extended message ids and metadata size (its extension
  // handshake), and the metadata pieces we sent it (peer_extensions.cpp).
  PeerExtensionNames peer_extensions;
  uint32_t metadata_pieces_sent = 0;
  // Fetching metadata from the peer: when the oldest unanswered request was
  // sent (0: none), and whether it refused or let one time out.
  int64_t metadata_asked_at = 0;
  bool metadata_refused = false;
  uint32_t remote_address = 0;
  int32_t offered_piece = -1;
  // The peer id we send: the engine's, taken at construction.
  Sha1Digest own_id;

  EngineServices& engine() const { return engine_; }
  PeerHooks& hooks() const;

 private:
  EngineServices& engine_;

  // Protocol states.
  bool on_outgoing();
  bool on_connected();
  bool on_handshake_reply();
  bool on_length();
  bool on_body();
  bool on_failure();
  bool on_first_bytes();
  bool on_incoming_head();
  bool on_incoming_peer_id();
  bool on_incoming_encrypted();
  bool on_outgoing_encrypted();
  void start_outgoing_encrypted();
  // A dial that ended before the peer's handshake arrived: picks the form
  // of the next one.
  void note_unanswered_dial();
  void complete_handshake();
  void send_bitfield();
  void send_handshake(const Sha1Digest& info_hash);

  // Message handling; false for a protocol error.
  bool handle_message(uint8_t id);
  bool handle_have(uint32_t index);
  bool handle_bitfield(std::span<const uint8_t> wire_bits);
  bool handle_extended(std::span<const uint8_t> payload);
  // Extended messages other than the handshake, by our id (peer_extensions.cpp).
  bool handle_extension_message(uint8_t id, std::span<const uint8_t> body);
  bool handle_metadata(std::span<const uint8_t> body);
  // Our extension handshake's dictionary for this connection.
  std::string our_extension_handshake() const;
  void set_peer_interested(bool value);
  void set_peer_piece_count(uint32_t n);
  void bad_packet();

  void leave_half_open();
  void detach();

  // An incoming encrypted handshake while it runs; then the torrent it
  // named, which the plain handshake inside it must name too.
  std::unique_ptr<IncomingEncryptedHandshake> encrypted_handshake_;
  std::optional<Sha1Digest> encrypted_info_hash_;
  // An outgoing encrypted handshake while it runs.
  std::unique_ptr<OutgoingEncryptedHandshake> dial_handshake_;
  // How this connection dialled, once connected (outgoing only).
  enum class DialForm : uint8_t { none, plain, encrypted };
  DialForm dialled_ = DialForm::none;
};

// An accepted socket becomes an incoming connection (state 100). Logs
// "Incoming connection from %s".
PeerConnection* accept_peer_connection(SocketTable& table, EngineServices& engine, os::SocketHandle socket,
                                       uint32_t address);

// Opens an outgoing connection for an entry of a torrent (working for the
// torrent's engine): attached, counted half-open; it connects at its first
// processing.
PeerConnection* open_peer_connection(SocketTable& table, Torrent& t, PeerEntry& e);

// The torrent's entry for a peer id seen at an address: the one with that id
// there, else one there whose id is not known yet, else a new one (port
// unknown, seen now).
// Two peers that dialled each other at once keep, on both sides, the
// connection dialled by the smaller peer id: true when that is our own.
inline bool keeps_own_dial(const Sha1Digest& own_id, const Sha1Digest& peer_id) { return own_id < peer_id; }

PeerEntry& find_or_add_peer_entry(Torrent& t, const Sha1Digest& peer_id, uint32_t address);

// The torrent's connections as the picker and the choker see them.
std::vector<PeerView*> peer_views(const Torrent& t);

// The first torrent listed in `engine` with this info hash, or null.
Torrent* find_torrent_by_hash(EngineServices& engine, const Sha1Digest& info_hash);

}  // namespace vx
