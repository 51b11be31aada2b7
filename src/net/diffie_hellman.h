#pragma once
// The Diffie-Hellman key exchange of the encrypted peer handshake: the
// 768-bit prime of the handshake's description (...A63A3621 0000000000090563),
// generator 2, private keys of
// 160 bits. Keys and secrets travel as 96 big-endian bytes. The arithmetic
// is OpenSSL's BIGNUM. A plain value with no shared state: any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vx {

inline constexpr size_t dh_key_bytes = 96;
inline constexpr size_t dh_private_key_bytes = 20;
using DhKey = std::array<uint8_t, dh_key_bytes>;

class DiffieHellman {
 public:
  // Derives the public key 2^x mod P from the private key x.
  explicit DiffieHellman(std::span<const uint8_t, dh_private_key_bytes> private_key);

  const DhKey& public_key() const { return public_key_; }
  // The shared secret remote^x mod P; nothing for a remote key outside
  // 2 .. P-2 (0, 1 and P-1 would give a secret anyone can guess).
  std::optional<DhKey> shared_secret(std::span<const uint8_t, dh_key_bytes> remote) const;

 private:
  std::array<uint8_t, dh_private_key_bytes> private_key_{};
  DhKey public_key_{};
};

}  // namespace vx
