/*
 * Stores one bit per piece with the least significant bit first, plus spare zero bytes. It
 * converts to and from the wire's most-significant-bit-first order one byte at a time. Every
 * mutator leaves bits at or past size() as zero: set and clear ignore them, and set_all and both
 * factories call clear_spare_bits. intersects depends on this.
 */
#include "engine/bitfield.h"

#include <algorithm>
#include <bit>

namespace vx {

// Swaps nibbles, then bit pairs, then single bits. 0x01 becomes 0x10, then 0x40, then 0x80.
uint8_t reverse_bits(uint8_t byte) {
  byte = uint8_t((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
  byte = uint8_t((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
  byte = uint8_t((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
  return byte;
}

void Bitfield::reset(uint32_t bits) {
  bits_ = bits;
  // For example, 10 bits take 5 bytes here, of which byte_count() reports 2.
  bytes_.assign((size_t(bits) + 31) / 8, 0);
}

bool Bitfield::set(uint32_t i) {
  if (i >= bits_) return false;
  uint8_t& b = bytes_[i >> 3];
  const uint8_t mask = uint8_t(1u << (i & 7));
  if (b & mask) return false;
  b |= mask;
  return true;
}

bool Bitfield::clear(uint32_t i) {
  if (i >= bits_) return false;
  uint8_t& b = bytes_[i >> 3];
  const uint8_t mask = uint8_t(1u << (i & 7));
  if (!(b & mask)) return false;
  b = uint8_t(b & ~mask);
  return true;
}

void Bitfield::clear_all() { std::fill(bytes_.begin(), bytes_.end(), uint8_t{0}); }

void Bitfield::set_all() {
  std::fill(bytes_.begin(), bytes_.end(), uint8_t{0xFF});
  clear_spare_bits();
}

// For 10 bits, byte 1 keeps only its low two bits (mask 0x03) and bytes 2 onward become zero. For
// a whole number of bytes, zeroing starts at byte size() / 8. The min covers an empty field.
void Bitfield::clear_spare_bits() {
  const size_t full = bits_ / 8;
  if (full < bytes_.size() && (bits_ & 7)) {
    bytes_[full] = uint8_t(bytes_[full] & ((1u << (bits_ & 7)) - 1));
    std::fill(bytes_.begin() + full + 1, bytes_.end(), uint8_t{0});
  } else {
    std::fill(bytes_.begin() + std::min(full, bytes_.size()), bytes_.end(), uint8_t{0});
  }
}

uint32_t Bitfield::count() const {
  uint32_t n = 0;
  const size_t full = bits_ / 8;
  for (size_t b = 0; b < full; ++b) n += uint32_t(std::popcount(bytes_[b]));
  // The last partial byte is masked, so stray spare bits would not be counted. none() masks the
  // same way.
  if (bits_ & 7) n += uint32_t(std::popcount(uint8_t(bytes_[full] & ((1u << (bits_ & 7)) - 1))));
  return n;
}

bool Bitfield::none() const {
  const size_t full = bits_ / 8;
  for (size_t b = 0; b < full; ++b)
    if (bytes_[b]) return false;
  return !(bits_ & 7) || !(bytes_[full] & ((1u << (bits_ & 7)) - 1));
}

bool Bitfield::intersects(const Bitfield& other) const {
  const size_t n = std::min(byte_count(), other.byte_count());
  // Whole bytes are compared without a mask, which relies on spare bits being zero.
  for (size_t b = 0; b < n; ++b)
    if (bytes_[b] & other.bytes_[b]) return true;
  return false;
}

std::vector<uint8_t> Bitfield::to_wire() const {
  std::vector<uint8_t> out(byte_count());
  for (size_t b = 0; b < out.size(); ++b) out[b] = reverse_bits(bytes_[b]);
  return out;
}

Bitfield Bitfield::from_wire(std::span<const uint8_t> wire, uint32_t bits) {
  Bitfield f(bits);
  // Extra input bytes are ignored, and missing ones stay zero from the constructor.
  const size_t n = std::min(wire.size(), f.byte_count());
  for (size_t b = 0; b < n; ++b) f.bytes_[b] = reverse_bits(wire[b]);
  f.clear_spare_bits();
  return f;
}

Bitfield Bitfield::from_bytes(std::span<const uint8_t> raw, uint32_t bits) {
  Bitfield f(bits);
  const size_t n = std::min(raw.size(), f.byte_count());
  std::copy_n(raw.begin(), n, f.bytes_.begin());
  f.clear_spare_bits();
  return f;
}

}  // namespace vx
