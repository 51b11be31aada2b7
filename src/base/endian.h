/*
 * Reads and writes 16-, 32- and 64-bit integers in big- or little-endian order one byte at a time,
 * so the address needs no alignment and the result does not depend on the host's byte order. The
 * 64-bit forms are built from two 32-bit halves. A 256-entry table, computed at compile time,
 * reverses the bit order within bytes.
 */
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// Fixed-order field access for wire and file formats, on unaligned bytes.
namespace vx {

inline uint16_t read_be16(const void* bytes) {
  auto* p = static_cast<const uint8_t*>(bytes);
  // Bytes 0x12 0x34 give 0x1234; p[0] is promoted to int before the shift, so no bits are lost
  // before the cast.
  return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t read_be32(const void* bytes) {
  auto* p = static_cast<const uint8_t*>(bytes);
  // Each byte is widened to uint32_t before shifting, because shifting a promoted int left by 24
  // could reach its sign bit.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t read_be64(const void* bytes) {
  auto* p = static_cast<const uint8_t*>(bytes);
  // The high half comes first: bytes 00 00 00 01 00 00 00 02 give 0x0000000100000002.
  return uint64_t(read_be32(p)) << 32 | read_be32(p + 4);
}
inline void write_be16(void* bytes, uint16_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  p[0] = uint8_t(value >> 8);
  p[1] = uint8_t(value);
}
inline void write_be32(void* bytes, uint32_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}
inline void write_be64(void* bytes, uint64_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  write_be32(p, uint32_t(value >> 32));
  write_be32(p + 4, uint32_t(value));
}

inline uint16_t read_le16(const void* bytes) {
  auto* p = static_cast<const uint8_t*>(bytes);
  return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t read_le32(const void* bytes) {
  auto* p = static_cast<const uint8_t*>(bytes);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t read_le64(const void* bytes) {
  auto* p = static_cast<const uint8_t*>(bytes);
  return uint64_t(read_le32(p)) | uint64_t(read_le32(p + 4)) << 32;
}
inline void write_le16(void* bytes, uint16_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
}
inline void write_le32(void* bytes, uint32_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  // Byte i gets bits 8i to 8i+7, lowest first.
  for (int i = 0; i < 4; i++) p[i] = uint8_t(value >> (8 * i));
}
inline void write_le64(void* bytes, uint64_t value) {
  auto* p = static_cast<uint8_t*>(bytes);
  for (int i = 0; i < 8; i++) p[i] = uint8_t(value >> (8 * i));
}

namespace detail {
constexpr std::array<uint8_t, 256> make_reversed_bits() {
  std::array<uint8_t, 256> table{};
  for (unsigned v = 0; v < 256; v++) {
    unsigned r = 0;
    for (unsigned bit = 0; bit < 8; bit++)
      if (v & (1u << bit)) r |= 0x80u >> bit;
    table[v] = uint8_t(r);
  }
  return table;
}
inline constexpr std::array<uint8_t, 256> reversed_bits = make_reversed_bits();
}  // namespace detail

// Each byte with its bit order reversed (bit 0 becomes bit 7): the peer wire
// protocol's bitfields are most significant bit first, ours least. dst may be
// src.
inline void reverse_bits(void* dst, const void* src, size_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  auto* in = static_cast<const uint8_t*>(src);
  // in[i] is read before out[i] is written, so in-place use gives the same result.
  for (size_t i = 0; i < n; i++) out[i] = detail::reversed_bits[in[i]];
}

}  // namespace vx
