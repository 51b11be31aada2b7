// Figures the interface shows, computed on demand.
#include <algorithm>

#include "engine/torrent.h"

namespace vx {

// Progress in thousandths of the wanted bytes, rounded to nearest. Example: 2999 of 3000 wanted
// bytes gives (2999000 + 1500) / 3000 = 1000, which is not below 1000, so the result depends on
// has_all_wanted().
uint32_t Torrent::progress() const {
  const uint64_t total = total_size();
  // Clamped so that more unwanted bytes than the total give 0 instead of wrapping around.
  const uint64_t wanted = total > unwanted_bytes ? total - unwanted_bytes : 0;
  if (wanted > 0) {
    const uint64_t p = (bytes_had * 1000 + wanted / 2) / wanted;
    if (p < 1000) return uint32_t(p);
  }
  // Rounding must not claim a finished download while a wanted piece is
  // still missing.
  return has_all_wanted() ? 1000 : 999;
}

uint32_t Torrent::share_ratio() const {
  // Ratio in thousandths. With nothing downloaded it is measured against the torrent size.
  // Example: 1500 bytes uploaded over 1000 downloaded gives 1500.
  const uint64_t base = downloaded ? downloaded : total_size();
  if (base == 0) return 0;
  return uint32_t(std::min<uint64_t>(uploaded * 1000 / base, UINT32_MAX));
}

uint32_t Torrent::availability() const {
  // Result in 16.16 fixed point: the whole part is the fewest copies of any piece, counting our
  // own copy as one; the fraction is the share of pieces above that. Example: 4 pieces, least 2,
  // one piece at 3 gives 2 * 65536 + 16384.
  if (piece_count == 0 || piece_keys.size() < piece_count) return 0xFFFFu << 16;
  uint32_t least = UINT32_MAX;
  for (uint32_t i = 0; i < piece_count; ++i)
    least = std::min<uint32_t>(least, key_availability(piece_keys[i]) + (have[i] ? 1 : 0));
  uint32_t above = 0;
  for (uint32_t i = 0; i < piece_count; ++i)
    if (key_availability(piece_keys[i]) + (have[i] ? 1u : 0u) > least) ++above;
  return least * 65536 + uint32_t(uint64_t(above) * 65536 / piece_count);
}

std::vector<uint8_t> Torrent::piece_availability_bytes() const {
  // Pieces without a key stay 0. Counts are capped at 255 to fit a byte.
  std::vector<uint8_t> out(piece_count);
  for (uint32_t i = 0; i < piece_count && i < piece_keys.size(); ++i)
    out[i] = uint8_t(std::min<uint32_t>(key_availability(piece_keys[i]) + (have[i] ? 1 : 0), 255));
  return out;
}

PeerCounts Torrent::peer_counts() const {
  PeerCounts c;
  for (const auto& e : peer_entries) {
    if (e->is_seed)
      ++c.known_seeds;
    else
      ++c.known_peers;
    // Every entry counts as known, but only one with a connection counts as connected.
    if (!e->connection) continue;
    if (e->is_seed)
      ++c.connected_seeds;
    else
      ++c.connected_peers;
  }
  return c;
}

}  // namespace vx
