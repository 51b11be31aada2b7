#pragma once
// A torrent's byte stream laid out over its files: reading, writing and
// hashing ranges, the part file that holds skipped files, compact allocation,
// and moving or deleting the data. All file work runs on the disk thread;
// construction, configuration and the read-only queries run on the engine's
// side before any job is queued.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha1.h"
#include "platform/file.h"
#include "storage/piece_hash_progress.h"

namespace vx {

enum class IoKind : uint8_t { read = 0, write = 1, hash = 2, check = 3 };

inline constexpr uint16_t kNoSlot = 0xFFFF;
inline constexpr uint32_t kPartChunkSize = 65536;
inline constexpr uint32_t kMaxCompactPieces = 65535;  // 0xFFFF means none

inline constexpr uint8_t kPrioritySkip = 0;
inline constexpr uint8_t kPriorityLow = 4;
inline constexpr uint8_t kPriorityNormal = 8;
inline constexpr uint8_t kPriorityHigh = 12;

// A small value the disk thread changes while the engine or the window reads
// it; copyable so that it can live in a growable array.
template <class T>
class SharedValue {
 public:
  SharedValue(T value = T{}) : value_(value) {}
  SharedValue(const SharedValue& other) : value_(other.load()) {}
  SharedValue& operator=(const SharedValue& other) {
    store(other.load());
    return *this;
  }
  SharedValue& operator=(T value) {
    store(value);
    return *this;
  }
  operator T() const { return load(); }
  T load() const { return value_.load(std::memory_order_acquire); }
  void store(T value) { value_.store(value, std::memory_order_release); }

 private:
  std::atomic<T> value_;
};

// Copies of the "diskio." settings and "bt.compact_allocation". The engine
// sets them when a torrent is added and at every settings application,
// under the engine lock, while the disk thread reads them.
struct StorageConfig {
  SharedValue<bool> sparse_files{false};
  SharedValue<bool> use_partfile{true};
  SharedValue<bool> flush_files{true};
  SharedValue<bool> compact{false};
};

struct TorrentFile {
  uint64_t offset = 0;  // position of the first byte in the stream
  uint64_t size = 0;
  // Relative to the base path, components joined with '/', exactly as the
  // metainfo gave it. The on-disk form is derived when joining (safe_path.h).
  std::u16string path;
  os::FileHandle handle;
  SharedValue<bool> opened_for_writing{false};
  SharedValue<uint8_t> priority{kPriorityNormal};  // level x 4: 0 skip, 4, 8, 12
  SharedValue<bool> in_part_file{false};
};

// What identify_slot learned about one slot during a check.
struct SlotIdentity {
  int piece = -1;  // the piece whose data the slot holds, -1 for none
  int lost = -1;   // a piece that was mapped to the slot and lost it, -1 for none
};

class TorrentStorage {
 public:
  TorrentStorage();
  ~TorrentStorage();
  TorrentStorage(const TorrentStorage&) = delete;
  TorrentStorage& operator=(const TorrentStorage&) = delete;

  // ---- layout (engine side, before any job) ----
  void add_file(std::u16string path, uint64_t size);
  // Trims spaces and tabs at both ends and marks the storage multi-file.
  void set_multi_file_name(std::u16string_view name);
  // The first file's path becomes the name; marks the storage single-file.
  void set_single_file_name();
  // A user-chosen folder: a multi-file torrent without a base path gets its
  // own folder inside it unless the folder already is that folder or already
  // holds the data.
  void choose_save_path(std::u16string_view folder);
  // Multi-file: the torrent's folder. Single-file: the full path of the file,
  // split at its last '/' into base path and file name.
  void set_base_path(std::u16string_view path);

  const std::vector<TorrentFile>& files() const { return files_; }
  TorrentFile& file(size_t index) { return files_[index]; }
  size_t file_count() const { return files_.size(); }
  uint64_t total_size() const { return total_size_; }
  bool multi_file() const { return multi_file_; }
  const std::u16string& name() const { return name_; }
  // The name as it appears on disk (made safe as one path component).
  std::u16string on_disk_name() const;
  // A copy, safe to take from any thread while a move may change it.
  std::u16string base_path() const;
  // The safe on-disk path of a file: always inside the base path.
  std::u16string file_path(size_t index) const;
  // "~VelloxPartFile_<total size in upper-case hex>.dat" in the base path;
  // the name depends only on the total size.
  std::u16string part_file_path() const;
  std::u16string part_file_name() const;
  // Size of a piece: the piece length except for a shorter last piece.
  uint32_t piece_size(uint32_t piece) const;

  // ---- disk thread ----
  // Read into, write from, or hash (buffer is a Sha1Context) the stream range
  // [offset, offset + length). Returns 0 or an error number.
  int io(IoKind kind, void* buffer /* bytes, or Sha1Context* for hash/check */, uint64_t offset,
         uint32_t length);
  // Read into or write from several buffers that make one range from
  // `offset` on: one vectored call per file the range touches.
  int io_vec(IoKind kind, std::span<const os::FileSlice> slices, uint64_t offset);
  // Sequential-scan hash of one piece's stream range, without the slot maps.
  int check_piece(uint32_t piece, Sha1Context& ctx);
  // The bytes io(IoKind::check) would hash, read into `out` (length bytes)
  // for another thread to hash: the same files, opened the same way, and
  // the same errors.
  int read_for_check(uint64_t offset, uint32_t length, uint8_t* out);
  // The outcome of a block write (result 0: the bytes are on disk), for the
  // running hashes of the pieces it covers.
  void note_write(uint64_t offset, const uint8_t* bytes, uint32_t length, int result);
  // A hash job: io(IoKind::hash), except that a whole piece hashed from a
  // fresh context starts from the running hash of its written prefix and
  // reads back only the rest.
  int hash_range(Sha1Context& ctx, uint64_t offset, uint32_t length);
  // Drops every running hash (a data check, deleted data).
  void forget_written() { hash_progress_.clear(); }
  // Bytes of a piece's written prefix hashed so far (the disk thread, or
  // while no job of this storage is pending).
  uint32_t hashed_prefix(uint32_t piece) const { return hash_progress_.hashed(piece); }
  // fdatasync of every file (and the part file) written since the last
  // call, reopening those whose handle was closed meanwhile. Returns the
  // first error; files that failed stay marked.
  int sync_written_files();
  // Index 0 and up closes that file's handle; -1 and -2 close every handle,
  // the part file's included.
  void close_file(int index);
  // Creates every file that is not kept in the part file and, without compact
  // allocation, gives it its full size. Stops at the first error.
  int allocate_files();
  // After priorities changed: moves the data of wanted files out of the part
  // file, sends skipped missing files into it, deletes it when unused.
  int part_file_upkeep();
  int move_to(std::u16string_view new_base_path);
  // Removes the torrent's files, its part file and the folders it emptied.
  int delete_data();

  // ---- queries (engine side) ----
  bool looks_like_existing_data(std::u16string_view folder) const;
  bool any_file_exists() const;
  // The resume check: every file that should hold had data exists and is long
  // enough (the part file exists for files kept there). `have` holds bit i in
  // byte i / 8, least significant bit first.
  bool have_data_is_on_disk(std::span<const uint8_t> have, uint32_t piece_length) const;
  // Asks for a close job for every file that is complete and still open for
  // writing, through queue_close.
  void close_completed_files(std::span<const uint8_t> have, uint32_t piece_length);
  // Set by the disk thread's owner: queues a close-handle job for one file.
  std::function<void(int file_index)> queue_close;

  // ---- compact allocation ----
  // Both maps all "none". False when the torrent has more pieces than a map
  // can address.
  bool create_empty_maps();
  // From resume data: one entry per slot, kNoSlot or a piece index below the
  // piece count, no piece twice. Otherwise the maps are dropped and false.
  bool load_slot_map(std::span<const uint16_t> entries);
  // The same from the raw little-endian form stored as "physmap".
  bool load_slot_map_bytes(std::string_view raw);
  // The slot-to-piece map in its raw little-endian form (empty without maps).
  std::string slot_map_bytes() const;
  bool has_slot_maps() const;
  uint16_t slot_of_piece(uint32_t piece) const;  // kNoSlot when none or no maps
  uint16_t piece_in_slot(uint32_t slot) const;   // kNoSlot when none or no maps
  void drop_slot_maps();
  // After hashing slot `slot` during a check (digest null when the slot could
  // not be read). `piece_hashes` is the metainfo's concatenated 20-byte hashes.
  SlotIdentity identify_slot(uint32_t slot, const Sha1Digest* digest, std::string_view piece_hashes);
  // First write of a piece: gives it a slot, moving other pieces as needed.
  int assign_slot(uint32_t piece);

  std::atomic<int> pending_jobs{0};
  // Written by the disk thread, read anywhere (statistics and tests).
  struct Counters {
    std::atomic<uint64_t> read_calls{0};   // file reads (one call may fill several blocks)
    std::atomic<uint64_t> write_calls{0};  // file writes (one call may take several blocks)
    std::atomic<uint64_t> hash_bytes_read{0};       // hash jobs: read back from the files
    // Hash jobs: covered by the running hash of the written prefix (with any
    // ranges read back to close its gaps, which also count as read).
    std::atomic<uint64_t> hash_bytes_in_memory{0};
  };
  Counters counters;
  StorageConfig config;
  uint32_t piece_count = 0;
  uint32_t piece_length = 0;

 private:
  struct PartFile {
    os::FileHandle handle;
    uint32_t chunks = 0;        // header entries
    uint32_t highest_slot = 0;  // highest data slot in use
    std::vector<uint32_t> header;
  };

  // Safe join of a relative path under `base`; empty when it would leave it.
  std::u16string join_under(std::u16string_view base, size_t index) const;
  std::u16string on_disk_relative(size_t index) const;
  int open_for(size_t index, IoKind kind);
  int size_after_write_open(os::FileHandle& handle, uint64_t size);
  void close_one(size_t index);
  // The buffers of a read or write, used up front to back as the range is
  // split over files (and slots).
  struct SliceCursor {
    std::span<const os::FileSlice> slices;
    size_t index = 0;  // first slice not used up
    size_t used = 0;   // bytes of it used
    // The next n bytes as slices, into out (cleared first).
    void take(uint64_t n, std::vector<os::FileSlice>& out);
  };
  int file_io(size_t index, IoKind kind, std::span<const os::FileSlice> bytes, Sha1Context* ctx, uint64_t pos,
              uint32_t n, bool tolerate_short);
  int stream_io(IoKind kind, SliceCursor* bytes, Sha1Context* ctx, uint64_t offset, uint32_t length,
                bool tolerate_short);
  int stream_io(IoKind kind, char* bytes, Sha1Context* ctx, uint64_t offset, uint32_t length,
                bool tolerate_short);
  int mapped_io(IoKind kind, SliceCursor* bytes, Sha1Context* ctx, uint64_t offset, uint32_t length);

  int part_open(bool create);
  void part_close();
  int part_io(IoKind kind, char* bytes, Sha1Context* ctx, uint64_t offset, uint32_t length);
  int part_take_slot(uint32_t chunk);
  int part_any_stored(size_t index, bool& any);
  int part_move_out(size_t index);
  // A skipped file with no file of its own goes into the part file. Also
  // run before a write, since a write queued after a priority change can
  // reach the disk before the upkeep job does.
  int place_skipped(size_t index);

  int move_slot(uint32_t from_slot, uint32_t to_slot);
  int find_piece_from(const Sha1Digest& digest, uint32_t first, std::string_view piece_hashes);
  void set_slot(uint32_t slot, uint16_t piece);
  void clear_slot(uint32_t slot);

  int move_one_file(std::u16string_view old_base, std::u16string_view new_base,
                    std::u16string_view relative_on_disk);
  int move_files_one_by_one(std::u16string_view old_base, std::u16string_view new_base);
  void remove_emptied_folders(std::u16string_view base) const;
  void set_base_path_locked(std::u16string path);

  std::vector<TorrentFile> files_;
  uint64_t total_size_ = 0;
  std::u16string base_path_;
  mutable std::mutex base_path_mutex_;
  std::u16string name_;
  bool multi_file_ = false;
  PartFile part_;
  uint32_t compact_cursor_ = 0;
  std::vector<uint16_t> slot_to_piece_;
  std::vector<uint16_t> piece_to_slot_;
  mutable std::mutex maps_mutex_;
  // (digest, piece) sorted, for identify_slot's search; rebuilt when the
  // hash list it was made from changes.
  std::vector<std::pair<Sha1Digest, uint32_t>> hash_index_;
  const char* hash_index_source_ = nullptr;
  size_t hash_index_size_ = 0;
  std::vector<os::FileSlice> segment_;  // the slices of one file's part of a range
  PieceHashProgress hash_progress_;  // disk thread only
  // Disk thread only: files written since the last sync_written_files.
  std::vector<bool> unsynced_;
  bool part_unsynced_ = false;
  // Bytes written since the kernel was last asked to start writing the
  // written files back.
  uint64_t unstarted_bytes_ = 0;
};

}  // namespace vx
