/*
 * Encodes and decodes ut_metadata messages and the extension handshake, and assembles the info
 * dictionary from pieces. Each message is a bencoded header dictionary; a data message carries the
 * piece bytes after it. MetadataAssembler sizes its buffer from the first acceptable size offered
 * and hands free pieces to peer keys. It checks each piece's sender and length and hashes the
 * whole once every piece is in. A mismatch records the senders and clears all state.
 */
#include "engine/metadata_exchange.h"

#include <algorithm>

#include "base/bencode.h"
#include "net/peer_wire.h"

namespace vx {
namespace {

std::string encode_header(MetadataMessageType type, uint32_t piece, std::optional<uint64_t> total_size) {
  BencValue d = BencValue::make_dict();
  d.dict_set("msg_type", BencValue::make_int(int64_t(type)));
  d.dict_set("piece", BencValue::make_int(piece));
  if (total_size) d.dict_set("total_size", BencValue::make_int(int64_t(*total_size)));
  return BencWriter::encode(d);
}

std::optional<int64_t> int_of(const BencValue& dict, std::string_view key) {
  const BencValue* v = dict.find(key);
  if (!v || !v->is_int()) return std::nullopt;
  return *v->as_int();
}

}  // namespace

std::optional<MetadataMessage> parse_metadata_message(std::span<const uint8_t> payload) {
  const char* begin = reinterpret_cast<const char*>(payload.data());
  const char* end = begin + payload.size();
  BencValue d;
  // parse reads one value from the front and returns where it ended, so whatever follows the
  // header is the piece data.
  const char* after = BencValue::parse(begin, end, d);
  if (!after || !d.is_dict()) return std::nullopt;
  const std::optional<int64_t> type = int_of(d, "msg_type");
  const std::optional<int64_t> piece = int_of(d, "piece");
  if (!type || !piece || *type < 0 || *type > 2) return std::nullopt;
  // The piece index is bounded by the piece count of the largest allowed dictionary, since no size
  // is known yet.
  if (*piece < 0 || *piece >= int64_t(metadata_piece_count(kMaxMetadataSize))) return std::nullopt;
  MetadataMessage m;
  m.type = MetadataMessageType(*type);
  m.piece = uint32_t(*piece);
  // A request or reject must end exactly where its dictionary does.
  if (m.type != MetadataMessageType::data) return after == end ? std::optional(m) : std::nullopt;
  const std::optional<int64_t> total = int_of(d, "total_size");
  if (!total || *total <= 0 || uint64_t(*total) > kMaxMetadataSize) return std::nullopt;
  m.total_size = uint64_t(*total);
  // m.data views the payload, so it is valid only while the payload's buffer lives.
  m.data = std::string_view(after, size_t(end - after));
  if (m.data.size() > kMetadataPieceSize) return std::nullopt;
  return m;
}

std::string build_metadata_request(uint32_t piece) {
  return encode_header(MetadataMessageType::request, piece, std::nullopt);
}

std::string build_metadata_reject(uint32_t piece) {
  return encode_header(MetadataMessageType::reject, piece, std::nullopt);
}

std::string build_metadata_data(uint32_t piece, uint64_t total_size, std::string_view data) {
  std::string out = encode_header(MetadataMessageType::data, piece, total_size);
  out.append(data);
  return out;
}

std::optional<std::string_view> metadata_piece(std::string_view info, uint32_t piece) {
  // The last piece may be short. For info two and a half pieces long, piece 2 gives the final half
  // piece and piece 3 gives nullopt.
  const uint64_t begin = uint64_t(piece) * kMetadataPieceSize;
  if (info.empty() || begin >= info.size()) return std::nullopt;
  return info.substr(size_t(begin), kMetadataPieceSize);
}

std::optional<PeerExtensionNames> parse_extension_names(std::span<const uint8_t> payload) {
  std::string_view body(reinterpret_cast<const char*>(payload.data()), payload.size());
  std::optional<BencValue> root = BencValue::parse_whole(body);
  if (!root) return std::nullopt;
  PeerExtensionNames names;
  // An unparseable payload gives nullopt. A valid payload that is not a dictionary gives names
  // with every id 0 and no size.
  if (!root->is_dict()) return names;
  if (const BencValue* m = root->find("m"); m && m->is_dict()) {
    auto id_of = [&](std::string_view key) -> uint8_t {
      std::optional<int64_t> id = int_of(*m, key);
      // Ids outside 1 to 255 become 0, which request_metadata reads as the extension not being
      // offered.
      return id && *id > 0 && *id <= 255 ? uint8_t(*id) : uint8_t(0);
    };
    names.ut_metadata = id_of("ut_metadata");
    names.ut_pex = id_of("ut_pex");
  }
  if (std::optional<int64_t> size = int_of(*root, "metadata_size"); size && *size > 0 && uint64_t(*size) <= kMaxMetadataSize)
    names.metadata_size = uint64_t(*size);
  return names;
}

std::string build_extension_handshake(uint16_t listen_port, std::string_view version, uint64_t metadata_size,
                                      bool pex) {
  BencValue m = BencValue::make_dict();
  m.dict_set("ut_metadata", BencValue::make_int(kOurUtMetadataId));
  if (pex) m.dict_set("ut_pex", BencValue::make_int(kOurUtPexId));
  BencValue d = BencValue::make_dict();
  d.dict_set("m", std::move(m));
  // Without the dictionary, metadata_size is 0 and the key is left out.
  if (metadata_size > 0) d.dict_set("metadata_size", BencValue::make_int(int64_t(metadata_size)));
  d.dict_set("p", BencValue::make_int(listen_port));
  // Requests past this queue are dropped unanswered; saying so keeps clients
  // that queue thousands (Transmission) within it.
  d.dict_set("reqq", BencValue::make_int(wire::advertised_request_queue));
  d.dict_set("v", BencValue::make_string(version));
  return BencWriter::encode(d);
}

// ---------------------------------------------------------------- assembler

bool MetadataAssembler::accept_size(uint64_t size) {
  // A size of 0 or above kMaxMetadataSize is never taken. The first acceptable size fixes the
  // buffer and the slot count, and later offers must equal it.
  if (size == 0 || size > kMaxMetadataSize) return false;
  if (size_ == 0) {
    size_ = size;
    buffer_.assign(size_t(size), '\0');
    slots_.assign(metadata_piece_count(size), Slot{});
  }
  return size == size_;
}

std::optional<uint32_t> MetadataAssembler::next_request(uintptr_t peer, uint32_t per_peer) {
  if (complete_ || size_ == 0) return std::nullopt;
  uint32_t in_flight = 0;
  // With per_peer 2, a peer already holding two slots gets nothing more until one arrives or is
  // released.
  for (const Slot& s : slots_) in_flight += s.asked == peer ? 1 : 0;
  if (in_flight >= per_peer) return std::nullopt;
  for (uint32_t i = 0; i < slots_.size(); ++i) {
    // A slot is free when it is neither had nor asked; the lowest free index goes first.
    if (!slots_[i].have && slots_[i].asked == 0) {
      slots_[i].asked = peer;
      return i;
    }
  }
  return std::nullopt;
}

void MetadataAssembler::release(uintptr_t peer, uint32_t piece) {
  // Frees the slot only when this peer holds it, so a late release cannot free another peer's
  // request.
  if (piece < slots_.size() && slots_[piece].asked == peer) slots_[piece].asked = 0;
}

void MetadataAssembler::release_all(uintptr_t peer) {
  for (Slot& s : slots_)
    if (s.asked == peer) s.asked = 0;
}

MetadataAssembler::Result MetadataAssembler::add_piece(uintptr_t peer, uint32_t piece, uint64_t total_size,
                                                       std::string_view data) {
  // Once complete, late pieces report done again instead of wrong.
  if (complete_) return Result::done;
  if (total_size != size_ || piece >= slots_.size() || slots_[piece].asked != peer) return Result::wrong;
  const size_t begin = size_t(piece) * kMetadataPieceSize;
  // The expected length is a full piece, or the remainder for the last piece.
  const size_t length = std::min<size_t>(kMetadataPieceSize, size_t(size_) - begin);
  if (data.size() != length) return Result::wrong;
  buffer_.replace(begin, length, data);
  // The slot is freed, marked as had, and keeps its sender for the hash check below.
  slots_[piece] = Slot{0, peer, true};
  if (!std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.have; })) return Result::more;
  if (sha1_hash(buffer_) == info_hash_) {
    complete_ = true;
    return Result::done;
  }
  last_senders_.clear();
  // Collects the distinct senders in slot order; a single entry means one peer sent the whole
  // dictionary.
  for (Slot& s : slots_) {
    if (std::find(last_senders_.begin(), last_senders_.end(), s.sender) == last_senders_.end())
      last_senders_.push_back(s.sender);
  }
  // The size may have been the lie: the next offer chooses again.
  size_ = 0;
  buffer_.clear();
  slots_.clear();
  return Result::bad_hash;
}

}  // namespace vx
