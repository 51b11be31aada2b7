// The extension protocol's messages beyond its handshake: our extension
// handshake and the metadata exchange, on the network thread under the
// engine lock like the rest of the connection.
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_services.h"
#include "engine/magnet_torrent.h"
#include "engine/metadata_exchange.h"
#include "engine/peer_connection.h"
#include "engine/torrent.h"

namespace vx {
namespace {

// Data replies one connection gets, counted over its life: a peer fetching
// the dictionary needs each piece once; a few repeats are tolerated, a loop
// is rejected.
uint32_t metadata_reply_budget(uint64_t size) { return 2 * metadata_piece_count(size) + 8; }

}  // namespace

std::string PeerConnection::our_extension_handshake() const {
  // The port this engine really listens on (a command-line port or an
  // ephemeral one may differ from the setting).
  const uint16_t port = engine_.listen_port ? engine_.listen_port : engine_.applied().listen.port;
  const uint64_t metadata_size = torrent ? torrent->info_dict.size() : 0;
  return build_extension_handshake(port, wire::client_version, metadata_size, false);
}

void PeerConnection::send_extended(uint8_t peer_id, std::string_view body) {
  std::vector<uint8_t> payload(body.size() + 1);
  payload[0] = peer_id;
  std::memcpy(payload.data() + 1, body.data(), body.size());
  send_message(msg::extended, payload);
}

bool PeerConnection::handle_extension_message(uint8_t id, std::span<const uint8_t> body) {
  if (id == kOurUtMetadataId) return handle_metadata(body);
  // An id we never named is a protocol error like an unknown message.
  return false;
}

bool PeerConnection::handle_metadata(std::span<const uint8_t> body) {
  std::optional<MetadataMessage> m = parse_metadata_message(body);
  if (!m) {
    log(peer_log_bit::connection, u"Bad metadata message");
    return false;
  }
  if (m->type != MetadataMessageType::request)
    return torrent->metadata_fetch ? metadata_message_received(*this, *m) : true;
  // Without the peer's id for the extension there is no way to answer.
  if (peer_extensions.ut_metadata == 0) return true;
  const std::string& info = torrent->info_dict;
  std::optional<std::string_view> piece = metadata_piece(info, m->piece);
  if (!piece || metadata_pieces_sent >= metadata_reply_budget(info.size())) {
    send_extended(peer_extensions.ut_metadata, build_metadata_reject(m->piece));
    return true;
  }
  ++metadata_pieces_sent;
  send_extended(peer_extensions.ut_metadata, build_metadata_data(m->piece, info.size(), *piece));
  return true;
}

}  // namespace vx
