/*
 * Computes powers modulo the fixed prime with OpenSSL BIGNUMs, held by unique_ptrs that clear and
 * free them. The constructor raises 2 to the private key to get the public key. shared_secret
 * checks the remote key's range and then raises it to the same private key. Each call builds its
 * own numbers and BN_CTX, so no state is shared between calls or objects.
 */
#include "net/diffie_hellman.h"

#include <openssl/bn.h>

#include <memory>

#include "base/check.h"

namespace vx {

namespace {

// The handshake's 768-bit prime (close to, but not, the first Oakley
// group's: its last ten bytes differ).
constexpr uint8_t kPrime[dh_key_bytes] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x3A, 0x36, 0x21, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x05, 0x63};

struct BnFree {
  // BN_clear_free zeroes the number before freeing, so private values do not linger in freed
  // memory.
  void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

// Reads big-endian bytes; leading zero bytes are allowed. An allocation failure gives a null Bn.
Bn from_bytes(const uint8_t* bytes, size_t n) { return Bn(BN_bin2bn(bytes, static_cast<int>(n), nullptr)); }

// base^exponent mod P into 96 bytes; false when OpenSSL fails (no memory).
bool power_mod_prime(const BIGNUM* base, const BIGNUM* exponent, DhKey& out) {
  Bn prime = from_bytes(kPrime, sizeof kPrime);
  Bn result(BN_new());
  Ctx ctx(BN_CTX_new());
  if (!prime || !result || !ctx) return false;
  if (BN_mod_exp(result.get(), base, exponent, prime.get(), ctx.get()) != 1) return false;
  // The result is below P, so it fits 96 bytes; BN_bn2binpad pads it with leading zeros to that
  // width.
  return BN_bn2binpad(result.get(), out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
}

}  // namespace

DiffieHellman::DiffieHellman(std::span<const uint8_t, dh_private_key_bytes> private_key) {
  std::copy(private_key.begin(), private_key.end(), private_key_.begin());
  Bn x = from_bytes(private_key_.data(), private_key_.size());
  Bn two(BN_new());
  // Each step runs only when the ones before it succeeded.
  const bool ok = x && two && BN_set_word(two.get(), 2) == 1 && power_mod_prime(two.get(), x.get(), public_key_);
  VX_ASSERT(ok);
  if (!ok) public_key_.fill(0);  // a key every peer refuses
}

std::optional<DhKey> DiffieHellman::shared_secret(std::span<const uint8_t, dh_key_bytes> remote) const {
  Bn y = from_bytes(remote.data(), remote.size());
  Bn x = from_bytes(private_key_.data(), private_key_.size());
  Bn prime = from_bytes(kPrime, sizeof kPrime);
  Bn highest(BN_new());
  if (!y || !x || !prime || !highest) return std::nullopt;
  // 2 <= y <= P - 2
  if (BN_copy(highest.get(), prime.get()) == nullptr || BN_sub_word(highest.get(), 2) != 1) return std::nullopt;
  // y <= 1 is refused. y > P - 2 is refused too, which covers P - 1 and any 96-byte value at or
  // above P.
  if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), highest.get()) > 0) return std::nullopt;
  DhKey secret{};
  if (!power_mod_prime(y.get(), x.get(), secret)) return std::nullopt;
  return secret;
}

}  // namespace vx
