// .torrent reader: any bytes either load into a value that keeps every limit
// the engine relies on, or are refused with a reason; never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/metainfo.h"

namespace {

// Aborts through std::abort so the fuzzer records any broken condition as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// The bounds below tie piece count, piece length and total size together: the total lies in
// ((piece_count - 1) * piece_length, piece_count * piece_length], so the last piece is non-empty
// and no longer than the others; for example 3 pieces of 32768 allow totals from 65537 to 98304.
void check_loaded(const vx::Metainfo& m) {
  check(m.piece_length >= vx::kMinPieceLength && m.piece_length <= vx::kMaxPieceLength);
  check(m.piece_count >= 1 && m.piece_count <= vx::kMaxPieceCount);
  check(m.piece_hashes.size() == size_t{m.piece_count} * 20);
  check(m.total_size < vx::kMaxTotalSize);
  check(m.total_size > uint64_t{m.piece_count - 1} * m.piece_length);
  check(m.total_size <= uint64_t{m.piece_count} * m.piece_length);
  check(!m.files.empty());
  check(m.multi_file || m.files.size() == 1);
  // Files must sit back to back from offset 0 with no gap or overlap, their lengths adding up
  // exactly to total_size.
  uint64_t offset = 0;
  for (const vx::MetainfoFile& f : m.files) {
    check(f.offset == offset);
    offset += f.length;
    // An empty path component is tolerated only in a single-file torrent.
    for (const std::u16string& c : f.components) check(!c.empty() || !m.multi_file);
    if (m.multi_file) {
      for (const std::u16string& c : f.components) check(c != u"." && c != u"..");
    }
  }
  check(offset == m.total_size);
  for (const auto& tier : m.tracker_tiers) check(!tier.empty());
}

}  // namespace

// Runs once before any input; the hook makes every DHT node the loader reports carry a port from 1
// to 65535.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vx::set_dht_node_hook([](const std::string&, int port) { check(port >= 1 && port <= 65535); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string reason;
  std::optional<vx::Metainfo> m = vx::load_metainfo(bytes, &reason);
  // Exactly one of a loaded value or a non-empty reason must come back.
  if (m) {
    check(reason.empty());
    check_loaded(*m);
  } else {
    check(!reason.empty());
  }
  return 0;
}
