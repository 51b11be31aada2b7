/*
 * Encodes and decodes the peer wire protocol's bytes with no connection state: the handshake,
 * length checks per message id, framed messages, the extension handshake, and conversion between
 * our least-significant-bit-first bitfields and wire order, including a lazy bitfield that holds
 * some pieces back for later have messages.
 */
#include "net/peer_wire.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "base/bencode.h"
#include "base/endian.h"
#include "base/format.h"
#include "base/text_codec.h"

namespace vx::wire {

uint8_t send_hold_for(uint8_t id) {
  // Ids past the table, such as the extended id 20, take extended_hold.
  if (id < send_hold_seconds.size()) return send_hold_seconds[id];
  return extended_hold;
}

Handshake build_handshake(const Sha1Digest& info_hash, const Sha1Digest& peer_id) {
  // Value-initialised, so reserved bytes 20 to 27 stay zero apart from the extension bit in byte
  // 25; the info hash fills bytes 28 to 47 and the peer id 48 to 67.
  Handshake h{};
  h[0] = 19;
  std::memcpy(h.data() + 1, protocol_name.data(), protocol_name.size());
  h[extension_byte] = extension_bit;
  std::memcpy(h.data() + 28, info_hash.data(), Sha1Digest::size_bytes);
  std::memcpy(h.data() + 48, peer_id.data(), Sha1Digest::size_bytes);
  return h;
}

bool is_protocol_header(const uint8_t* bytes) {
  return bytes[0] == 19 && std::memcmp(bytes + 1, protocol_name.data(), protocol_name.size()) == 0;
}

// Reads 48 bytes and stops before the peer id, so it works on what an incoming peer sends first.
std::optional<HandshakeHead> parse_handshake_head(const uint8_t* bytes) {
  if (!is_protocol_header(bytes)) return std::nullopt;
  HandshakeHead head;
  head.extensions = (bytes[extension_byte] & extension_bit) != 0;
  head.info_hash = Sha1Digest::from_raw(bytes + 28);
  return head;
}

// Lengths count the id byte: a have is 1 + 4 = 5, a request 1 + 12 = 13, and 1000 pieces need a
// 125 + 1 = 126 byte bitfield message; port and unknown ids are refused.
bool message_length_ok(uint8_t id, uint32_t length, uint32_t piece_count) {
  switch (id) {
    case msg::choke:
    case msg::unchoke:
    case msg::interested:
    case msg::not_interested:
      return length == 1;
    case msg::have:
      return length == 5;
    case msg::bitfield:
      return length == bitfield_bytes(piece_count) + 1;
    case msg::request:
    case msg::cancel:
      return length == 13;
    case msg::piece:
      return length >= piece_header_length && length <= largest_piece_length;
    case msg::extended:
      return length >= smallest_extended_length && length <= largest_extended_length;
    default:
      return false;
  }
}

std::array<uint8_t, 5> message_header(uint8_t id, uint32_t payload_length) {
  std::array<uint8_t, 5> h{};
  // The length field counts the id byte, so a 12-byte payload gets length 13.
  write_be32(h.data(), payload_length + 1);
  h[4] = id;
  return h;
}

std::vector<uint8_t> build_message(uint8_t id, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(5 + payload.size());
  auto h = message_header(id, static_cast<uint32_t>(payload.size()));
  std::memcpy(out.data(), h.data(), h.size());
  if (!payload.empty()) std::memcpy(out.data() + 5, payload.data(), payload.size());
  return out;
}

std::array<uint8_t, 4> u32_payload(uint32_t value) {
  std::array<uint8_t, 4> p{};
  write_be32(p.data(), value);
  return p;
}

std::array<uint8_t, 12> block_payload(uint32_t index, uint32_t begin, uint32_t length) {
  std::array<uint8_t, 12> p{};
  write_be32(p.data(), index);
  write_be32(p.data() + 4, begin);
  write_be32(p.data() + 8, length);
  return p;
}

std::string extension_handshake(uint16_t listen_port, std::string_view version) {
  // For port 6881 and version text "abc" this yields d1:mde1:pi6881e4:reqqi500e1:v3:abce.
  return format("d1:mde1:pi%de4:reqqi%de1:v%d:%se", static_cast<int>(listen_port),
                static_cast<int>(advertised_request_queue), static_cast<int>(version.size()), version);
}

BlockRef parse_block_ref(const uint8_t* payload) {
  BlockRef r;
  r.index = read_be32(payload);
  r.begin = read_be32(payload + 4);
  r.length = read_be32(payload + 8);
  return r;
}

std::optional<ExtendedInfo> parse_extended(std::span<const uint8_t> payload) {
  // Only extension id 0, the extension handshake, is read, and the rest must be exactly one
  // bencoded value.
  if (payload.empty() || payload[0] != 0) return std::nullopt;
  std::string_view body(reinterpret_cast<const char*>(payload.data()) + 1, payload.size() - 1);
  std::optional<BencValue> value = BencValue::parse_whole(body);
  if (!value) return std::nullopt;
  ExtendedInfo info;
  if (!value->is_dict()) return info;
  info.is_dict = true;
  if (const BencValue* p = value->find("p"); p && p->is_int()) {
    int64_t port = *p->as_int();
    if (port >= 1 && port <= 65535) info.port = static_cast<uint16_t>(port);
  }
  if (const std::string* v = value->get_string("v")) info.client = ansi_to_wide(*v);
  (void)value->find("m");  // our "m" is empty: no extension messages are understood
  return info;
}

std::vector<uint8_t> bitfield_to_wire(std::span<const uint8_t> ours, uint32_t piece_count) {
  std::vector<uint8_t> out(bitfield_bytes(piece_count));
  size_t n = std::min(out.size(), ours.size());
  reverse_bits(out.data(), ours.data(), n);
  // Keeps only the top bits of the last wire byte: with 10 pieces, 0xFF00 >> 2 truncates to 0xC0,
  // pieces 8 and 9.
  if (piece_count % 8 != 0 && !out.empty()) out.back() &= uint8_t(0xFF00u >> (piece_count % 8));
  return out;
}

void bitfield_from_wire(std::span<const uint8_t> wire_bytes, uint32_t piece_count, std::span<uint8_t> ours) {
  // Cleared first, so bytes the wire data does not reach read as missing pieces.
  std::fill(ours.begin(), ours.end(), uint8_t{0});
  size_t n = std::min<size_t>({wire_bytes.size(), ours.size(), bitfield_bytes(piece_count)});
  reverse_bits(ours.data(), wire_bytes.data(), n);
  // Spare bits past the last piece would count as pieces nobody has.
  if (piece_count % 8 != 0 && n == bitfield_bytes(piece_count))
    ours[n - 1] &= uint8_t((1u << (piece_count % 8)) - 1);
}

uint32_t count_bits(std::span<const uint8_t> bits) {
  uint32_t n = 0;
  for (uint8_t b : bits) n += static_cast<uint32_t>(std::popcount(b));
  return n;
}

LazyBitfield make_lazy_bitfield(std::span<const uint8_t> have, uint32_t piece_count,
                                const LazyBitfieldOptions& options, const std::function<uint32_t()>& random) {
  LazyBitfield result;
  if (!options.enabled || piece_count == 0) {
    result.wire = bitfield_to_wire(have, piece_count);
    return result;
  }
  std::vector<uint8_t> bits(have.begin(), have.end());
  bits.resize(std::max<size_t>(bits.size(), bitfield_bytes(piece_count)));
  const uint32_t n = std::min<uint32_t>(options.factor, 24);
  std::vector<uint32_t> cleared;
  // Up to 2n tries clear at most n had pieces; mode 0 picks at random, other modes alternate front
  // and back, k = 0, 1, 2, 3 giving pieces 0, count-1, 1, count-2. A pick already cleared or not
  // had just spends a try.
  for (uint32_t k = 0; k < 2 * n && cleared.size() < n; ++k) {
    uint32_t piece;
    if (options.mode == 0) {
      piece = random() % piece_count;
    } else if (k % 2 == 0) {
      piece = k / 2;
    } else {
      uint32_t back = (k - 1) / 2;
      if (back >= piece_count) continue;
      piece = piece_count - 1 - back;
    }
    if (piece >= piece_count) continue;
    if (test_bit(bits, piece)) {
      clear_bit(bits, piece);
      cleared.push_back(piece);
    }
  }
  result.wire = bitfield_to_wire(bits, piece_count);
  const size_t hidden = std::min<uint32_t>(options.nohave, piece_count / 2);
  if (cleared.size() > hidden) {
    // Cleared pieces are announced newest first, leaving out the last `hidden` cleared: cleared 0,
    // 99, 1, 98 with nohave 1 give haves 1, 99, 0.
    for (size_t i = cleared.size() - hidden; i-- > 0;) result.haves.push_back(cleared[i]);
  }
  return result;
}

}  // namespace vx::wire
