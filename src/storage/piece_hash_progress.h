#pragma once
// A running SHA-1 of each partial piece's written prefix, fed from the block
// bytes while the disk thread writes them. When the piece's hash job comes,
// only what the prefix does not cover is read back from the files, instead
// of the whole piece.
//
// What it hashed must be what is on disk: only writes that succeeded feed
// it; a write (or failed write) that touches the hashed prefix again drops
// the piece's entry, so the hash job reads it all back. Blocks written
// beyond a gap are remembered as ranges and read back (one read each) once
// the prefix reaches them.
//
// Disk thread only (its owner, a TorrentStorage, is only touched there while
// jobs are pending).
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sha1.h"

namespace vx {

class PieceHashProgress {
 public:
  // Feeds [begin, begin + length) of the piece, on disk now, into `ctx`.
  using ReadBack = std::function<int(Sha1Context& ctx, uint32_t begin, uint32_t length)>;

  static constexpr size_t kMaxPieces = 1024;
  static constexpr size_t kMaxRanges = 64;  // remembered ranges per piece

  // A write of [begin, begin + length) within `piece` reached the disk.
  void written(uint32_t piece, uint32_t begin, const uint8_t* bytes, uint32_t length, const ReadBack& read_back);
  // A write of that range failed: those bytes on disk are unknown.
  void failed(uint32_t piece, uint32_t begin, uint32_t length);

  struct Prefix {
    Sha1Context ctx;      // the piece's bytes [0, hashed)
    uint32_t hashed = 0;
  };
  // The piece's running hash, for its hash job; the entry goes.
  std::optional<Prefix> take(uint32_t piece);
  void forget(uint32_t piece) { pieces_.erase(piece); }
  void clear() { pieces_.clear(); }
  size_t size() const { return pieces_.size(); }
  // Bytes hashed so far from the piece's start (0 without an entry).
  uint32_t hashed(uint32_t piece) const;

 private:
  struct Entry {
    Sha1Context ctx;
    uint32_t hashed = 0;
    // Written beyond the prefix, not hashed: sorted, disjoint, not adjacent.
    std::vector<std::pair<uint32_t, uint32_t>> later;
    uint64_t touched = 0;
  };
  Entry& entry(uint32_t piece);
  static void add_range(Entry& e, uint32_t begin, uint32_t end);
  static void remove_range(Entry& e, uint32_t begin, uint32_t end);

  std::unordered_map<uint32_t, Entry> pieces_;
  uint64_t clock_ = 0;
};

}  // namespace vx
