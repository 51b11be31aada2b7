// Arbitrary bytes as a peer's answer to our encrypted dial, read by the
// encrypted handshake's dialling side. Its private key and pads come from
// fixed "random" bytes, so the seeds (answers made against that key) reach
// past the peer's key to the encrypted verification constant, selection and
// pad behind it. The first input byte chooses how the rest is split into
// arrivals. Whatever arrives, the handshake waits, finishes or fails within
// its bounds, never taking bytes past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/encrypted_handshake.h"
#include "net/peer_wire.h"

namespace {

using namespace vx;

const Sha1Digest kInfoHash = Sha1Digest::from_raw("fuzzed-info-hash-001");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  std::span<const uint8_t> stream(data + 1, size - 1);

  OutgoingEncryptedHandshake::Setup setup;
  setup.random = [](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = 0x5A;
  };
  setup.info_hash = kInfoHash;
  setup.provide = crypto::plaintext | crypto::rc4;
  const wire::Handshake plain = wire::build_handshake(kInfoHash, Sha1Digest::from_raw("-VX123B-dialling-001"));
  setup.initial_payload.assign(plain.begin(), plain.end());
  OutgoingEncryptedHandshake h(std::move(setup));
  if (h.start().size() > dh_key_bytes + kMaxEncryptionPad) std::abort();

  std::vector<uint8_t> out;
  size_t taken = 0;
  size_t at = 0;
  while (at < stream.size() && h.status() == OutgoingEncryptedHandshake::Status::waiting) {
    const size_t n = std::min(piece, stream.size() - at);
    const size_t took = h.feed(stream.subspan(at, n), out);
    if (took > n) std::abort();
    if (took < n && h.status() == OutgoingEncryptedHandshake::Status::waiting) std::abort();
    taken += took;
    at += n;
  }
  // Once, after the peer's key: the two hashes, the encrypted offer with
  // its pad, the initial payload.
  if (out.size() > 20 + 20 + 14 + kMaxEncryptionPad + 2 + wire::handshake_size) std::abort();
  // Nothing is read past the peer's key, its longest pad with the
  // verification constant, the selection and the longest pad after it.
  if (taken > dh_key_bytes + kMaxEncryptionPad + 8 + 6 + kMaxEncryptionPad) std::abort();
  switch (h.status()) {
    case OutgoingEncryptedHandshake::Status::waiting:
      if (taken != stream.size()) std::abort();
      break;
    case OutgoingEncryptedHandshake::Status::failed:
      if (h.failure() == EncryptionFailure::none) std::abort();
      if (h.feed(stream, out) != 0) std::abort();
      if (h.receive_cipher() || h.send_cipher()) std::abort();
      break;
    case OutgoingEncryptedHandshake::Status::done: {
      const bool rc4 = h.selected() == crypto::rc4;
      if (!rc4 && h.selected() != crypto::plaintext) std::abort();
      if (rc4 != h.receive_cipher().has_value() || rc4 != h.send_cipher().has_value()) std::abort();
      if (h.feed(stream, out) != 0) std::abort();
      break;
    }
  }
  return 0;
}
