#pragma once
// One bit per piece: bit i lives in byte i / 8 at position i % 8 counted from
// the least significant bit. The peer wire protocol sends the reverse order
// inside each byte; to_wire/from_wire convert at that boundary only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx {

// Reverses the bit order of one byte (wire order <-> ours).
uint8_t reverse_bits(uint8_t byte);

class Bitfield {
 public:
  Bitfield() = default;
  // `bits` zeroed bits in (bits + 31) / 8 bytes: the spare room lets whole
  // 32-bit words be scanned without reading past the end.
  explicit Bitfield(uint32_t bits) { reset(bits); }

  // Resizes to `bits` bits, all zero.
  void reset(uint32_t bits);

  uint32_t size() const { return bits_; }
  bool get(uint32_t i) const { return i < bits_ && (bytes_[i >> 3] >> (i & 7)) & 1; }
  bool operator[](uint32_t i) const { return get(i); }
  // Each returns whether the bit changed; indexes past the end do nothing.
  bool set(uint32_t i);
  bool clear(uint32_t i);
  bool assign(uint32_t i, bool value) { return value ? set(i) : clear(i); }

  void clear_all();
  // Every bit below size(); the spare bits stay zero.
  void set_all();
  // Zeroes every bit at or beyond size() (bits that arrived from outside).
  void clear_spare_bits();

  // Set bits below size().
  uint32_t count() const;
  bool none() const;
  bool all() const { return count() == bits_; }
  // Whether some bit is set in both (compared over the shorter of the two).
  bool intersects(const Bitfield& other) const;

  // The meaningful bytes: (size() + 7) / 8.
  size_t byte_count() const { return (size_t(bits_) + 7) / 8; }
  std::span<const uint8_t> bytes() const { return {bytes_.data(), byte_count()}; }
  std::span<uint8_t> bytes() { return {bytes_.data(), byte_count()}; }

  // Calls f(index) for every set bit in increasing order, skipping zero bytes.
  template <class F>
  void for_each_set(F&& f) const {
    const size_t n = byte_count();
    for (size_t b = 0; b < n; ++b) {
      uint8_t v = bytes_[b];
      while (v) {
        const uint32_t bit = uint32_t(__builtin_ctz(v));
        const uint32_t i = uint32_t(b * 8 + bit);
        if (i >= bits_) return;
        f(i);
        v = uint8_t(v & (v - 1));
      }
    }
  }

  // Wire form: byte_count() bytes, most significant bit first.
  std::vector<uint8_t> to_wire() const;
  // From the wire form; bytes beyond byte_count() are ignored, missing ones
  // read as zero, and spare bits beyond `bits` are cleared.
  static Bitfield from_wire(std::span<const uint8_t> wire, uint32_t bits);
  // From our own order (resume data): the same rules as from_wire.
  static Bitfield from_bytes(std::span<const uint8_t> raw, uint32_t bits);

  bool operator==(const Bitfield& other) const = default;

 private:
  uint32_t bits_ = 0;
  std::vector<uint8_t> bytes_;
};

}  // namespace vx
