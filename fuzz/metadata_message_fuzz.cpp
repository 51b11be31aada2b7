// ut_metadata messages and extension handshakes from a peer. The first byte
// picks which: a handshake is read for its names; a metadata message is
// read and, when it is data, offered to an assembler that asked for it.
// Whatever arrives, nothing is accepted past its bounds and a dictionary is
// only ever complete with the hash it was asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/sha1.h"
#include "engine/metadata_exchange.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> body(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    if (auto names = vx::parse_extension_names(body)) require(names->metadata_size <= vx::kMaxMetadataSize);
    return 0;
  }
  std::optional<vx::MetadataMessage> m = vx::parse_metadata_message(body);
  if (!m || m->type != vx::MetadataMessageType::data) return 0;
  require(m->total_size > 0 && m->total_size <= vx::kMaxMetadataSize);
  require(m->data.size() <= vx::kMetadataPieceSize);
  // An assembler for a dictionary of the claimed size: its hash is that of
  // the data itself when it is the whole, so a lone piece can complete.
  const vx::Sha1Digest hash = vx::sha1_hash(m->data);
  vx::MetadataAssembler a(hash);
  if (!a.accept_size(m->total_size)) return 0;
  std::optional<uint32_t> asked;
  while (auto piece = a.next_request(1, 1u << 30)) {
    if (*piece == m->piece) asked = piece;
  }
  require(asked.has_value() == (m->piece < vx::metadata_piece_count(m->total_size)));
  vx::MetadataAssembler::Result r = a.add_piece(1, m->piece, m->total_size, m->data);
  if (r == vx::MetadataAssembler::Result::done) require(a.complete() && vx::sha1_hash(a.info()) == hash);
  return 0;
}
