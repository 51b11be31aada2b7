// A resume.dat entry as the loader applies it to a torrent: any bytes leave
// the torrent's counts consistent (pieces had, partial pieces, block size),
// and what it then writes reads back to the same have state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "base/bencode.h"
#include "engine/metainfo.h"
#include "engine/resume_data.h"
#include "engine/torrent.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Three files of 70000, 1000 and 250001 bytes total 321001; with 32768-byte pieces that rounds up
// to 10 pieces, the last holding 321001 - 9 * 32768 = 26089 bytes.
vx::Metainfo metainfo() {
  vx::Metainfo m;
  m.piece_length = 32768;
  m.multi_file = true;
  m.name = u"set";
  m.folder_name = u"set";
  const uint64_t sizes[] = {70000, 1000, 250001};
  uint64_t offset = 0;
  for (uint64_t size : sizes) {
    vx::MetainfoFile f;
    f.path = u"f" + std::u16string(1, char16_t(u'0' + offset % 10));
    f.components.push_back(f.path);
    f.length = size;
    f.offset = offset;
    offset += size;
    m.files.push_back(f);
  }
  m.total_size = offset;
  m.piece_count = uint32_t((offset + m.piece_length - 1) / m.piece_length);
  m.piece_hashes.assign(size_t(m.piece_count) * 20, 'h');
  m.info_hash.bytes.fill(0x11);
  return m;
}

// Counts that must agree whatever the entry held: pieces_had matches the have bitfield, block_size
// is a power of two from 1024 to 131072, and every partial piece is a distinct piece not yet had,
// still missing at least one block, with one state per block.
void check_torrent(const vx::Torrent& t) {
  check(t.pieces_had == t.have.count());
  check(t.pieces_had <= t.piece_count);
  check(t.block_size >= 1024 && t.block_size <= 131072 && (t.block_size & (t.block_size - 1)) == 0);
  check(t.bytes_had <= t.total_size());
  std::set<uint32_t> pieces;
  for (const auto& p : t.partial_pieces) {
    check(p->piece < t.piece_count && !t.have.get(p->piece));
    check(pieces.insert(p->piece).second);
    check(p->not_received >= 1 && p->not_received <= p->blocks);
    check(p->block_states.size() == p->blocks);
  }
  for (const auto& e : t.peer_entries) check(e->port != 0 && e->address != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and shared by every run, so each input starts from identical metainfo.
  static const vx::Metainfo m = metainfo();
  std::optional<vx::BencValue> entry =
      vx::BencValue::parse_whole(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entry) return 0;
  const vx::ResumeDefaults defaults{3600, 1500};
  auto t = std::make_unique<vx::Torrent>();
  check(t->load_metainfo(m));
  // The same fixed time value goes to every apply and build call, so the write and the read-back
  // see the same clock.
  const vx::ResumeApplied applied = vx::apply_resume(*t, *entry, defaults, 1'800'000'000);
  // Checked even when nothing was restored: a refused or partly applied entry must still leave the
  // torrent consistent.
  check(!(applied.restored && applied.refused));
  check_torrent(*t);
  if (!applied.restored) return 0;

  // A restored torrent is written out again; the written entry must pass first_bad_resume_value
  // against the torrent that produced it.
  const vx::BencValue written = vx::build_resume_entry(*t, true, 1'800'000'000);
  check(vx::first_bad_resume_value(*t, written).empty());
  // A fresh torrent from the same metainfo must accept the written entry and end with the same
  // have bitfield, proving the round trip keeps have state.
  auto u = std::make_unique<vx::Torrent>();
  check(u->load_metainfo(m));
  const vx::ResumeApplied again = vx::apply_resume(*u, written, defaults, 1'800'000'000);
  check(again.restored);
  check(u->have == t->have);
  check_torrent(*u);
  return 0;
}
