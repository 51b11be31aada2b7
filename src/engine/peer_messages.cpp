// Handling of received messages 0 to 8 and 20. The framing has already
// checked each message's length against its id.
#include <cstring>
#include <vector>

#include "base/endian.h"
#include "engine/add_peer.h"
#include "engine/magnet_torrent.h"
#include "engine/peer_connection.h"
#include "engine/peer_entry.h"
#include "engine/torrent.h"

namespace vx {

// on_body has already discarded the id byte, so payload_length excludes it. A false return makes
// the caller treat the message as bad unless the connection is closing.
bool PeerConnection::handle_message(uint8_t id) {
  if (!torrent) return false;
  const uint32_t payload_length = message_length - 1;
  switch (id) {
    case msg::choke:
      log(peer_log_bit::got_choke, u"Got Choke");
      // Only a change of state acts: a repeated choke returns no requests a second time.
      if (!peer_chokes) {
        peer_chokes = true;
        return_all_requests();
        wait_start = 0;
      }
      return true;
    case msg::unchoke:
      log(peer_log_bit::got_choke, u"Got Unchoke");
      // Only an actual unchoke restarts slow start and sends new requests.
      if (peer_chokes) {
        peer_chokes = false;
        begin_slow_start();
        fill_requests();
      }
      return true;
    case msg::interested:
      log(peer_log_bit::got_interest, u"Got Interested");
      // A seed claiming interest has nothing to get from us.
      set_peer_interested(peer_pieces != piece_count);
      return true;
    case msg::not_interested:
      log(peer_log_bit::got_interest, u"Got Not Interested");
      set_peer_interested(false);
      return true;
    case msg::have: {
      uint8_t b[4];
      receive_chain.read_into(b, sizeof b);
      return handle_have(read_be32(b));
    }
    case msg::bitfield: {
      // The framing has already bounded message_length, so this allocation is bounded too.
      std::vector<uint8_t> bits(payload_length);
      receive_chain.read_into(bits.data(), bits.size());
      return handle_bitfield(bits);
    }
    case msg::request:
    case msg::cancel: {
      uint8_t b[12];
      receive_chain.read_into(b, sizeof b);
      wire::BlockRef r = wire::parse_block_ref(b);
      return id == msg::request ? handle_request(r.index, r.begin, r.length)
                                : handle_cancel(r.index, r.begin, r.length);
    }
    case msg::piece: {
      uint8_t b[8];
      receive_chain.read_into(b, sizeof b);
      // The 8 header bytes hold index and begin. For example, a message_length of 16393 gives a
      // payload of 16392 and a block of 16384 bytes.
      const uint32_t length = payload_length - 8;
      const size_t before = receive_chain.size();
      const bool ok = handle_piece(read_be32(b), read_be32(b + 4), length);
      // The block leaves the chain whatever the handler did with it.
      if (state != stream_state::closing) {
        // handle_piece may read some or all of the block from the chain. Whatever it left is
        // discarded here so the next length prefix lines up, except when the connection is
        // closing.
        const size_t consumed = before - receive_chain.size();
        if (consumed < length) receive_chain.discard(length - consumed);
      }
      return ok;
    }
    case msg::extended: {
      std::vector<uint8_t> payload(payload_length);
      receive_chain.read_into(payload.data(), payload.size());
      return handle_extended(payload);
    }
    default:
      return false;
  }
}

bool PeerConnection::handle_have(uint32_t index) {
  // Pieces mean nothing before the metadata; the peer's are learnt again
  // on the connection made after it.
  if (torrent->metadata_fetch) return true;
  // An out-of-range index fails the message, which on_body treats as a bad packet.
  if (index >= piece_count) return false;
  // A repeated have is logged and accepted without counting its availability twice.
  if (peer_bits.get(index)) {
    log(peer_log_bit::bad_have, u"Got Bad Have %d", index);
    return true;
  }
  torrent->add_availability(index);
  peer_bits.set(index);
  if (!we_interested && torrent->requestable.get(index)) set_interested(true);
  announced_bytes += torrent->piece_size(index);
  log(peer_log_bit::got_have, u"Got Have %d", index);
  set_peer_piece_count(peer_pieces + 1);
  return true;
}

bool PeerConnection::handle_bitfield(std::span<const uint8_t> wire_bits) {
  if (torrent->metadata_fetch) return true;
  // The old bits are removed first, so a second bitfield replaces the first in the availability
  // counts instead of adding to them.
  torrent->subtract_availability(peer_bits);
  // Spare bits past the last piece are dropped here.
  peer_bits = Bitfield::from_wire(wire_bits, piece_count);
  torrent->add_availability(peer_bits);
  update_interest();
  set_peer_piece_count(peer_bits.count());
  return true;
}

bool PeerConnection::handle_extended(std::span<const uint8_t> payload) {
  // A nonzero first byte is an extension message's id; zero marks the extension handshake.
  if (!payload.empty() && payload[0] != 0) return handle_extension_message(payload[0], payload.subspan(1));
  std::optional<wire::ExtendedInfo> info = wire::parse_extended(payload);
  if (!info) return false;
  if (std::optional<PeerExtensionNames> names = parse_extension_names(payload.subspan(1))) peer_extensions = *names;
  if (info->port && entry) set_listen_port(*torrent, *entry, *info->port);
  if (info->client) client_text = std::move(*info->client);
  // Runs on every extension handshake received, after the peer's extension names are stored.
  request_metadata(*this);
  return true;
}

}  // namespace vx
