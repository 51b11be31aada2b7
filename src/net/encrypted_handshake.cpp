/*
 * Runs both sides of the encrypted peer handshake as state machines driven by received bytes. Each
 * feed takes only as many bytes as the current step needs and appends any answer to out. It
 * returns the count taken, so bytes after the handshake stay with the caller. Side A opens with
 * start(); once B's key arrives it sends the req1 hash, the masked torrent key and an encrypted
 * block with offer, pad and initial payload. It then scans for B's encrypted verification constant
 * and reads B's choice. Side B answers A's key with its own, scans for the req1 hash, finds the
 * torrent, checks A's offer and replies with its choice. Ciphers keyed from the secret and the
 * info hash encrypt the rest and are dropped when plaintext is chosen.
 */
#include "net/encrypted_handshake.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/check.h"
#include "base/endian.h"

namespace vx {

namespace {

// The verification constant: 8 zero bytes, checked at side B and searched for at side A.
constexpr size_t kVcBytes = 8;
// Both sides must drop the same amount of keystream, or every later byte decrypts wrong.
constexpr size_t kDiscardedKeyStream = 1024;
// VC, crypto_provide, len(PadC): what side A encrypts before its pad.
constexpr size_t kProvideBytes = kVcBytes + 4 + 2;
// VC, crypto_select, len(PadD).
constexpr size_t kSelectBytes = kVcBytes + 4 + 2;

// SHA-1 over label, then a, then b when given.
Sha1Digest hash_of(std::string_view label, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  Sha1Context c;
  c.init();
  c.update(label);
  c.update(a.data(), a.size());
  if (!b.empty()) c.update(b.data(), b.size());
  Sha1Digest d;
  c.final(d);
  return d;
}

Rc4 stream_cipher(std::string_view label, const DhKey& secret, const Sha1Digest& info_hash) {
  // Side A encrypts with "keyA" and side B decrypts with it; "keyB" serves the other direction.
  const Sha1Digest key = hash_of(label, secret, info_hash.bytes);
  Rc4 cipher(key.bytes);
  cipher.discard(kDiscardedKeyStream);
  return cipher;
}

uint16_t random_pad_length(const RandomBytes& random) {
  uint8_t b[2] = {};
  random(b);
  // 16 random bits reduced modulo kMaxEncryptionPad + 1, so the length never exceeds the limit the
  // peer checks.
  return static_cast<uint16_t>(read_be16(b) % (kMaxEncryptionPad + 1));
}

void append_pad(const RandomBytes& random, size_t n, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + n);
  if (n > 0) random(std::span<uint8_t>(out.data() + at, n));
}

std::array<uint8_t, dh_private_key_bytes> random_private_key(const RandomBytes& random) {
  std::array<uint8_t, dh_private_key_bytes> key{};
  random(key);
  return key;
}

}  // namespace

void secure_random_bytes(std::span<uint8_t> out) {
  // An empty span returns at once, without calling OpenSSL.
  if (out.empty()) return;
  const int ok = RAND_bytes(out.data(), static_cast<int>(out.size()));
  VX_ASSERT(ok == 1);
  (void)ok;
}

// Side A sends this XORed with the req3 hash; side B XORs again to recover it.
Sha1Digest encryption_torrent_key(const Sha1Digest& info_hash) { return hash_of("req2", info_hash.bytes); }

std::u16string_view encryption_failure_text(EncryptionFailure f) {
  switch (f) {
    case EncryptionFailure::none:
      return u"none";
    case EncryptionFailure::bad_key:
      return u"bad key";
    case EncryptionFailure::no_sync:
      return u"no sync";
    case EncryptionFailure::unknown_torrent:
      return u"unknown torrent";
    case EncryptionFailure::bad_vc:
      return u"bad verification";
    case EncryptionFailure::bad_pad:
      return u"bad pad length";
    case EncryptionFailure::no_common_method:
      return u"no common method";
  }
  // Reached only for a value outside the listed enumerators.
  return u"?";
}

// ---------------------------------------------------------------- side B

IncomingEncryptedHandshake::IncomingEncryptedHandshake(Setup setup) : setup_(std::move(setup)) {
  // The first step collects a 96-byte key.
  buffer_.reserve(dh_key_bytes);
}

// Setting failed ends the feed loop. Dropping the ciphers leaves nothing to decrypt with.
void IncomingEncryptedHandshake::fail(EncryptionFailure f) {
  status_ = Status::failed;
  failure_ = f;
  buffer_.clear();
  decrypt_.reset();
  encrypt_.reset();
}

size_t IncomingEncryptedHandshake::feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t taken = 0;
  while (status_ == Status::waiting && taken < in.size()) {
    if (step_ == Step::sync) {
      // One byte at a time, so that nothing after the hash is taken here.
      buffer_.push_back(in[taken++]);
      // seen_ also counts bytes of the other steps, so kMaxBytesBeforeSync bounds everything fed
      // so far.
      ++seen_;
      const size_t n = Sha1Digest::size_bytes;
      // Compares the newest 20 bytes with the req1 hash of the secret.
      if (buffer_.size() >= n && sync_hash_.matches(buffer_.data() + buffer_.size() - n)) {
        buffer_.clear();
        step_ = Step::torrent;
        need_ = n;
      } else if (seen_ >= kMaxBytesBeforeSync) {
        fail(EncryptionFailure::no_sync);
      } else if (buffer_.size() >= 4 * n) {
        // At 80 buffered bytes only the last 19 are kept: a match can still end on the next byte,
        // and memory stays bounded.
        buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<ptrdiff_t>(n - 1));
      }
      continue;
    }
    // Other steps copy only up to need_ and run when exactly need_ bytes are in.
    const size_t n = std::min(need_ - buffer_.size(), in.size() - taken);
    buffer_.insert(buffer_.end(), in.begin() + static_cast<ptrdiff_t>(taken),
                   in.begin() + static_cast<ptrdiff_t>(taken + n));
    taken += n;
    seen_ += n;
    if (buffer_.size() == need_) run_step(out);
  }
  return taken;
}

void IncomingEncryptedHandshake::run_step(std::vector<uint8_t>& out) {
  switch (step_) {
    case Step::key: {
      // B makes its private key only once A's key has arrived. Only the secret is kept, not the
      // DiffieHellman object.
      DiffieHellman dh(random_private_key(setup_.random));
      auto secret = dh.shared_secret(std::span<const uint8_t, dh_key_bytes>(buffer_.data(), dh_key_bytes));
      if (!secret) return fail(EncryptionFailure::bad_key);
      secret_ = *secret;
      // sync_hash_ is what A sends in the clear after its pad; req3_ unmasks the torrent key that
      // follows it.
      sync_hash_ = hash_of("req1", secret_);
      req3_ = hash_of("req3", secret_);
      // B's key and pad go out at once, before B starts scanning.
      out.insert(out.end(), dh.public_key().begin(), dh.public_key().end());
      append_pad(setup_.random, random_pad_length(setup_.random), out);
      step_ = Step::sync;
      break;
    }
    case Step::torrent: {
      Sha1Digest key;
      // (req2 ^ req3) ^ req3 gives back req2, which find_torrent maps to an info hash.
      for (size_t i = 0; i < key.size(); ++i) key.bytes[i] = buffer_[i] ^ req3_.bytes[i];
      // Without a find_torrent callback, every torrent counts as unknown.
      std::optional<Sha1Digest> found = setup_.find_torrent ? setup_.find_torrent(key) : std::nullopt;
      if (!found) return fail(EncryptionFailure::unknown_torrent);
      info_hash_ = *found;
      // keyA decrypts here because side A encrypts with keyA.
      decrypt_.emplace(stream_cipher("keyA", secret_, info_hash_));
      encrypt_.emplace(stream_cipher("keyB", secret_, info_hash_));
      step_ = Step::provide;
      need_ = kProvideBytes;
      break;
    }
    case Step::provide: {
      // The decrypt cipher has to see every encrypted byte in arrival order; provide, pad and
      // payload follow on.
      decrypt_->apply(buffer_.data(), buffer_.size());
      if (std::any_of(buffer_.begin(), buffer_.begin() + kVcBytes, [](uint8_t b) { return b != 0; }))
        return fail(EncryptionFailure::bad_vc);
      const uint32_t provide = read_be32(buffer_.data() + kVcBytes);
      const uint16_t pad = read_be16(buffer_.data() + kVcBytes + 4);
      if (pad > kMaxEncryptionPad) return fail(EncryptionFailure::bad_pad);
      // Plaintext wins whenever it is offered, even alongside rc4. RC4 is picked only if setup
      // allows it.
      if (provide & crypto::plaintext)
        selected_ = crypto::plaintext;
      else if ((provide & crypto::rc4) && setup_.allow_rc4)
        selected_ = crypto::rc4;
      else
        return fail(EncryptionFailure::no_common_method);
      step_ = Step::pad;
      need_ = size_t{pad} + 2;  // PadC, len(IA)
      break;
    }
    case Step::pad:
      // Decrypting the pad keeps the keystream aligned; the last two bytes are len(IA).
      decrypt_->apply(buffer_.data(), buffer_.size());
      step_ = Step::payload;
      need_ = read_be16(buffer_.data() + buffer_.size() - 2);
      // An empty IA goes straight to the reply. Otherwise the buffer is emptied and the loop
      // collects need_ payload bytes for the payload step.
      if (need_ == 0) break;
      buffer_.clear();
      return;
    case Step::payload:
      decrypt_->apply(buffer_.data(), buffer_.size());
      // Copied before the buffer is cleared below.
      initial_payload_ = buffer_;
      break;
    case Step::sync:
      return;
  }
  buffer_.clear();
  // Steps before the payload only wait for more bytes.
  if (step_ != Step::payload) return;
  // The whole handshake is in: the answer, then the stream.
  uint8_t reply[kSelectBytes] = {};
  // The 8 VC bytes stay zero. Encrypted with keyB, they match the encrypted_vc_ side A
  // precomputed.
  write_be32(reply + kVcBytes, selected_);
  write_be16(reply + kVcBytes + 4, 0);  // no PadD
  encrypt_->apply(reply, sizeof reply);
  out.insert(out.end(), reply, reply + sizeof reply);
  // The reply itself goes out encrypted; after a plaintext choice, the stream continues without
  // ciphers.
  if (selected_ == crypto::plaintext) {
    decrypt_.reset();
    encrypt_.reset();
  }
  status_ = Status::done;
}

// ---------------------------------------------------------------- side A

OutgoingEncryptedHandshake::OutgoingEncryptedHandshake(Setup setup)
    : setup_(std::move(setup)), dh_(random_private_key(setup_.random)) {}

std::vector<uint8_t> OutgoingEncryptedHandshake::start() {
  // A's key and pad; pad_a fixes the pad length instead of drawing it at random.
  std::vector<uint8_t> out(dh_.public_key().begin(), dh_.public_key().end());
  append_pad(setup_.random, setup_.pad_a ? *setup_.pad_a : random_pad_length(setup_.random), out);
  return out;
}

size_t OutgoingEncryptedHandshake::feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  size_t taken = 0;
  while (status_ == Status::waiting && taken < in.size()) {
    if (step_ == Step::sync) {
      buffer_.push_back(in[taken++]);
      // After its key, B sends at most kMaxEncryptionPad pad bytes and then the VC, which bounds
      // this search.
      ++sync_seen_;
      if (buffer_.size() >= kVcBytes &&
          std::equal(encrypted_vc_.begin(), encrypted_vc_.end(), buffer_.end() - kVcBytes)) {
        buffer_.clear();
        step_ = Step::select;
        need_ = 4 + 2;  // crypto_select, len(PadD)
      } else if (sync_seen_ >= kMaxEncryptionPad + kVcBytes) {
        fail(EncryptionFailure::no_sync);
      } else if (buffer_.size() >= 8 * kVcBytes) {
        // At 64 buffered bytes only the last 7 are kept, enough for a VC that ends on the next
        // byte.
        buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<ptrdiff_t>(kVcBytes - 1));
      }
      continue;
    }
    const size_t n = std::min(need_ - buffer_.size(), in.size() - taken);
    buffer_.insert(buffer_.end(), in.begin() + static_cast<ptrdiff_t>(taken),
                   in.begin() + static_cast<ptrdiff_t>(taken + n));
    taken += n;
    if (buffer_.size() == need_) run_step(out);
  }
  return taken;
}

void OutgoingEncryptedHandshake::run_step(std::vector<uint8_t>& out) {
  switch (step_) {
    case Step::key: {
      // The buffer holds B's 96-byte key.
      auto secret = dh_.shared_secret(std::span<const uint8_t, dh_key_bytes>(buffer_.data(), dh_key_bytes));
      if (!secret) return fail(EncryptionFailure::bad_key);
      const Sha1Digest req1 = hash_of("req1", *secret);
      const Sha1Digest req3 = hash_of("req3", *secret);
      const Sha1Digest req2 = encryption_torrent_key(setup_.info_hash);
      out.insert(out.end(), req1.bytes.begin(), req1.bytes.end());
      // req2 goes out masked with req3, so only a peer holding the secret can recover it.
      for (size_t i = 0; i < req2.size(); ++i) out.push_back(req2.bytes[i] ^ req3.bytes[i]);
      encrypt_.emplace(stream_cipher("keyA", *secret, setup_.info_hash));
      decrypt_.emplace(stream_cipher("keyB", *secret, setup_.info_hash));
      // B's verification constant as it will arrive.
      encrypted_vc_.fill(0);
      // Encrypting the zeros gives B's VC as it will arrive. It also moves the decrypt keystream
      // past the VC, so B's choice decrypts at the right offset.
      decrypt_->apply(encrypted_vc_.data(), encrypted_vc_.size());
      const size_t pad = setup_.pad_c ? *setup_.pad_c : random_pad_length(setup_.random);
      const size_t at = out.size();
      // resize zero-fills the 8 VC bytes before provide and pad length are written.
      out.resize(at + kProvideBytes);
      write_be32(out.data() + at + kVcBytes, setup_.provide);
      write_be16(out.data() + at + kVcBytes + 4, static_cast<uint16_t>(pad));
      append_pad(setup_.random, pad, out);
      const size_t ia_length = out.size();
      out.resize(ia_length + 2);
      write_be16(out.data() + ia_length, static_cast<uint16_t>(setup_.initial_payload.size()));
      out.insert(out.end(), setup_.initial_payload.begin(), setup_.initial_payload.end());
      // Encrypts everything from VC through the initial payload; the req1 hash and masked torrent
      // key stay in the clear.
      encrypt_->apply(out.data() + at, out.size() - at);
      step_ = Step::sync;
      break;
    }
    case Step::select: {
      decrypt_->apply(buffer_.data(), buffer_.size());
      selected_ = read_be32(buffer_.data());
      const uint16_t pad = read_be16(buffer_.data() + 4);
      buffer_.clear();
      // B must choose exactly one method, and one A offered. Example: offer rc4 only, answer
      // plaintext gives no_common_method.
      const bool one_offered = selected_ == crypto::plaintext || selected_ == crypto::rc4;
      if (!one_offered || !(selected_ & setup_.provide)) return fail(EncryptionFailure::no_common_method);
      if (pad > kMaxEncryptionPad) return fail(EncryptionFailure::bad_pad);
      step_ = Step::pad;
      need_ = pad;
      // With no PadD, finishing now avoids waiting for input that need not come.
      if (pad == 0) finish();
      return;
    }
    case Step::pad:
      // PadD is decrypted only to keep the keystream aligned; its content is ignored.
      decrypt_->apply(buffer_.data(), buffer_.size());
      finish();
      break;
    case Step::sync:
      break;
  }
  buffer_.clear();
}

void OutgoingEncryptedHandshake::fail(EncryptionFailure f) {
  status_ = Status::failed;
  failure_ = f;
  buffer_.clear();
  decrypt_.reset();
  encrypt_.reset();
}

void OutgoingEncryptedHandshake::finish() {
  // After a plaintext choice the ciphers are dropped, and later bytes pass as they are.
  if (selected_ == crypto::plaintext) {
    decrypt_.reset();
    encrypt_.reset();
  }
  status_ = Status::done;
}

}  // namespace vx
