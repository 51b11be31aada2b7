#pragma once
// Chained buffers for socket streams. Pooled nodes hold 1,500 bytes right
// behind their header (one allocation) and go back to a free list when
// emptied, so a busy stream recycles memory instead of allocating. A block
// that is already in memory (a piece read from disk) is linked without a
// copy: its node keeps a reference on the block until the bytes are consumed.
// The receive path may also read a piece's body straight into a block of its
// own; a reader that wants exactly that body takes the block without a copy.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "storage/disk_job.h"

namespace vx {

class BufferPool;

struct BufferNode {
  uint32_t read_pos = 0;   // first unread byte
  uint32_t end_pos = 0;    // one past the last written byte
  uint32_t capacity = 0;
  uint8_t* data = nullptr;
  BufferNode* next = nullptr;
  // Pooled nodes go back to this pool; a null pool marks a wrapped block,
  // which is deleted (dropping its block reference) when released.
  BufferPool* pool = nullptr;
  // A block received into (capacity = the block's size): take_block may
  // hand it over whole.
  bool received_block = false;

  uint32_t unread() const { return end_pos - read_pos; }
  uint32_t spare() const { return capacity - end_pos; }
  bool pooled() const { return pool != nullptr; }
};

// Hands out pooled nodes. Touched only by the network thread or under the
// engine lock.
class BufferPool {
 public:
  static constexpr uint32_t node_data_size = 1500;
  // Receive nodes taken in advance: a plain receive posts up to 15 of them,
  // one laid out around block bodies up to 64 (a header's few bytes each).
  static constexpr int pretaken_count = 15;
  static constexpr int pretaken_capacity = 64;

  BufferPool() = default;
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The pool every chain uses unless given another one. Never destroyed,
  // so chains in static objects may outlive everything else.
  static BufferPool& process_pool();

  // An empty node (read = end = 0) from the free list, or a new one.
  BufferNode* take();
  // Back to the free list.
  void give(BufferNode* node);
  // Releases a node of either kind.
  static void release(BufferNode* node);

  // Receive nodes taken in advance: slot i (below pretaken_capacity) always
  // holds a node after this call; detach_pretaken hands the node over and
  // empties the slot.
  BufferNode* pretaken(int i);
  BufferNode* detach_pretaken(int i);

  // A block of n bytes to receive a body into: one posted earlier and left
  // unfilled, or a new one. give_block keeps an unfilled block for the next
  // receive (a few, of the size last asked for).
  DiskBlock take_block(size_t n);
  void give_block(DiskBlock block);

  // Shared contiguous area for peek_contiguous, grown to at least n bytes.
  uint8_t* scratch(size_t n);

  // Returns idle memory: the free list, the pre-taken nodes, the scratch area.
  void release_idle();

  struct Stats {
    size_t free_nodes = 0;        // on the free list
    size_t allocated = 0;         // pooled nodes in existence
    uint64_t allocations = 0;     // pooled nodes ever allocated
  };
  Stats stats() const;

 private:
  BufferNode* allocate();
  void free_node(BufferNode* node);

  BufferNode* free_list_ = nullptr;
  size_t free_count_ = 0;
  size_t allocated_ = 0;
  uint64_t allocations_ = 0;
  BufferNode* pretaken_[pretaken_capacity] = {};
  std::vector<DiskBlock> spare_blocks_;
  std::vector<uint8_t> scratch_;
};

class BufferChain {
 public:
  explicit BufferChain(BufferPool& pool = BufferPool::process_pool()) : pool_(&pool) {}
  ~BufferChain() { clear(); }
  BufferChain(const BufferChain&) = delete;
  BufferChain& operator=(const BufferChain&) = delete;

  // Unread bytes.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  BufferPool& pool() const { return *pool_; }
  BufferNode* first() const { return first_; }
  BufferNode* last() const { return last_; }

  // Copies: fills the last node's spare room, then adds pooled nodes.
  void append_copy(const void* data, size_t length);
  // Copies in front of the unread bytes (bytes a protocol layer took out
  // and hands back, decrypted).
  void prepend_copy(const void* data, size_t length);
  // Links [data, data + length) without copying; owner keeps the memory
  // alive until the chain has consumed it. Empty blocks are ignored.
  void append_block(std::shared_ptr<const void> owner, const uint8_t* data, size_t length);
  // Links a node whose bytes are already written (receive path).
  void append_node(BufferNode* node);
  // Links a block whose first `filled` bytes were received into it; the rest
  // is the node's spare room, which the next receive may fill.
  void append_received_block(DiskBlock block, uint32_t filled);
  // The first n unread bytes as the block they were received into, consumed,
  // when that block holds exactly them and nothing else; null otherwise
  // (nothing is consumed then: the caller copies).
  DiskBlock take_block(size_t n);
  // Counts bytes written directly into the last node's spare room.
  void commit_to_last(uint32_t n);

  // Copies up to n bytes from the front, consuming them; returns the count.
  size_t read_into(void* destination, size_t n);
  // Drops up to n bytes from the front.
  void discard(size_t n);
  // The first n unread bytes as one contiguous run, consumed; nullptr when
  // fewer are buffered. Valid until the next operation on any chain of the
  // same pool.
  const uint8_t* peek_contiguous(size_t n);
  // Offset of the first occurrence of byte among the unread bytes.
  std::optional<size_t> find(uint8_t byte) const;
  // Copies the unread bytes without consuming them (tests, diagnostics).
  std::vector<uint8_t> snapshot() const;
  // Calls f(bytes, count) on the last n unread bytes (all when fewer), run
  // by run, front to back, to change them in place (a stream cipher). Only
  // for bytes this chain copied or received: never a linked shared block.
  template <class F>
  void for_last(size_t n, F&& f) {
    size_t skip = n < size_ ? size_ - n : 0;
    for (BufferNode* node = first_; node; node = node->next) {
      const size_t unread = node->unread();
      if (skip >= unread) {
        skip -= unread;
        continue;
      }
      f(node->data + node->read_pos + skip, unread - skip);
      skip = 0;
    }
  }

  void release_head();
  void clear();
  // Sum of node capacities (memory held), for statistics.
  size_t capacity_sum() const;

 private:
  void drop_empty_head();

  BufferPool* pool_;
  BufferNode* first_ = nullptr;
  BufferNode* last_ = nullptr;
  size_t size_ = 0;
};

// A line up to the next line feed, consumed; the line feed and one carriage
// return before it are not part of the result. Nothing when no line feed has
// arrived (nothing is consumed then). Valid like peek_contiguous.
std::optional<std::string_view> read_line(BufferChain& chain);

}  // namespace vx
