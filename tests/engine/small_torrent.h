#pragma once
// Small torrents with filler piece hashes and no disk, for the tests of the
// rules that work on a torrent's state (queue, choker, tick, picker).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/sha1.h"
#include "engine/metainfo.h"
#include "engine/torrent.h"
#include "support/torrent_builder.h"

namespace vx::test {

inline constexpr uint32_t kTestPieceLength = 32768;

// A single-file torrent of `pieces` full pieces, not started; `id` makes its
// info hash unique.
inline std::unique_ptr<Torrent> make_torrent(uint32_t pieces, uint8_t id = 1, bool complete = false) {
  Sha1Digest hash{};
  hash.bytes[0] = id;
  const Metainfo m = TorrentBuilder()
                         .file("t" + std::string(1, char('0' + id % 10)), uint64_t(pieces) * kTestPieceLength)
                         .piece_length(kTestPieceLength)
                         .filler_hashes('x')
                         .info_hash(hash)
                         .metainfo();
  auto t = std::make_unique<Torrent>();
  EXPECT_TRUE(t->load_metainfo(m));
  if (complete)
    for (uint32_t p = 0; p < pieces; ++p) t->mark_had(p);
  t->state |= kStateChecked;
  return t;
}

}  // namespace vx::test
