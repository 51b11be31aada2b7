// Arbitrary bytes as the opening of an incoming connection, answered by the
// encrypted handshake's answering side. Its private key and pads come from
// fixed "random" bytes, so the seeds (made against that key) reach past the
// synchronisation hash and the fuzzer works on the encrypted fields behind
// it. The first input byte chooses how the rest is split into arrivals.
// Whatever arrives, the handshake waits, finishes or fails within its
// bounds, never taking bytes past its end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/encrypted_handshake.h"

namespace {

using namespace vx;

const Sha1Digest kInfoHash = Sha1Digest::from_raw("fuzzed-info-hash-001");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  std::span<const uint8_t> stream(data + 1, size - 1);

  IncomingEncryptedHandshake::Setup setup;
  setup.random = [](std::span<uint8_t> out) {
    for (uint8_t& b : out) b = 0x5A;
  };
  setup.find_torrent = [](const Sha1Digest& key) -> std::optional<Sha1Digest> {
    if (key == encryption_torrent_key(kInfoHash)) return kInfoHash;
    return std::nullopt;
  };
  IncomingEncryptedHandshake h(std::move(setup));
  std::vector<uint8_t> out;
  size_t taken = 0;
  size_t at = 0;
  while (at < stream.size() && h.status() == IncomingEncryptedHandshake::Status::waiting) {
    const size_t n = std::min(piece, stream.size() - at);
    const size_t took = h.feed(stream.subspan(at, n), out);
    if (took > n) std::abort();
    if (took < n && h.status() == IncomingEncryptedHandshake::Status::waiting) std::abort();
    taken += took;
    at += n;
  }
  // Our key and pad, then at most the 14 bytes of the answer.
  if (out.size() > dh_key_bytes + kMaxEncryptionPad + 14) std::abort();
  switch (h.status()) {
    case IncomingEncryptedHandshake::Status::waiting:
      if (taken != stream.size()) std::abort();
      break;
    case IncomingEncryptedHandshake::Status::failed:
      if (h.failure() == EncryptionFailure::none) std::abort();
      if (h.feed(stream, out) != 0) std::abort();
      if (h.receive_cipher() || h.send_cipher()) std::abort();
      break;
    case IncomingEncryptedHandshake::Status::done: {
      if (h.info_hash() != kInfoHash) std::abort();
      const bool rc4 = h.selected() == crypto::rc4;
      if (!rc4 && h.selected() != crypto::plaintext) std::abort();
      if (rc4 != h.receive_cipher().has_value() || rc4 != h.send_cipher().has_value()) std::abort();
      if (h.initial_payload().size() > 0xFFFF) std::abort();
      break;
    }
  }
  return 0;
}
