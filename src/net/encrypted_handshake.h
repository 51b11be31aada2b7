#pragma once
// The encrypted peer handshake ("message stream encryption"): a
// Diffie-Hellman exchange, then RC4 keyed by the shared secret and the
// torrent's info hash. Pure byte machines, no sockets: each is fed the bytes
// received so far and appends what is to be sent.
//
//   A -> B  Ya, PadA
//   B -> A  Yb, PadB
//   A -> B  HASH('req1', S), HASH('req2', SKEY) ^ HASH('req3', S),
//           RC4a(VC, crypto_provide, len(PadC), PadC, len(IA)), RC4a(IA)
//   B -> A  RC4b(VC, crypto_select, len(PadD), PadD), then the stream
//
// IncomingEncryptedHandshake is side B, the answer to a peer that dialled
// us; after it the stream is either plain (crypto 0x01) or goes on in RC4
// with the ciphers it hands over. OutgoingEncryptedHandshake is side A, the
// dial to a peer that refused the plain handshake.
//
// Every wait is bounded: pads of at most 512 bytes, the synchronisation
// hash within 512 bytes after the key. Anything else fails; nothing is read
// past the handshake's last byte. A value used by one connection on its
// network thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/sha1.h"
#include "net/diffie_hellman.h"
#include "net/rc4.h"

namespace vx {

namespace crypto {
inline constexpr uint32_t plaintext = 0x01;
inline constexpr uint32_t rc4 = 0x02;
}  // namespace crypto

inline constexpr size_t kMaxEncryptionPad = 512;
// Bytes from the start of the stream within which side A's synchronisation
// hash must have ended: its key, the longest pad, the hash.
inline constexpr size_t kMaxBytesBeforeSync = dh_key_bytes + kMaxEncryptionPad + 20;

// Fills the span with random bytes (private keys and pads).
using RandomBytes = std::function<void(std::span<uint8_t>)>;
// Cryptographically strong random bytes (OpenSSL's generator).
void secure_random_bytes(std::span<uint8_t> out);

// HASH('req2', info_hash): how side A names its torrent.
Sha1Digest encryption_torrent_key(const Sha1Digest& info_hash);

enum class EncryptionFailure : uint8_t {
  none,
  bad_key,          // the peer's public key is out of range
  no_sync,          // no synchronisation hash within its bound
  unknown_torrent,  // the torrent key names no torrent we serve
  bad_vc,           // the verification constant did not decrypt to zeros
  bad_pad,          // a pad longer than 512 bytes
  no_common_method, // nothing offered that we take (side A: a select we did not offer)
};
// "bad key", "no sync", ... for the peer log.
std::u16string_view encryption_failure_text(EncryptionFailure f);

class IncomingEncryptedHandshake {
 public:
  enum class Status : uint8_t { waiting, done, failed };

  struct Setup {
    RandomBytes random;
    // The info hash of a torrent we serve whose encryption_torrent_key is
    // `key`; nothing when there is none.
    std::function<std::optional<Sha1Digest>(const Sha1Digest& key)> find_torrent;
    // Whether RC4 is selected when the peer offers only that.
    bool allow_rc4 = true;
  };

  explicit IncomingEncryptedHandshake(Setup setup);

  // Takes bytes of the stream, continuing where the last call stopped, and
  // appends to `out` what goes to the peer. Returns how many bytes it took:
  // all of them while waiting, fewer when the handshake ended (done or
  // failed) inside them; the rest belongs to the stream after it.
  size_t feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);

  Status status() const { return status_; }
  EncryptionFailure failure() const { return failure_; }

  // Once done: the method chosen (crypto::plaintext or crypto::rc4), the
  // torrent, and the initial payload (IA) decrypted: the first bytes of the
  // stream after the handshake, usually the plain BitTorrent handshake.
  uint32_t selected() const { return selected_; }
  const Sha1Digest& info_hash() const { return info_hash_; }
  std::vector<uint8_t>& initial_payload() { return initial_payload_; }
  // With RC4 selected: the ciphers for the rest of the stream, received and
  // sent, each already past the handshake's bytes.
  std::optional<Rc4>& receive_cipher() { return decrypt_; }
  std::optional<Rc4>& send_cipher() { return encrypt_; }

 private:
  enum class Step : uint8_t { key, sync, torrent, provide, pad, payload };
  void fail(EncryptionFailure f);
  void run_step(std::vector<uint8_t>& out);

  Setup setup_;
  Status status_ = Status::waiting;
  EncryptionFailure failure_ = EncryptionFailure::none;
  Step step_ = Step::key;
  size_t need_ = dh_key_bytes;  // bytes the current step waits for
  size_t seen_ = 0;             // bytes taken from the stream so far
  std::vector<uint8_t> buffer_;
  DhKey secret_{};
  Sha1Digest sync_hash_;
  Sha1Digest req3_;
  std::optional<Rc4> decrypt_;
  std::optional<Rc4> encrypt_;
  uint32_t selected_ = 0;
  Sha1Digest info_hash_;
  std::vector<uint8_t> initial_payload_;
};

class OutgoingEncryptedHandshake {
 public:
  enum class Status : uint8_t { waiting, done, failed };

  struct Setup {
    RandomBytes random;
    Sha1Digest info_hash;
    uint32_t provide = crypto::plaintext | crypto::rc4;
    std::vector<uint8_t> initial_payload;
    // Pad lengths; nothing: random (up to 512).
    std::optional<uint16_t> pad_a;
    std::optional<uint16_t> pad_c;
  };

  explicit OutgoingEncryptedHandshake(Setup setup);

  // Ya and PadA: the first bytes to send.
  std::vector<uint8_t> start();
  // Like IncomingEncryptedHandshake::feed.
  size_t feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);

  Status status() const { return status_; }
  // Why it failed: bad_key, no_sync (no verification constant within its
  // bound), bad_pad or no_common_method.
  EncryptionFailure failure() const { return failure_; }
  uint32_t selected() const { return selected_; }
  std::optional<Rc4>& receive_cipher() { return decrypt_; }
  std::optional<Rc4>& send_cipher() { return encrypt_; }

 private:
  enum class Step : uint8_t { key, sync, select, pad };
  void run_step(std::vector<uint8_t>& out);
  void fail(EncryptionFailure f);
  void finish();

  Setup setup_;
  DiffieHellman dh_;
  Status status_ = Status::waiting;
  EncryptionFailure failure_ = EncryptionFailure::none;
  Step step_ = Step::key;
  size_t need_ = dh_key_bytes;
  size_t sync_seen_ = 0;
  std::vector<uint8_t> buffer_;
  std::array<uint8_t, 8> encrypted_vc_{};
  std::optional<Rc4> decrypt_;
  std::optional<Rc4> encrypt_;
  uint32_t selected_ = 0;
};

}  // namespace vx
