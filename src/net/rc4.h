#pragma once
// RC4, the stream cipher of the encrypted peer handshake. Hand-written:
// OpenSSL 3 keeps RC4 in its legacy provider, which is often not loaded.
// A plain value; each stream direction owns its own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vx {

class Rc4 {
 public:
  // Key schedule for a key of 1 to 256 bytes.
  explicit Rc4(std::span<const uint8_t> key);

  // XORs the next n bytes of the key stream into data.
  void apply(uint8_t* data, size_t n);
  // Advances the key stream by n bytes.
  void discard(size_t n);

 private:
  uint8_t next();

  std::array<uint8_t, 256> s_{};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace vx
