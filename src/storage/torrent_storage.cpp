/*
 * Maps a torrent's single byte stream onto its files, each file covering [offset, offset + size)
 * in the order it was added. Reads, writes and hashes come in through io, io_vec, read_for_check,
 * check_piece and hash_range. These go to mapped_io when slot maps exist (check kinds excepted),
 * or else to stream_io, which splits the range by file and hands each share to file_io. file_io
 * sends files kept in the part file to part_io and otherwise opens handles lazily through
 * open_for. Writes mark files in unsynced_ for sync_written_files, and note_write feeds
 * hash_progress_ so hash_range can reuse a written prefix's hash; the base path is the field
 * shared across threads, kept behind base_path_mutex_.
 */
#include "storage/torrent_storage.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/path.h"
#include "platform/error_codes.h"
#include "platform/fs.h"
#include "storage/safe_path.h"

namespace vx {
namespace {

// Bytes written between two requests to start the write-back.
constexpr uint64_t kWriteBackEvery = 8 << 20;

// Only space and tab count as blanks; newlines and other whitespace are kept.
bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// An empty or all-blank input gives an empty string because start meets end; for example u"\t My
// Files " gives u"My Files".
std::u16string trim_blanks(std::u16string_view text) {
  size_t start = 0, end = text.size();
  while (start < end && is_blank(text[start])) ++start;
  while (end > start && is_blank(text[end - 1])) --end;
  return std::u16string(text.substr(start, end - start));
}

// Bit index lives in byte index / 8 at position index % 8, least significant bit first; index 10
// reads byte 1, bit 2, and an index past the array reads as not set.
bool bit_set(std::span<const uint8_t> bits, uint64_t index) {
  return index / 8 < bits.size() && (bits[index / 8] >> (index % 8)) & 1;
}

// Trailing slashes are stripped first, so "a/b/" gives "b"; a path without '/' comes back whole.
std::u16string last_component(std::u16string_view path) {
  std::u16string p(path);
  path_strip_trailing_slashes(p);
  size_t slash = p.find_last_of(u'/');
  return slash == std::u16string::npos ? p : p.substr(slash + 1);
}

}  // namespace

TorrentStorage::TorrentStorage() { files_.reserve(16); }

// Handles close themselves; nothing is flushed here because a storage is only
// destroyed after its last job, which closed or synced what it had to.
TorrentStorage::~TorrentStorage() = default;

// ---------------------------------------------------------------- layout

void TorrentStorage::add_file(std::u16string path, uint64_t size) {
  // Each file starts where the previous one ended: adding sizes 100, 0 and 50 gives offsets 0, 100
  // and 100 and a total of 150, so a zero-size file shares its offset with the next file.
  TorrentFile file;
  file.offset = total_size_;
  file.size = size;
  file.path = std::move(path);
  files_.push_back(std::move(file));
  total_size_ += size;
}

void TorrentStorage::set_multi_file_name(std::u16string_view name) {
  // Only the name is trimmed; file paths stay exactly as given.
  name_ = trim_blanks(name);
  multi_file_ = true;
}

void TorrentStorage::set_single_file_name() {
  // With no files yet the previous name stays and only the flag changes.
  if (!files_.empty()) name_ = files_[0].path;
  multi_file_ = false;
}

std::u16string TorrentStorage::on_disk_name() const { return safe_path_component(name_); }

void TorrentStorage::choose_save_path(std::u16string_view folder) {
  // The own-folder rule applies only to a multi-file torrent that has no base path yet; in every
  // other case the folder is taken as it is.
  if (multi_file_ && base_path().empty()) {
    std::u16string own = on_disk_name();
    // With on-disk name "Album", choosing "/music/Album/" keeps that folder because its last
    // component matches, while "/music" becomes "/music/Album" unless the files are already found
    // directly in "/music".
    if (last_component(folder) == own || looks_like_existing_data(folder))
      set_base_path_locked(std::u16string(folder));
    else
      set_base_path_locked(path_join(folder, own));
    return;
  }
  set_base_path_locked(std::u16string(folder));
}

void TorrentStorage::set_base_path(std::u16string_view path) {
  if (multi_file_) {
    set_base_path_locked(std::u16string(path));
    return;
  }
  // For example "/data/a.iso" gives base "/data" and name "a.iso", while "a.iso" with no slash
  // gives an empty base.
  size_t slash = path.find_last_of(u'/');
  std::u16string base, file_name;
  if (slash == std::u16string_view::npos) {
    file_name = std::u16string(path);
  } else {
    base = std::u16string(path.substr(0, slash == 0 ? 1 : slash));  // "/name" lives in "/"
    file_name = std::u16string(path.substr(slash + 1));
  }
  // The file's path and the name are replaced together, so the single file's path stays one
  // component.
  if (!files_.empty()) files_[0].path = file_name;
  name_ = std::move(file_name);
  set_base_path_locked(std::move(base));
}

// Takes the mutex itself, so the path setters and move_to can replace the string while base_path
// readers see either the old or the new value.
void TorrentStorage::set_base_path_locked(std::u16string path) {
  std::lock_guard lock(base_path_mutex_);
  base_path_ = std::move(path);
}

// Returns a copy made under the mutex, so the caller keeps a stable value even if a move replaces
// the base right afterwards.
std::u16string TorrentStorage::base_path() const {
  std::lock_guard lock(base_path_mutex_);
  return base_path_;
}

// An empty result means the path would leave base; open_for turns that into access_denied and the
// deletion and query loops skip the file.
std::u16string TorrentStorage::join_under(std::u16string_view base, size_t index) const {
  // A single-file torrent's path is its name: one component, whatever it holds.
  return safe_join(base, files_[index].path, !multi_file_);
}

// A multi-file path keeps its folders and a single-file path is one component; the move code joins
// this result under both the old and the new base.
std::u16string TorrentStorage::on_disk_relative(size_t index) const {
  return multi_file_ ? safe_relative_path(files_[index].path) : safe_path_component(files_[index].path);
}

// An index past the end gives an empty string, like a path that would escape the base.
std::u16string TorrentStorage::file_path(size_t index) const {
  if (index >= files_.size()) return {};
  return join_under(base_path(), index);
}

// %LX prints the total size in upper-case hex, so the name changes only when the total size does.
std::u16string TorrentStorage::part_file_name() const {
  return wformat(u"~VelloxPartFile_%LX.dat", total_size_);
}

std::u16string TorrentStorage::part_file_path() const { return path_join(base_path(), part_file_name()); }

// With piece_length 4 MiB and a 10 MiB total over 3 pieces, pieces 0 and 1 are 4 MiB and piece 2
// is 10 - 2 * 4 = 2 MiB; no pieces or an index out of range gives 0.
uint32_t TorrentStorage::piece_size(uint32_t piece) const {
  if (piece_count == 0 || piece >= piece_count) return 0;
  if (piece + 1 < piece_count) return piece_length;
  return uint32_t(total_size_ - uint64_t(piece_count - 1) * piece_length);
}

// ---------------------------------------------------------------- handles

int TorrentStorage::open_for(size_t index, IoKind kind) {
  TorrentFile& file = files_[index];
  bool write = kind == IoKind::write;
  // An open handle is reused when it already allows the request: a write handle serves every kind,
  // a read handle serves every kind except writes.
  if (file.handle.valid()) {
    if (file.opened_for_writing || !write) return 0;
    file.handle.close();  // read-only handle: a write needs it read-write
    file.opened_for_writing = false;
  }
  std::u16string path = file_path(index);
  if (path.empty()) return err::access_denied;
  int mode = write                    ? os::open_write
             : kind == IoKind::check ? os::open_check
             : kind == IoKind::hash  ? os::open_hash
                                      : os::open_read;
  os::FileHandle handle;
  int r = os::open_file(path, mode, handle);
  // A failed write open creates the parent folders and tries once more, and a folder-creation
  // error replaces the open error; reads never create anything.
  if (r && write) {
    int made = os::create_parent_folders(path);
    r = made ? made : os::open_file(path, mode, handle);
  }
  if (r) return r;
  // The size is adjusted before the handle is stored, so a failure here leaves the file with no
  // open handle.
  if (write) {
    r = size_after_write_open(handle, file.size);
    if (r) return r;  // the handle closes on the way out
  }
  file.handle = std::move(handle);
  file.opened_for_writing = write;
  return 0;
}

// Without compact allocation a file always has its torrent size: extended
// (sparse, or with real blocks reserved when sparse files are off) or cut.
int TorrentStorage::size_after_write_open(os::FileHandle& handle, uint64_t size) {
  // Under compact allocation files grow only as slots are written, so their size is left alone.
  if (config.compact) return 0;
  uint64_t length = 0;
  int r = os::file_size(handle, length);
  // With torrent size 100: 150 bytes on disk is cut to 100; 40 bytes is extended with
  // set_file_size when sparse files are on, or with preallocate when they are off.
  if (r || length == size) return r;
  if (length > size || config.sparse_files) return os::set_file_size(handle, size);
  return os::preallocate(handle, size);
}

// unsynced_ is left as it is, so sync_written_files later reaches a closed file through a fresh
// handle.
void TorrentStorage::close_one(size_t index) {
  TorrentFile& file = files_[index];
  // Closing hands the data to the kernel's cache as on any close; whether
  // handles are closed periodically is the engine's choice (flush_files).
  file.handle.close();
  file.opened_for_writing = false;
}

// A flag is cleared only when its sync succeeds, so a failing file is tried again on the next call
// while the others are cleared; only the first error is returned.
int TorrentStorage::sync_written_files() {
  int first_error = 0;
  auto sync_path = [&](os::FileHandle& open, const std::u16string& path) {
    if (open.valid()) return os::sync_file_data(open);
    // Closed since it was written: a fresh read handle syncs the same inode.
    // A file deleted since has nothing left to make durable.
    os::FileHandle handle;
    const int r = os::open_file(path, os::open_read, handle);
    if (r == err::file_not_found || r == err::path_not_found) return 0;
    return r ? r : os::sync_file_data(handle);
  };
  // unsynced_ grows only on a write, so it can be shorter than files_; both bounds keep the index
  // inside each.
  for (size_t i = 0; i < unsynced_.size() && i < files_.size(); ++i) {
    if (!unsynced_[i]) continue;
    const int r = sync_path(files_[i].handle, file_path(i));
    if (r == 0) {
      unsynced_[i] = false;
    } else if (first_error == 0) {
      first_error = r;
    }
  }
  if (part_unsynced_) {
    const int r = sync_path(part_.handle, part_file_path());
    if (r == 0)
      part_unsynced_ = false;
    else if (first_error == 0)
      first_error = r;
  }
  return first_error;
}

// A negative index releases every handle, the part file's included, as move_to and delete_data
// need before they touch paths; an index past the end does nothing.
void TorrentStorage::close_file(int index) {
  if (index >= 0) {
    if (size_t(index) < files_.size()) close_one(size_t(index));
    return;
  }
  for (size_t i = 0; i < files_.size(); ++i) close_one(i);
  part_close();
}

// ---------------------------------------------------------------- io

void TorrentStorage::SliceCursor::take(uint64_t n, std::vector<os::FileSlice>& out) {
  // Slices of 4 and 6 bytes with take(5) give all of slice 0 plus 1 byte of slice 1, leaving index
  // 1 and used 1; a cursor that runs out yields fewer bytes.
  out.clear();
  while (n > 0 && index < slices.size()) {
    const os::FileSlice& s = slices[index];
    const size_t step = size_t(std::min<uint64_t>(n, s.size - used));
    // A zero-size slice adds nothing but still advances index, because used then equals its size.
    if (step > 0) out.push_back({static_cast<char*>(s.data) + used, step});
    used += step;
    n -= step;
    if (used == s.size) {
      ++index;
      used = 0;
    }
  }
}

int TorrentStorage::file_io(size_t index, IoKind kind, std::span<const os::FileSlice> bytes, Sha1Context* ctx,
                            uint64_t pos, uint32_t n, bool tolerate_short) {
  TorrentFile& file = files_[index];
  if (kind == IoKind::write) {
    if (int r = place_skipped(index)) return r;
  }
  // With a hash context the whole range is hashed inside the part file; otherwise the slices are
  // read or written one after another at advancing positions, stopping at the first error.
  if (file.in_part_file) {
    if (ctx) return part_io(kind, nullptr, ctx, file.offset + pos, n);
    // A check read for the hashing pool reads like any read.
    const IoKind as = kind == IoKind::write ? IoKind::write : IoKind::read;
    for (const os::FileSlice& slice : bytes) {
      if (int r = part_io(as, static_cast<char*>(slice.data), nullptr, file.offset + pos, uint32_t(slice.size)))
        return r;
      pos += slice.size;
    }
    return 0;
  }
  // Only a tolerant read may come back short; its missing bytes read as
  // zeros. A strict read fills every byte or fails.
  if (kind == IoKind::read && tolerate_short)
    for (const os::FileSlice& slice : bytes) std::memset(slice.data, 0, slice.size);
  int r = open_for(index, kind);
  // A tolerant read of a missing file or folder succeeds and leaves the zero-filled buffers.
  if (r) return tolerate_short && kind == IoKind::read && (r == err::file_not_found || r == err::path_not_found) ? 0 : r;
  switch (kind) {
    case IoKind::read:
      counters.read_calls.fetch_add(1, std::memory_order_relaxed);
      r = bytes.size() == 1 ? os::read_at(file.handle, pos, bytes[0].data, bytes[0].size)
                            : os::read_vec_at(file.handle, pos, bytes);
      // err::not_found from the read is accepted only for tolerant reads, leaving the zeros set
      // above.
      return tolerate_short && r == err::not_found ? 0 : r;
    case IoKind::write:
      // unsynced_ is grown on demand and the file is marked before the write, so even a failed
      // write's file is synced later.
      if (unsynced_.size() < files_.size()) unsynced_.resize(files_.size());
      unsynced_[index] = true;
      counters.write_calls.fetch_add(1, std::memory_order_relaxed);
      r = bytes.size() == 1 ? os::write_at(file.handle, pos, bytes[0].data, bytes[0].size)
                            : os::write_vec_at(file.handle, pos, bytes);
      // Every few MiB the kernel is asked to start writing the written
      // files back, so it streams them out during the transfer instead of
      // all in the sync before the resume file. One call per file for many
      // writes: a call per block costs more than it saves. A refusal only
      // leaves the work to the sync.
      if (!r && (unstarted_bytes_ += n) >= kWriteBackEvery) {
        // With 2 MiB writes the counter reaches 8 MiB on the fourth write; it then returns to 0
        // and each open, unsynced file gets one write-back request.
        unstarted_bytes_ = 0;
        for (size_t i = 0; i < files_.size() && i < unsynced_.size(); ++i)
          if (unsynced_[i] && files_[i].handle.valid()) os::start_write_back(files_[i].handle, 0, 0);
      }
      return r;
    case IoKind::hash:
    case IoKind::check: {
      if (!ctx) {  // a check read for the hashing pool
        counters.read_calls.fetch_add(1, std::memory_order_relaxed);
        return bytes.size() == 1 ? os::read_at(file.handle, pos, bytes[0].data, bytes[0].size)
                                 : os::read_vec_at(file.handle, pos, bytes);
      }
      // On the stack: a storage keeps no hashing buffer of its own.
      char chunk_bytes[kPartChunkSize];
      // Hashing reads through a 64 KiB buffer: n = 150000 reads 65536, 65536 and then 18928 bytes,
      // feeding each chunk to the context in order.
      while (n > 0) {
        uint32_t chunk = std::min<uint32_t>(n, kPartChunkSize);
        counters.read_calls.fetch_add(1, std::memory_order_relaxed);
        r = os::read_at(file.handle, pos, chunk_bytes, chunk);
        if (r) return r;
        ctx->update(chunk_bytes, chunk);
        pos += chunk;
        n -= chunk;
      }
      return 0;
    }
  }
  // Reached only for a kind outside the four enum values.
  return err::invalid_data;
}

int TorrentStorage::stream_io(IoKind kind, char* bytes, Sha1Context* ctx, uint64_t offset, uint32_t length,
                              bool tolerate_short) {
  // A null buffer goes to the cursor overload with no cursor, the form hash and check ranges use.
  if (!bytes) return stream_io(kind, static_cast<SliceCursor*>(nullptr), ctx, offset, length, tolerate_short);
  const os::FileSlice one{bytes, length};
  SliceCursor cursor{{&one, 1}};
  return stream_io(kind, &cursor, ctx, offset, length, tolerate_short);
}

int TorrentStorage::stream_io(IoKind kind, SliceCursor* bytes, Sha1Context* ctx, uint64_t offset, uint32_t length,
                              bool tolerate_short) {
  // The check is written as length > total - offset so that offset + length cannot overflow.
  if (offset > total_size_ || length > total_size_ - offset) return err::invalid_data;
  // A hash needs a context; a check needs either a context or an output cursor.
  if (kind != IoKind::read && kind != IoKind::write && !ctx && !(kind == IoKind::check && bytes)) return err::invalid_data;
  if ((kind == IoKind::read || kind == IoKind::write) && !bytes && length > 0) return err::invalid_data;
  uint64_t end = offset + length;
  // The file holding `offset` is the first one that ends after it; zero-size
  // files contribute no bytes and are not opened for reads or hashes.
  auto first = std::partition_point(files_.begin(), files_.end(),
                                    [&](const TorrentFile& f) { return f.offset + f.size <= offset; });
  uint64_t pos = offset;
  // A part of a vectored range may come back here through a part file or a
  // slot move: each level keeps its own list.
  std::vector<os::FileSlice> segment;
  // Swapping borrows segment_'s capacity for this level; a nested call finds segment_ empty and
  // uses its own list, and the swap back returns the storage.
  std::swap(segment, segment_);
  int result = 0;
  // Files of 100, 0 and 50 bytes with a range at offset 90 of length 20: the first file gives 10
  // bytes at 90, the empty file is skipped and the third gives 10 bytes at 0.
  for (auto it = first; pos < end && it != files_.end(); ++it) {
    if (it->size == 0) continue;
    uint64_t in_file = pos - it->offset;
    uint32_t n = uint32_t(std::min<uint64_t>(end - pos, it->size - in_file));
    if (bytes) bytes->take(n, segment);
    result = file_io(size_t(it - files_.begin()), kind, segment, ctx, in_file, n, tolerate_short);
    if (result) break;
    pos += n;
  }
  std::swap(segment, segment_);
  if (result) return result;
  if (kind == IoKind::write) {
    // An empty file whose place the write covers is created now, so that a
    // finished download has all of its files.
    auto it = std::partition_point(files_.begin(), files_.end(),
                                   [&](const TorrentFile& f) { return f.offset < offset; });
    // An empty file whose offset lies in [offset, end] is created, so one placed exactly at the
    // write's end counts; a write over [0, 100) creates an empty file at 100.
    for (; it != files_.end() && it->offset <= end; ++it) {
      if (it->size != 0 || it->in_part_file || it->handle.valid()) continue;
      int r = open_for(size_t(it - files_.begin()), IoKind::write);
      if (r) return r;
    }
  }
  return 0;
}

int TorrentStorage::io(IoKind kind, void* buffer, uint64_t offset, uint32_t length) {
  // Hash ranges follow the slot maps when they exist, while check ranges always read the files in
  // stream order.
  if (kind > IoKind::check) return err::invalid_data;
  bool data = kind == IoKind::read || kind == IoKind::write;
  if (!data) {
    auto* ctx = static_cast<Sha1Context*>(buffer);
    if (kind != IoKind::check && has_slot_maps()) return mapped_io(kind, nullptr, ctx, offset, length);
    return stream_io(kind, static_cast<SliceCursor*>(nullptr), ctx, offset, length, false);
  }
  const os::FileSlice one{buffer, length};
  return io_vec(kind, {&one, 1}, offset);
}

int TorrentStorage::io_vec(IoKind kind, std::span<const os::FileSlice> slices, uint64_t offset) {
  if (kind != IoKind::read && kind != IoKind::write) return err::invalid_data;
  uint64_t total = 0;
  for (const os::FileSlice& s : slices) {
    // A null slice with a nonzero size is refused, and the total is capped at UINT32_MAX because
    // stream lengths are 32-bit.
    if (!s.data && s.size) return err::invalid_data;
    total += s.size;
  }
  if (total > UINT32_MAX) return err::invalid_data;
  SliceCursor cursor{slices};
  if (has_slot_maps()) return mapped_io(kind, &cursor, nullptr, offset, uint32_t(total));
  return stream_io(kind, &cursor, nullptr, offset, uint32_t(total), false);
}

// The check kind with a cursor and no context opens files the way a check does but copies the
// bytes out.
int TorrentStorage::read_for_check(uint64_t offset, uint32_t length, uint8_t* out) {
  if (!out && length > 0) return err::invalid_data;
  const os::FileSlice one{out, length};
  SliceCursor cursor{{&one, 1}};
  return stream_io(IoKind::check, &cursor, nullptr, offset, length, false);
}

int TorrentStorage::check_piece(uint32_t piece, Sha1Context& ctx) {
  if (piece >= piece_count || piece_length == 0) return err::invalid_data;
  return stream_io(IoKind::check, static_cast<SliceCursor*>(nullptr), &ctx, uint64_t(piece) * piece_length, piece_size(piece), false);
}

void TorrentStorage::note_write(uint64_t offset, const uint8_t* bytes, uint32_t length, int result) {
  // Writes outside the stream, or with no piece length set, leave the running hashes untouched.
  if (piece_length == 0 || offset > total_size_ || length > total_size_ - offset) return;
  // A write may cover several pieces (a merged run); each piece gets its part.
  while (length > 0) {
    // With piece_length 16384, a write of 8192 bytes at 12288 becomes piece 0 from 12288 for 4096
    // bytes, then piece 1 from 0 for 4096 bytes.
    const uint32_t piece = uint32_t(offset / piece_length);
    const uint32_t begin = uint32_t(offset % piece_length);
    const uint32_t n = std::min<uint32_t>(length, piece_length - begin);
    // A failed write, or one given no bytes, marks its piece range as failed.
    if (result != 0 || !bytes) {
      hash_progress_.failed(piece, begin, n);
    } else {
      const uint64_t piece_start = uint64_t(piece) * piece_length;
      // Ranges the running hash must read back to close gaps go through io(IoKind::hash) and count
      // as bytes read.
      hash_progress_.written(piece, begin, bytes, n, [&](Sha1Context& ctx, uint32_t at, uint32_t count) {
        counters.hash_bytes_read.fetch_add(count, std::memory_order_relaxed);
        return io(IoKind::hash, &ctx, piece_start + at, count);
      });
    }
    offset += n;
    length -= n;
    if (bytes) bytes += n;
  }
}

int TorrentStorage::hash_range(Sha1Context& ctx, uint64_t offset, uint32_t length) {
  // Only a range starting on the boundary of an existing piece can start from a stored prefix.
  if (piece_length != 0 && offset % piece_length == 0 && offset / piece_length < piece_count) {
    const uint32_t piece = uint32_t(offset / piece_length);
    std::optional<PieceHashProgress::Prefix> prefix = hash_progress_.take(piece);
    if (prefix && ctx.byte_count() == 0 && length == piece_size(piece) && prefix->hashed <= length) {
      // For a 256 KiB piece with 192 KiB hashed in memory, the context takes the prefix state and
      // only the last 64 KiB are read; a prefix covering the whole piece needs no read.
      ctx = prefix->ctx;
      counters.hash_bytes_in_memory.fetch_add(prefix->hashed, std::memory_order_relaxed);
      offset += prefix->hashed;
      length -= prefix->hashed;
      if (length == 0) return 0;
    }
  }
  counters.hash_bytes_read.fetch_add(length, std::memory_order_relaxed);
  return io(IoKind::hash, &ctx, offset, length);
}

int TorrentStorage::allocate_files() {
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].in_part_file) continue;  // its data lives in the part file
    int r = open_for(i, IoKind::write);
    if (r) return r;
    // Each handle is closed right after creation and sizing, so allocation keeps no files open.
    close_one(i);
  }
  return 0;
}

// ---------------------------------------------------------------- queries

bool TorrentStorage::looks_like_existing_data(std::u16string_view folder) const {
  // Starting at -4, one file of the right size (+4) is enough, as are four present files of other
  // sizes (+1 each); folders, missing files and escaping paths add nothing.
  int score = -4;
  for (size_t i = 0; i < files_.size(); ++i) {
    std::u16string path = join_under(folder, i);
    os::PathInfo info;
    if (path.empty() || os::path_info(path, info) != 0 || info.folder) continue;
    score += info.size == files_[i].size ? 4 : 1;
    if (score >= 0) return true;
  }
  return false;
}

bool TorrentStorage::any_file_exists() const {
  std::u16string base = base_path();
  for (size_t i = 0; i < files_.size(); ++i) {
    std::u16string path = join_under(base, i);
    if (!path.empty() && os::file_exists(path)) return true;
  }
  return false;
}

bool TorrentStorage::have_data_is_on_disk(std::span<const uint8_t> have, uint32_t piece_len) const {
  // No piece length means nothing can be checked, which counts as present.
  if (piece_len == 0) return true;
  uint64_t pieces = (total_size_ + piece_len - 1) / piece_len;
  // In compact allocation a had piece's data sits at its slot's place.
  std::vector<uint8_t> present;
  {
    std::lock_guard lock(maps_mutex_);
    // With slot maps a new bitmap indexed by slot replaces have, since each had piece's bytes sit
    // at its slot's position; it stays alive until the function returns.
    if (!piece_to_slot_.empty()) {
      present.assign(size_t((pieces + 7) / 8), 0);
      for (uint64_t p = 0; p < piece_to_slot_.size() && p < pieces; ++p) {
        uint16_t slot = piece_to_slot_[p];
        if (slot != kNoSlot && bit_set(have, p) && slot < pieces) present[slot / 8] |= uint8_t(1u << (slot % 8));
      }
      have = present;
    }
  }
  std::u16string base = base_path();
  for (size_t i = 0; i < files_.size(); ++i) {
    const TorrentFile& file = files_[i];
    if (file.size == 0) continue;
    // With piece_len 100, a file at offset 150 of size 300 spans pieces 1 to 4; if piece 2 is the
    // highest had one, need = min(300, 450) - 150 = 150.
    uint64_t first = file.offset / piece_len, last = (file.offset + file.size - 1) / piece_len;
    uint64_t need = 0;
    for (uint64_t p = last + 1; p-- > first;) {
      if (!bit_set(have, p)) continue;
      need = std::min((p + 1) * piece_len, file.offset + file.size) - file.offset;
      break;
    }
    if (need == 0) continue;
    if (file.in_part_file) {
      // For a file kept in the part file, only the part file's existence is checked, not its
      // length.
      if (!os::file_exists(path_join(base, part_file_name()))) return false;
      continue;
    }
    std::u16string path = join_under(base, i);
    os::PathInfo info;
    // A missing path, a folder, or a file shorter than need makes the whole check fail.
    if (path.empty() || os::path_info(path, info) != 0 || info.folder || info.size < need) return false;
  }
  return true;
}

void TorrentStorage::close_completed_files(std::span<const uint8_t> have, uint32_t piece_len) {
  // Without a queue_close callback, or with no piece length, nothing is asked.
  if (!queue_close || piece_len == 0) return;
  for (size_t i = 0; i < files_.size(); ++i) {
    const TorrentFile& file = files_[i];
    if (!file.opened_for_writing) continue;
    bool complete = true;
    // A zero-size file covers no pieces and counts as complete.
    if (file.size > 0) {
      uint64_t first = file.offset / piece_len, last = (file.offset + file.size - 1) / piece_len;
      for (uint64_t p = first; p <= last && complete; ++p) complete = bit_set(have, p);
    }
    // Only a job is requested; the handle is closed later when the disk thread runs it.
    if (complete) queue_close(int(i));
  }
}

}  // namespace vx
