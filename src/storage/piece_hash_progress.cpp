#include "storage/piece_hash_progress.h"

#include <algorithm>

namespace vx {

PieceHashProgress::Entry& PieceHashProgress::entry(uint32_t piece) {
  auto it = pieces_.find(piece);
  if (it == pieces_.end()) {
    if (pieces_.size() >= kMaxPieces) {
      // The least recently written piece goes; its hash job reads it back.
      auto oldest = std::min_element(pieces_.begin(), pieces_.end(),
                                     [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
      pieces_.erase(oldest);
    }
    it = pieces_.try_emplace(piece).first;
    it->second.ctx.init();
  }
  it->second.touched = ++clock_;
  return it->second;
}

void PieceHashProgress::add_range(Entry& e, uint32_t begin, uint32_t end) {
  auto& r = e.later;
  // Merge with every range it overlaps or touches.
  auto first = std::lower_bound(r.begin(), r.end(), begin,
                                [](const auto& range, uint32_t at) { return range.second < at; });
  auto last = first;
  while (last != r.end() && last->first <= end) {
    begin = std::min(begin, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  if (first == last && r.size() >= kMaxRanges) return;  // not remembered: read back at the hash
  first = r.erase(first, last);
  r.insert(first, {begin, end});
}

void PieceHashProgress::remove_range(Entry& e, uint32_t begin, uint32_t end) {
  std::vector<std::pair<uint32_t, uint32_t>> kept;
  kept.reserve(e.later.size() + 1);
  for (auto [b, x] : e.later) {
    if (x <= begin || b >= end) {
      kept.emplace_back(b, x);
      continue;
    }
    if (b < begin) kept.emplace_back(b, begin);
    if (x > end) kept.emplace_back(end, x);
  }
  e.later = std::move(kept);
}

void PieceHashProgress::written(uint32_t piece, uint32_t begin, const uint8_t* bytes, uint32_t length,
                                const ReadBack& read_back) {
  if (length == 0) return;
  auto it = pieces_.find(piece);
  if (it != pieces_.end() && begin < it->second.hashed) {
    // Rewrites bytes already hashed: the running hash no longer matches the
    // disk, so the piece starts over (from here if this is its start).
    pieces_.erase(it);
  }
  if (begin != 0 && pieces_.find(piece) == pieces_.end() && pieces_.size() >= kMaxPieces) return;
  Entry& e = entry(piece);
  const uint32_t end = begin + length;
  if (begin != e.hashed) {
    add_range(e, begin, end);
    return;
  }
  e.ctx.update(bytes, length);
  e.hashed = end;
  // Ranges written earlier beyond a gap the prefix now reaches.
  while (!e.later.empty() && e.later.front().first <= e.hashed) {
    const uint32_t stop = e.later.front().second;
    e.later.erase(e.later.begin());
    if (stop <= e.hashed) continue;
    if (!read_back || read_back(e.ctx, e.hashed, stop - e.hashed) != 0) {
      pieces_.erase(piece);  // the context may hold part of the range
      return;
    }
    e.hashed = stop;
  }
}

void PieceHashProgress::failed(uint32_t piece, uint32_t begin, uint32_t length) {
  auto it = pieces_.find(piece);
  if (it == pieces_.end()) return;
  if (begin < it->second.hashed) {
    pieces_.erase(it);
    return;
  }
  remove_range(it->second, begin, begin + length);
}

std::optional<PieceHashProgress::Prefix> PieceHashProgress::take(uint32_t piece) {
  auto it = pieces_.find(piece);
  if (it == pieces_.end()) return std::nullopt;
  Prefix out{it->second.ctx, it->second.hashed};
  pieces_.erase(it);
  return out;
}

uint32_t PieceHashProgress::hashed(uint32_t piece) const {
  auto it = pieces_.find(piece);
  return it == pieces_.end() ? 0 : it->second.hashed;
}

}  // namespace vx
