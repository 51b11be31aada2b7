// The part file: one file per torrent that holds the data of skipped files in
// 64 KiB chunks of the stream, so that skipping a file creates no file of its
// own. A header of one little-endian 32-bit entry per chunk of the stream
// names the data slot (from 1) holding that chunk, 0 for none.
#include <algorithm>
#include <cstring>

#include "base/path.h"
#include "platform/error_codes.h"
#include "platform/fs.h"
#include "storage/torrent_storage.h"

namespace vx {
namespace {

void put_le32(uint8_t* at, uint32_t v) {
  at[0] = uint8_t(v);
  at[1] = uint8_t(v >> 8);
  at[2] = uint8_t(v >> 16);
  at[3] = uint8_t(v >> 24);
}

uint32_t get_le32(const uint8_t* at) {
  return uint32_t(at[0]) | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24;
}

}  // namespace

// Opens the part file and reads its header. An entry that names a slot the
// file does not hold, or a slot an earlier entry already named, is set to 0
// on disk and the open fails once with invalid_data; the next open succeeds.
// Without `create` a missing part file is file_not_found.
int TorrentStorage::part_open(bool create) {
  if (part_.handle.valid()) return 0;
  std::u16string path = part_file_path();
  if (!create && !os::file_exists(path)) return err::file_not_found;
  os::FileHandle handle;
  int r = os::open_file(path, os::open_write, handle);
  if (r) {
    int made = os::create_parent_folders(path);
    r = made ? made : os::open_file(path, os::open_write, handle);
  }
  if (r) return r;

  uint64_t chunks64 = (total_size_ + kPartChunkSize - 1) / kPartChunkSize;
  if (chunks64 > UINT32_MAX / 4) return err::invalid_data;  // beyond 16 PiB: no such torrent
  uint32_t chunks = uint32_t(chunks64);
  uint64_t header_bytes = uint64_t(chunks) * 4;
  uint64_t length = 0;
  r = os::file_size(handle, length);
  if (r) return r;
  uint64_t slots = length > header_bytes ? (length - header_bytes + kPartChunkSize - 1) / kPartChunkSize : 0;
  slots = std::min<uint64_t>(slots, chunks);

  std::vector<uint8_t> raw(size_t(header_bytes), 0);
  size_t stored = size_t(std::min(length, header_bytes));  // entries past the end read as 0
  if (stored > 0) {
    r = os::read_at(handle, 0, raw.data(), stored);
    if (r) return r;
  }
  std::vector<uint32_t> header(chunks, 0);
  std::vector<bool> named(size_t(slots) + 1, false);
  uint32_t highest = 0;
  bool repaired = false;
  for (uint32_t k = 0; k < chunks; ++k) {
    uint32_t slot = get_le32(&raw[size_t(k) * 4]);
    if (slot == 0) continue;
    if (slot > slots || named[slot]) {
      static constexpr uint8_t zero[4] = {0, 0, 0, 0};
      r = os::write_at(handle, uint64_t(k) * 4, zero, 4);
      if (r) return r;
      repaired = true;
      continue;
    }
    named[slot] = true;
    header[k] = slot;
    highest = std::max(highest, slot);
  }
  if (repaired) return err::invalid_data;  // reported once; the header is sound now
  part_.handle = std::move(handle);
  part_.chunks = chunks;
  part_.header = std::move(header);
  part_.highest_slot = highest;
  return 0;
}

void TorrentStorage::part_close() {
  part_.handle.close();
  part_.header.clear();
  part_.chunks = 0;
  part_.highest_slot = 0;
}

// The next free slot takes the chunk: its entry is written first, then the
// file is extended over the whole slot so that every named slot is present.
int TorrentStorage::part_take_slot(uint32_t chunk) {
  uint32_t slot = part_.highest_slot + 1;
  uint8_t entry[4];
  put_le32(entry, slot);
  int r = os::write_at(part_.handle, uint64_t(chunk) * 4, entry, 4);
  if (r) return r;
  part_.header[chunk] = slot;
  part_.highest_slot = slot;
  uint64_t end = uint64_t(part_.chunks) * 4 + uint64_t(slot) * kPartChunkSize;
  uint64_t length = 0;
  r = os::file_size(part_.handle, length);
  if (!r && length < end) r = os::set_file_size(part_.handle, end);
  return r;
}

int TorrentStorage::part_io(IoKind kind, char* bytes, Sha1Context* ctx, uint64_t offset, uint32_t length) {
  int r = part_open(true);
  if (r) return r;
  if (kind == IoKind::hash || kind == IoKind::check) {
    std::vector<char> buffer(std::min<uint32_t>(length, kPartChunkSize));
    while (length > 0) {
      uint32_t n = std::min<uint32_t>(length, kPartChunkSize);
      r = part_io(IoKind::read, buffer.data(), nullptr, offset, n);
      if (r) return r;
      ctx->update(buffer.data(), n);
      offset += n;
      length -= n;
    }
    return 0;
  }
  uint64_t data_start = uint64_t(part_.chunks) * 4;
  while (length > 0) {
    uint64_t chunk = offset / kPartChunkSize;
    uint32_t inside = uint32_t(offset % kPartChunkSize);
    uint32_t n = std::min<uint32_t>(length, kPartChunkSize - inside);
    if (chunk >= part_.chunks) return err::invalid_data;
    uint32_t slot = part_.header[size_t(chunk)];
    if (kind == IoKind::read) {
      if (slot == 0) {
        std::memset(bytes, 0, n);
      } else {
        r = os::read_at(part_.handle, data_start + uint64_t(slot - 1) * kPartChunkSize + inside, bytes, n);
        if (r) return r;
      }
    } else {
      if (slot == 0) {
        r = part_take_slot(uint32_t(chunk));
        if (r) return r;
        slot = part_.header[size_t(chunk)];
      }
      part_unsynced_ = true;
      r = os::write_at(part_.handle, data_start + uint64_t(slot - 1) * kPartChunkSize + inside, bytes, n);
      if (r) return r;
    }
    offset += n;
    length -= n;
    bytes += n;
  }
  return 0;
}

// Whether the part file stores any chunk of the file's range; a missing part
// file stores nothing.
int TorrentStorage::part_any_stored(size_t index, bool& any) {
  any = false;
  const TorrentFile& file = files_[index];
  if (file.size == 0) return 0;
  int r = part_open(false);
  if (r == err::file_not_found || r == err::path_not_found) return 0;
  if (r) return r;
  uint64_t first = file.offset / kPartChunkSize, last = (file.offset + file.size - 1) / kPartChunkSize;
  for (uint64_t k = first; k <= last && k < part_.chunks; ++k)
    if (part_.header[size_t(k)] != 0) {
      any = true;
      return 0;
    }
  return 0;
}

// Copies the file's stored chunks into its own file (created only when there
// is something to copy). The entries stay: a chunk may be shared with a
// neighbour that is still skipped.
int TorrentStorage::part_move_out(size_t index) {
  bool any = false;
  int r = part_any_stored(index, any);
  if (r || !any) return r;
  r = open_for(index, IoKind::write);
  if (r) return r;
  TorrentFile& file = files_[index];
  uint64_t data_start = uint64_t(part_.chunks) * 4;
  uint64_t end = file.offset + file.size;
  std::vector<char> chunk(kPartChunkSize);  // for this move only
  for (uint64_t k = file.offset / kPartChunkSize; k * kPartChunkSize < end && k < part_.chunks; ++k) {
    uint32_t slot = part_.header[size_t(k)];
    if (slot == 0) continue;
    uint64_t lo = std::max(file.offset, k * kPartChunkSize), hi = std::min(end, (k + 1) * kPartChunkSize);
    uint32_t n = uint32_t(hi - lo);
    r = os::read_at(part_.handle, data_start + uint64_t(slot - 1) * kPartChunkSize + (lo - k * kPartChunkSize),
                    chunk.data(), n);
    if (!r) r = os::write_at(file.handle, lo - file.offset, chunk.data(), n);
    if (r) return r;
  }
  return 0;
}

int TorrentStorage::place_skipped(size_t index) {
  TorrentFile& file = files_[index];
  if (file.in_part_file || file.priority != kPrioritySkip || !config.use_partfile || file.handle.valid()) return 0;
  // A skipped file that already exists keeps its own file.
  std::u16string path = file_path(index);
  if (path.empty()) return err::access_denied;
  os::FileHandle probe;
  int r = os::open_file(path, os::open_read, probe);
  if (r == err::file_not_found || r == err::path_not_found) {
    file.in_part_file = true;
    return 0;
  }
  return r;
}

int TorrentStorage::part_file_upkeep() {
  for (size_t i = 0; i < files_.size(); ++i) {
    TorrentFile& file = files_[i];
    if (file.in_part_file) {
      if (file.priority == kPrioritySkip) continue;
      int r = part_move_out(i);
      if (r) return r;  // the data stays in the part file
      file.in_part_file = false;
    } else if (int r = place_skipped(i)) {
      return r;
    }
  }
  bool used = std::any_of(files_.begin(), files_.end(), [](const TorrentFile& f) { return bool(f.in_part_file); });
  if (!used) {
    part_close();
    os::remove_file(part_file_path());  // usually absent: nothing to report
  }
  return 0;
}

}  // namespace vx
