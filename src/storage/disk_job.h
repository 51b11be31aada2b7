#pragma once
// One unit of file work for the disk thread. A requester fills a job, queues
// it, and gets it back through its callback on the engine's thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "storage/block_bytes.h"

namespace vx {

class TorrentStorage;

enum class DiskJobKind : uint8_t {
  read = 0,       // read [offset, offset + length) into buffer
  write = 1,      // write buffer at offset
  hash = 2,       // feed [offset, offset + length) to sha1 (through the slot maps)
  check = 3,      // the same, read straight from the stream (data check, maker)
  move = 4,       // move the data to new_base_path
  close = 5,      // close file_index's handle, or every handle (-1, -2)
  allocate = 6,   // create and size every file
  part_file_upkeep = 7,
  sync = 8,       // make every file written since the last sync durable
  none = 9,       // 9 and up: no work, completes at once
};

// Block bytes of a read or write. Shared so that a block read for a peer can
// be linked into a send chain as it is (BufferChain::append_block takes the
// pointer as the owner), without a copy.
using DiskBlock = std::shared_ptr<BlockBytes>;

// `size` bytes left unfilled: the caller (a socket read, a file read) fills them.
inline DiskBlock make_disk_block(size_t size) { return std::make_shared<BlockBytes>(size); }
inline DiskBlock make_disk_block(std::span<const uint8_t> bytes) { return std::make_shared<BlockBytes>(bytes); }
inline DiskBlock make_disk_block(const std::vector<uint8_t>& bytes) {
  return make_disk_block(std::span<const uint8_t>(bytes));
}

struct DiskJob;
using DiskCallback = std::function<void(DiskJob&)>;

// Close jobs name a file, or every handle of the storage:
inline constexpr int kCloseAllForcingWrites = -1;  // held writes go out first
inline constexpr int kCloseAll = -2;               // held writes stay held

struct DiskJob {
  DiskJobKind kind = DiskJobKind::none;
  // Link of the completion stack (the queues are plain arrays). Not an owner
  // while the job sits in a queue; the stack owns what it links.
  DiskJob* next = nullptr;
  TorrentStorage* storage = nullptr;  // lives until its pending jobs are delivered
  uint64_t offset = 0;                // position in the torrent's stream
  uint32_t length = 0;                // bytes to read, write or hash
  int32_t file_index = 0;             // close jobs: 0 and up, or -1 / -2
  // Write: the data. Read: the destination; left empty, the disk thread
  // allocates `length` bytes.
  DiskBlock buffer;
  // Hash and check: the running digest, initialised by the requester.
  Sha1Context sha1;
  // Move: the new base path.
  std::u16string new_base_path;
  // Write: the held writes go to disk now (the last missing block of a
  // piece, whose hash waits for them).
  bool flush_writes = false;
  int32_t result = 0;  // 0 or an error number (platform/error_codes.h)
  DiskCallback callback;
  // The requester's object. Cleared when the requester goes away: the job
  // is then freed with its buffer at delivery and the callback is not run.
  std::atomic<void*> context{nullptr};
  // Two more of the requester's own (a piece record, a request record).
  void* requester_data = nullptr;
  void* requester_extra = nullptr;

  DiskJob() { sha1.init(); }
  DiskJob(const DiskJob&) = delete;
  DiskJob& operator=(const DiskJob&) = delete;

  void cancel() { context.store(nullptr, std::memory_order_release); }
  bool cancelled() const { return context.load(std::memory_order_acquire) == nullptr; }
  // Kinds 0 to 3 go first in a batch, sorted by file position.
  bool is_io() const { return uint8_t(kind) <= uint8_t(DiskJobKind::check); }
};

// A zeroed job with these four fields set; counts one more pending job on the
// storage (the count falls when the completion is delivered). A job without
// a context has no requester to call back: its callback is never run.
std::unique_ptr<DiskJob> new_disk_job(DiskJobKind kind, TorrentStorage* storage, DiskCallback callback,
                                      void* context);

}  // namespace vx
