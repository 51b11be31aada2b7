#pragma once
// The peer wire protocol's byte formats as pure functions: the 68-byte
// handshake, length-prefixed messages and the rules for their lengths, the
// extension handshake (message 20) and the lazy bitfield. PeerConnection
// drives them; tests and the fuzz target use them directly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha1.h"

namespace vx {

namespace msg {
inline constexpr uint8_t choke = 0;
inline constexpr uint8_t unchoke = 1;
inline constexpr uint8_t interested = 2;
inline constexpr uint8_t not_interested = 3;
inline constexpr uint8_t have = 4;
inline constexpr uint8_t bitfield = 5;
inline constexpr uint8_t request = 6;
inline constexpr uint8_t piece = 7;
inline constexpr uint8_t cancel = 8;
inline constexpr uint8_t port = 9;  // DHT port: never accepted
inline constexpr uint8_t extended = 20;
}  // namespace msg

namespace wire {

inline constexpr size_t handshake_size = 68;
// Byte 19, "BitTorrent protocol", 8 reserved bytes, info hash: what an
// incoming peer sends before its peer id.
inline constexpr size_t handshake_head_size = 48;
inline constexpr size_t protocol_header_size = 20;
inline constexpr std::string_view protocol_name = "BitTorrent protocol";
// Reserved byte 5, bit 0x10: the extension protocol.
inline constexpr size_t extension_byte = 25;
inline constexpr uint8_t extension_bit = 0x10;

// Message lengths count the id byte.
inline constexpr uint32_t largest_block = 131072;
inline constexpr uint32_t piece_header_length = 9;                // id, index, begin
inline constexpr uint32_t largest_piece_length = piece_header_length + largest_block;
inline constexpr uint32_t largest_extended_length = 1 << 20;      // 1 MiB
inline constexpr uint32_t smallest_extended_length = 4;
// No accepted message is longer: a length above it is refused at once.
inline constexpr uint32_t largest_message_length = largest_extended_length;

inline constexpr std::string_view client_version = "Vellox 1.1.2.0";

// Seconds small messages are held so they leave together (ids 0 to 9).
// Unchoke, interested and requests are never held: they leave with whatever
// else the same network pass produced, at its end. Holding them for the next
// tick would cap a connection at its queue of requests per second.
inline constexpr std::array<uint8_t, 10> send_hold_seconds = {0, 0, 0, 2, 30, 1, 0, 0, 1, 5};
inline constexpr uint8_t keepalive_hold = 5;
// The extension handshake leaves at the end of its pass, together with the
// bitfield that follows it.
inline constexpr uint8_t extended_hold = 0;
uint8_t send_hold_for(uint8_t id);

using Handshake = std::array<uint8_t, handshake_size>;

// Our handshake: header, reserved bytes with the extension bit, info hash,
// peer id.
Handshake build_handshake(const Sha1Digest& info_hash, const Sha1Digest& peer_id);
// Whether the first 20 bytes are byte 19 and "BitTorrent protocol".
bool is_protocol_header(const uint8_t* bytes);

struct HandshakeHead {
  bool extensions = false;
  Sha1Digest info_hash;
};
// Reads the first 48 bytes of a handshake; nothing when the header is wrong.
std::optional<HandshakeHead> parse_handshake_head(const uint8_t* bytes);

// ceil(pieces / 8): the bitfield message's payload.
inline uint32_t bitfield_bytes(uint32_t piece_count) { return (piece_count + 7) / 8; }

// The length rules of every message id, id byte included. The id is known
// as soon as the first body byte arrives, so an oversized body is refused
// before it is buffered.
bool message_length_ok(uint8_t id, uint32_t length, uint32_t piece_count);

// --- Building ----------------------------------------------------------------

// Length (payload + 1) and id.
std::array<uint8_t, 5> message_header(uint8_t id, uint32_t payload_length);
// A whole message with its header.
std::vector<uint8_t> build_message(uint8_t id, std::span<const uint8_t> payload = {});
std::array<uint8_t, 4> u32_payload(uint32_t value);
std::array<uint8_t, 12> block_payload(uint32_t index, uint32_t begin, uint32_t length);

// Requests we tell peers they may keep queued with us ("reqq"). Clients that
// hear none assume a small default or none at all (Transmission then queues
// thousands).
inline constexpr uint32_t advertised_request_queue = 500;

// "d1:mde1:pi%de4:reqqi500e1:v%d:%se" with the listening port and the
// version text.
std::string extension_handshake(uint16_t listen_port, std::string_view version = client_version);

// --- Parsing -----------------------------------------------------------------

// Index, begin and length of a request or cancel (12 bytes), or index and
// begin of a piece (8 bytes; length is the block's).
struct BlockRef {
  uint32_t index = 0;
  uint32_t begin = 0;
  uint32_t length = 0;
};
BlockRef parse_block_ref(const uint8_t* payload);

// What an extended message says. A valid message whose value is not a
// dictionary carries nothing.
struct ExtendedInfo {
  bool is_dict = false;
  std::optional<uint16_t> port;           // "p", 1 to 65535 only
  std::optional<std::u16string> client;   // "v", read in the ANSI code page
};
// The payload after the id: extension id 0, then exactly one bencoded value.
// Nothing (a protocol error) otherwise.
std::optional<ExtendedInfo> parse_extended(std::span<const uint8_t> payload);

// --- Bitfields -----------------------------------------------------------------

// Our bitfields (least significant bit first) to wire order and back, for
// piece_count pieces. from_wire clears the spare bits past the last piece.
std::vector<uint8_t> bitfield_to_wire(std::span<const uint8_t> ours, uint32_t piece_count);
void bitfield_from_wire(std::span<const uint8_t> wire_bytes, uint32_t piece_count, std::span<uint8_t> ours);
uint32_t count_bits(std::span<const uint8_t> bits);

inline bool test_bit(std::span<const uint8_t> bits, uint32_t i) { return (bits[i / 8] >> (i % 8)) & 1; }
inline void set_bit(std::span<uint8_t> bits, uint32_t i) { bits[i / 8] |= uint8_t(1u << (i % 8)); }
inline void clear_bit(std::span<uint8_t> bits, uint32_t i) { bits[i / 8] &= uint8_t(~(1u << (i % 8))); }

struct LazyBitfieldOptions {
  bool enabled = false;  // peer.lazy_bitfield
  uint8_t mode = 1;      // peer.lazy_bitfield_mode: 0 random, else front and back
  uint8_t factor = 16;   // peer.lazy_bitfield_factor (at most 24 are used)
  uint8_t nohave = 0;    // peer.lazy_bitfield_nohave
};

struct LazyBitfield {
  std::vector<uint8_t> wire;        // the bitfield message's payload
  std::vector<uint32_t> haves;      // pieces announced right after it, in order
};

// The bitfield we send for our have-bitfield: without the option as is;
// with it some had pieces are left out and announced by have messages
// afterwards, except the last `nohave` of them. `random` gives the random
// numbers of mode 0.
LazyBitfield make_lazy_bitfield(std::span<const uint8_t> have, uint32_t piece_count,
                                const LazyBitfieldOptions& options, const std::function<uint32_t()>& random);

}  // namespace wire
}  // namespace vx
