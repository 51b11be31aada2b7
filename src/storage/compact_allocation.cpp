// Compact allocation: pieces are packed into piece-sized slots in the order
// they arrive, so the files only grow as far as the highest slot in use. A
// piece never takes a slot above its own index; pieces move to their own
// slots as those are needed.
#include <algorithm>

#include "platform/error_codes.h"
#include "storage/torrent_storage.h"

namespace vx {

bool TorrentStorage::create_empty_maps() {
  std::lock_guard lock(maps_mutex_);
  compact_cursor_ = 0;
  if (piece_count > kMaxCompactPieces) {
    slot_to_piece_.clear();
    piece_to_slot_.clear();
    return false;
  }
  slot_to_piece_.assign(piece_count, kNoSlot);
  piece_to_slot_.assign(piece_count, kNoSlot);
  return true;
}

void TorrentStorage::drop_slot_maps() {
  std::lock_guard lock(maps_mutex_);
  slot_to_piece_.clear();
  piece_to_slot_.clear();
  compact_cursor_ = 0;
}

bool TorrentStorage::load_slot_map(std::span<const uint16_t> entries) {
  std::vector<uint16_t> slots(entries.begin(), entries.end());
  std::vector<uint16_t> pieces(entries.size(), kNoSlot);
  bool ok = piece_count <= kMaxCompactPieces && entries.size() == piece_count;
  for (size_t s = 0; ok && s < slots.size(); ++s) {
    uint16_t p = slots[s];
    if (p == kNoSlot) continue;
    if (p >= piece_count || pieces[p] != kNoSlot) ok = false;
    else pieces[p] = uint16_t(s);
  }
  std::lock_guard lock(maps_mutex_);
  compact_cursor_ = 0;
  if (!ok) {
    slot_to_piece_.clear();
    piece_to_slot_.clear();
    return false;
  }
  slot_to_piece_ = std::move(slots);
  piece_to_slot_ = std::move(pieces);
  return true;
}

bool TorrentStorage::load_slot_map_bytes(std::string_view raw) {
  if (raw.size() % 2 != 0) {
    drop_slot_maps();
    return false;
  }
  std::vector<uint16_t> entries(raw.size() / 2);
  for (size_t i = 0; i < entries.size(); ++i)
    entries[i] = uint16_t(uint8_t(raw[2 * i]) | uint8_t(raw[2 * i + 1]) << 8);
  return load_slot_map(entries);
}

std::string TorrentStorage::slot_map_bytes() const {
  std::lock_guard lock(maps_mutex_);
  std::string raw;
  raw.reserve(slot_to_piece_.size() * 2);
  for (uint16_t p : slot_to_piece_) {
    raw += char(p & 0xFF);
    raw += char(p >> 8);
  }
  return raw;
}

bool TorrentStorage::has_slot_maps() const {
  std::lock_guard lock(maps_mutex_);
  return !slot_to_piece_.empty();
}

uint16_t TorrentStorage::slot_of_piece(uint32_t piece) const {
  std::lock_guard lock(maps_mutex_);
  return piece < piece_to_slot_.size() ? piece_to_slot_[piece] : kNoSlot;
}

uint16_t TorrentStorage::piece_in_slot(uint32_t slot) const {
  std::lock_guard lock(maps_mutex_);
  return slot < slot_to_piece_.size() ? slot_to_piece_[slot] : kNoSlot;
}

void TorrentStorage::set_slot(uint32_t slot, uint16_t piece) {
  std::lock_guard lock(maps_mutex_);
  slot_to_piece_[slot] = piece;
  piece_to_slot_[piece] = uint16_t(slot);
}

void TorrentStorage::clear_slot(uint32_t slot) {
  std::lock_guard lock(maps_mutex_);
  uint16_t piece = slot_to_piece_[slot];
  if (piece != kNoSlot) piece_to_slot_[piece] = kNoSlot;
  slot_to_piece_[slot] = kNoSlot;
}

// Copies the piece held in `from_slot` into the free `to_slot` and updates
// both maps. Parts of the source never written (a piece still arriving) read
// as zeros instead of failing the move.
int TorrentStorage::move_slot(uint32_t from_slot, uint32_t to_slot) {
  uint16_t piece = slot_to_piece_[from_slot];
  uint32_t size = std::min(piece_size(piece), piece_size(from_slot));
  if (size > piece_size(to_slot)) return err::invalid_data;  // would cut the piece short
  std::vector<char> buffer(std::min<uint32_t>(std::max<uint32_t>(size, 1), kPartChunkSize));
  uint64_t from = uint64_t(from_slot) * piece_length, to = uint64_t(to_slot) * piece_length;
  for (uint32_t done = 0; done < size;) {
    uint32_t n = std::min<uint32_t>(size - done, kPartChunkSize);
    int r = stream_io(IoKind::read, buffer.data(), nullptr, from + done, n, true);
    if (!r) r = stream_io(IoKind::write, buffer.data(), nullptr, to + done, n, false);
    if (r) return r;
    done += n;
  }
  std::lock_guard lock(maps_mutex_);
  slot_to_piece_[from_slot] = kNoSlot;
  slot_to_piece_[to_slot] = piece;
  piece_to_slot_[piece] = uint16_t(to_slot);
  return 0;
}

int TorrentStorage::assign_slot(uint32_t piece) {
  if (!has_slot_maps()) return 0;  // no maps: every piece sits in its own slot
  if (piece >= piece_count) return err::invalid_data;
  if (piece_to_slot_[piece] != kNoSlot) return 0;
  auto fail = [&](int r) {
    compact_cursor_ = 0;
    return r;
  };
  uint32_t n = piece_count;
  uint32_t r = compact_cursor_ < n ? compact_cursor_ : 0;
  while (r < n && slot_to_piece_[r] != kNoSlot) ++r;
  if (r == n) {  // the free slots all lie below the cursor
    r = 0;
    while (r < n && slot_to_piece_[r] != kNoSlot) ++r;
    if (r == n) return fail(err::invalid_data);
  }
  compact_cursor_ = r;
  // Every pass either ends or puts one more piece into its own slot, so the
  // bound is never reached with sound maps.
  for (uint64_t guard = 0; guard <= 4 * uint64_t(n) + 4; ++guard) {
    // The free slot r is wanted by piece r itself: give it back.
    while (piece_to_slot_[r] != kNoSlot) {
      uint32_t x = piece_to_slot_[r];
      int rc = move_slot(x, r);
      if (rc) return fail(rc);
      r = x;
      if (++guard > 4 * uint64_t(n) + 4) return fail(err::invalid_data);
    }
    if (r <= piece) {
      set_slot(r, uint16_t(piece));
      return 0;
    }
    if (slot_to_piece_[piece] == kNoSlot) {  // its own slot is free after all
      set_slot(piece, uint16_t(piece));
      return 0;
    }
    // Follow slot -> piece -> that piece's own slot until the slot is free;
    // the last piece on the way moves to r and leaves its slot free instead.
    uint32_t a = piece, q = slot_to_piece_[piece];
    for (uint32_t steps = 0; slot_to_piece_[q] != kNoSlot; ++steps) {
      if (steps > n) return fail(err::invalid_data);
      a = q;
      q = slot_to_piece_[q];
    }
    int rc = move_slot(a, r);
    if (rc) return fail(rc);
    r = a;
  }
  return fail(err::invalid_data);
}

// Reads, writes and hashes of a piece go to its slot; the first write of a
// piece gives it one. A range is split at piece boundaries.
int TorrentStorage::mapped_io(IoKind kind, SliceCursor* bytes, Sha1Context* ctx, uint64_t offset,
                              uint32_t length) {
  if (piece_length == 0 || offset > total_size_ || length > total_size_ - offset) return err::invalid_data;
  while (length > 0) {
    uint32_t piece = uint32_t(offset / piece_length);
    uint32_t inside = uint32_t(offset % piece_length);
    uint32_t n = std::min<uint32_t>(length, piece_length - inside);
    if (piece >= piece_count) return err::invalid_data;
    if (piece_to_slot_[piece] == kNoSlot) {
      if (kind != IoKind::write) return err::not_found;
      int r = assign_slot(piece);
      if (r) return r;
    }
    uint64_t at = uint64_t(piece_to_slot_[piece]) * piece_length + inside;
    int r = stream_io(kind, bytes, ctx, at, n, false);
    if (r) return r;
    offset += n;
    length -= n;
  }
  return 0;
}

// Index of every piece hash, sorted so that the first piece at or after a
// given index with a given hash is one search away.
int TorrentStorage::find_piece_from(const Sha1Digest& digest, uint32_t first, std::string_view piece_hashes) {
  if (hash_index_source_ != piece_hashes.data() || hash_index_size_ != piece_hashes.size()) {
    hash_index_.clear();
    size_t count = std::min<size_t>(piece_hashes.size() / Sha1Digest::size_bytes, piece_count);
    hash_index_.reserve(count);
    for (size_t i = 0; i < count; ++i)
      hash_index_.emplace_back(Sha1Digest::from_raw(piece_hashes.data() + i * Sha1Digest::size_bytes),
                               uint32_t(i));
    std::sort(hash_index_.begin(), hash_index_.end());
    hash_index_source_ = piece_hashes.data();
    hash_index_size_ = piece_hashes.size();
  }
  auto it = std::lower_bound(hash_index_.begin(), hash_index_.end(), std::make_pair(digest, first));
  if (it == hash_index_.end() || it->first != digest) return -1;
  return int(it->second);
}

SlotIdentity TorrentStorage::identify_slot(uint32_t slot, const Sha1Digest* digest, std::string_view piece_hashes) {
  SlotIdentity out;
  if (slot >= piece_count) return out;
  auto matches = [&](uint32_t p) {
    size_t at = size_t(p) * Sha1Digest::size_bytes;
    return at + Sha1Digest::size_bytes <= piece_hashes.size() && digest->matches(piece_hashes.data() + at);
  };
  bool maps = has_slot_maps();
  if (!config.compact && !maps) {  // every piece in its own slot, nothing to search
    if (digest && matches(slot)) out.piece = int(slot);
    return out;
  }
  compact_cursor_ = 0;
  if (maps && slot_to_piece_[slot] != kNoSlot) {
    out.lost = slot_to_piece_[slot];
    clear_slot(slot);
  }
  if (!digest) return out;
  int found = matches(slot) ? int(slot) : find_piece_from(*digest, slot + 1, piece_hashes);
  if (found < 0) return out;
  if (!maps && found != int(slot)) {
    if (piece_count > kMaxCompactPieces) return out;  // cannot be mapped
    std::lock_guard lock(maps_mutex_);
    slot_to_piece_.resize(piece_count);
    piece_to_slot_.resize(piece_count);
    for (uint32_t i = 0; i < piece_count; ++i) slot_to_piece_[i] = piece_to_slot_[i] = uint16_t(i);
    slot_to_piece_[slot] = piece_to_slot_[slot] = kNoSlot;
    out.lost = int(slot);
    maps = true;
  }
  if (maps) {
    uint16_t previous = piece_to_slot_[found];
    if (previous != kNoSlot) clear_slot(previous);
    set_slot(slot, uint16_t(found));
  }
  out.piece = found;
  return out;
}

}  // namespace vx
