#pragma once
// The metadata exchange of the extension protocol (ut_metadata): a torrent's
// info dictionary travels in 16 KiB pieces, each asked for by a request and
// answered by its data or a reject. Here are the message codec and the
// extension handshake's names as pure functions, and the assembler that
// gathers a dictionary from several peers and checks it against the info
// hash. Nothing here touches a socket or the engine; the connection drives
// it on the network thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha1.h"

namespace vx {

inline constexpr uint32_t kMetadataPieceSize = 16384;
// A dictionary larger than this is refused, whoever claims it.
inline constexpr uint64_t kMaxMetadataSize = 64ull << 20;

// Our own extended message ids, as named in our extension handshake. The
// peer sends these; we send the ids its handshake names.
inline constexpr uint8_t kOurUtPexId = 1;
inline constexpr uint8_t kOurUtMetadataId = 2;

enum class MetadataMessageType : uint8_t { request = 0, data = 1, reject = 2 };

struct MetadataMessage {
  MetadataMessageType type = MetadataMessageType::request;
  uint32_t piece = 0;
  uint64_t total_size = 0;       // data only
  std::string_view data;         // data only: the bytes after the dictionary
};

// One ut_metadata message (the payload after the extended id). Nothing for
// anything that is not a dictionary with a known msg_type and a piece in
// 0..(kMaxMetadataSize / piece size); a data message needs total_size in
// 1..kMaxMetadataSize and at most one piece of data. Other message types
// are nothing too (the caller ignores them).
std::optional<MetadataMessage> parse_metadata_message(std::span<const uint8_t> payload);

// The payload after the extended id.
std::string build_metadata_request(uint32_t piece);
std::string build_metadata_reject(uint32_t piece);
std::string build_metadata_data(uint32_t piece, uint64_t total_size, std::string_view data);

// Number of pieces of a dictionary of `size` bytes.
inline uint32_t metadata_piece_count(uint64_t size) {
  return uint32_t((size + kMetadataPieceSize - 1) / kMetadataPieceSize);
}
// Piece `piece` of `info`, or nothing when out of range.
std::optional<std::string_view> metadata_piece(std::string_view info, uint32_t piece);

// What a peer's extension handshake says about the extensions we use.
struct PeerExtensionNames {
  uint8_t ut_metadata = 0;  // 0: not supported (or disabled by the peer)
  uint8_t ut_pex = 0;
  uint64_t metadata_size = 0;  // 0: not told, or out of range
};
// Reads the handshake dictionary (payload after extended id 0); nothing
// when it is not bencoded. Ids above 255 and sizes above kMaxMetadataSize
// count as absent.
std::optional<PeerExtensionNames> parse_extension_names(std::span<const uint8_t> payload);

// Our extension handshake: the listening port, the version text, our ids
// for ut_metadata (always) and ut_pex (when `pex`), and metadata_size when
// we have the dictionary.
std::string build_extension_handshake(uint16_t listen_port, std::string_view version, uint64_t metadata_size,
                                      bool pex);

// Gathers one info dictionary. Each peer that advertised a size is asked
// for the pieces nobody else is fetching; the first size offered fixes the
// layout, and peers that disagree are not asked. When the last piece is in,
// the whole is hashed: a match is the result, a mismatch discards every
// piece and the size (the peers that sent them are returned so the caller can drop them).
class MetadataAssembler {
 public:
  explicit MetadataAssembler(const Sha1Digest& info_hash) : info_hash_(info_hash) {}

  // Whether a peer offering `size` can be used: in range and matching the
  // size chosen so far. The first acceptable offer fixes the size.
  bool accept_size(uint64_t size);
  uint64_t size() const { return size_; }
  bool complete() const { return complete_; }

  // The next piece to ask `peer` for (an opaque caller id), or nothing when
  // every piece is fetched or in flight. At most `per_peer` in flight per
  // peer.
  std::optional<uint32_t> next_request(uintptr_t peer, uint32_t per_peer);
  // A request that will not be answered (reject, disconnect): it may go
  // to another peer.
  void release(uintptr_t peer, uint32_t piece);
  void release_all(uintptr_t peer);

  enum class Result { more, wrong, bad_hash, done };
  // A data message from `peer`. `wrong`: not asked of this peer, a size
  // that differs, or a length that is not the piece's (the peer should be
  // dropped). `bad_hash`: every piece was in and the whole did not match
  // (every piece is discarded). `done`: the dictionary is verified, see
  // info().
  Result add_piece(uintptr_t peer, uint32_t piece, uint64_t total_size, std::string_view data);
  const std::string& info() const { return buffer_; }
  // The peers whose pieces made the last mismatch.
  const std::vector<uintptr_t>& last_senders() const { return last_senders_; }

 private:
  struct Slot {
    uintptr_t asked = 0;  // 0: not in flight
    uintptr_t sender = 0;
    bool have = false;
  };
  Sha1Digest info_hash_;
  uint64_t size_ = 0;
  bool complete_ = false;
  std::string buffer_;
  std::vector<Slot> slots_;
  std::vector<uintptr_t> last_senders_;
};

}  // namespace vx
