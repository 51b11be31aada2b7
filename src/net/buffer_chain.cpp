/*
 * Implements pooled nodes and the chain that links them. A pooled node is one allocation with its
 * bytes right after the header. A BlockNode instead points into shared memory or a received
 * DiskBlock, and it is deleted rather than recycled. BufferChain keeps first_, last_ and size_ in
 * step as bytes are appended, read or discarded. Emptied heads go through BufferPool::release,
 * which picks the right path from the node's pool pointer. peek_contiguous and read_line return
 * pointers either into a head node left in place or into the pool's shared scratch area.
 */
#include "net/buffer_chain.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vx {

namespace {

// A wrapped block: header only, the bytes belong to the owner (a block to
// send) or to `block` (a block received into).
struct BlockNode : BufferNode {
  // owner keeps linked outgoing memory alive while the node exists; block owns the memory of a
  // received block.
  std::shared_ptr<const void> owner;
  DiskBlock block;
};

// Unfilled receive blocks kept for the next receive.
constexpr size_t kMaxSpareBlocks = 16;  // one laid-out receive posts no more

}  // namespace

// --- BufferPool -------------------------------------------------------------

BufferPool::~BufferPool() { release_idle(); }

BufferPool& BufferPool::process_pool() {
  static BufferPool* pool = new BufferPool;
  return *pool;
}

BufferNode* BufferPool::allocate() {
  // Header and 1500 data bytes share one allocation; node + 1 is the first byte past the header.
  // free_node undoes this with the destructor and a plain operator delete.
  void* memory = ::operator new(sizeof(BufferNode) + node_data_size);
  auto* node = new (memory) BufferNode;
  node->capacity = node_data_size;
  node->data = reinterpret_cast<uint8_t*>(node + 1);
  node->pool = this;
  ++allocated_;
  ++allocations_;
  return node;
}

void BufferPool::free_node(BufferNode* node) {
  node->~BufferNode();
  ::operator delete(node);
  // allocated_ counts live pooled nodes; allocations_ is never decremented.
  --allocated_;
}

BufferNode* BufferPool::take() {
  BufferNode* node = free_list_;
  if (!node) return allocate();
  free_list_ = node->next;
  --free_count_;
  node->next = nullptr;
  // A recycled node must read as empty. capacity, data and pool keep the values set in allocate().
  node->read_pos = node->end_pos = 0;
  return node;
}

void BufferPool::give(BufferNode* node) {
  node->next = free_list_;
  free_list_ = node;
  ++free_count_;
}

void BufferPool::release(BufferNode* node) {
  // Deleting a BlockNode drops its owner reference or its DiskBlock along with the header.
  if (node->pooled())
    node->pool->give(node);
  else
    delete static_cast<BlockNode*>(node);
}

BufferNode* BufferPool::pretaken(int i) {
  if (!pretaken_[i]) pretaken_[i] = take();
  return pretaken_[i];
}

BufferNode* BufferPool::detach_pretaken(int i) {
  BufferNode* node = pretaken(i);
  pretaken_[i] = nullptr;
  return node;
}

DiskBlock BufferPool::take_block(size_t n) {
  // Only the last spare is checked, because give_block keeps spares of one size only. Example:
  // spares of 16384 bytes, a request for 8192 gets a new block.
  if (!spare_blocks_.empty() && spare_blocks_.back()->size() == n) {
    DiskBlock block = std::move(spare_blocks_.back());
    spare_blocks_.pop_back();
    return block;
  }
  return make_disk_block(n);
}

void BufferPool::give_block(DiskBlock block) {
  if (!block) return;
  // Only the size in use is worth keeping.
  if (!spare_blocks_.empty() && spare_blocks_.back()->size() != block->size()) spare_blocks_.clear();
  if (spare_blocks_.size() < kMaxSpareBlocks) spare_blocks_.push_back(std::move(block));
}

uint8_t* BufferPool::scratch(size_t n) {
  if (scratch_.size() < n) scratch_.resize(n);
  return scratch_.data();
}

void BufferPool::release_idle() {
  while (free_list_) {
    BufferNode* node = free_list_;
    free_list_ = node->next;
    free_node(node);
  }
  free_count_ = 0;
  // Pre-taken nodes are freed here too, so take() allocates afresh after this.
  for (auto*& node : pretaken_) {
    if (node) free_node(node);
    node = nullptr;
  }
  // Swapping with empty vectors returns their capacity; clear() would keep it.
  std::vector<DiskBlock>().swap(spare_blocks_);
  std::vector<uint8_t>().swap(scratch_);
}

BufferPool::Stats BufferPool::stats() const {
  Stats s;
  s.free_nodes = free_count_;
  s.allocated = allocated_;
  s.allocations = allocations_;
  return s;
}

// --- BufferChain ------------------------------------------------------------

void BufferChain::append_node(BufferNode* node) {
  node->next = nullptr;
  if (last_)
    last_->next = node;
  else
    first_ = node;
  last_ = node;
  // A node that was already partly read adds only its unread bytes.
  size_ += node->unread();
}

void BufferChain::commit_to_last(uint32_t n) {
  // Precondition: last_ exists and n fits its spare room.
  last_->end_pos += n;
  size_ += n;
}

void BufferChain::append_copy(const void* data, size_t length) {
  auto* src = static_cast<const uint8_t*>(data);
  // Only a pooled last node receives appended bytes, so a linked shared block is never written.
  if (last_ && last_->pooled() && last_->spare() > 0 && length > 0) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(last_->spare(), length));
    std::memcpy(last_->data + last_->end_pos, src, n);
    commit_to_last(n);
    src += n;
    length -= n;
  }
  while (length > 0) {
    BufferNode* node = pool_->take();
    // Example: 4000 bytes into an empty chain make nodes of 1500, 1500 and 1000 bytes.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(node->capacity, length));
    std::memcpy(node->data, src, n);
    node->end_pos = n;
    append_node(node);
    src += n;
    length -= n;
  }
}

void BufferChain::prepend_copy(const void* data, size_t length) {
  if (length == 0) return;
  // An already emptied head is released first, so it does not stay behind the new bytes in
  // mid-chain.
  drop_empty_head();
  // A temporary chain on the same pool builds the nodes. Its pointers are spliced in front and
  // then nulled, so its destructor releases nothing.
  BufferChain front(*pool_);
  front.append_copy(data, length);
  front.last_->next = first_;
  // For an empty chain, the front chain's last node becomes this chain's last.
  if (!first_) last_ = front.last_;
  first_ = front.first_;
  size_ += front.size_;
  front.first_ = front.last_ = nullptr;
  front.size_ = 0;
}

void BufferChain::append_block(std::shared_ptr<const void> owner, const uint8_t* data, size_t length) {
  // A node counts bytes in 32 bits; larger blocks take several nodes.
  while (length > 0) {
    // Caps each node at 2^30 bytes; every node holds its own copy of owner. A zero length makes no
    // node.
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(length, 0x40000000u));
    auto* node = new BlockNode;
    node->owner = owner;
    node->data = const_cast<uint8_t*>(data);  // never written: no spare room
    node->capacity = n;
    node->end_pos = n;
    append_node(node);
    data += n;
    length -= n;
  }
}

void BufferChain::append_received_block(DiskBlock block, uint32_t filled) {
  auto* node = new BlockNode;
  node->data = block->data();
  node->capacity = static_cast<uint32_t>(block->size());
  // filled is clamped to the block's size, and the rest of the block is spare room.
  node->end_pos = std::min(filled, node->capacity);
  node->received_block = true;
  node->block = std::move(block);
  append_node(node);
}

DiskBlock BufferChain::take_block(size_t n) {
  drop_empty_head();
  BufferNode* node = first_;
  // Handing over needs the head to be a received block, unread from its start and filled to
  // exactly n bytes. Example: after 10 bytes of a 16384-byte block were read, read_pos is 10, so
  // null is returned.
  if (!node || !node->received_block || node->read_pos != 0 || node->end_pos != n || node->capacity != n)
    return DiskBlock{};
  // The block is moved out before release_head deletes the node. size_ drops by n because that
  // node's unread count is n.
  DiskBlock block = std::move(static_cast<BlockNode*>(node)->block);
  release_head();
  return block;
}

void BufferChain::release_head() {
  BufferNode* node = first_;
  if (!node) return;
  first_ = node->next;
  if (!first_) last_ = nullptr;
  // Subtracted before release, which may free or recycle the node.
  size_ -= node->unread();
  BufferPool::release(node);
}

void BufferChain::drop_empty_head() {
  while (first_ && first_->unread() == 0) release_head();
}

size_t BufferChain::read_into(void* destination, size_t n) {
  auto* out = static_cast<uint8_t*>(destination);
  size_t done = 0;
  while (done < n && first_) {
    BufferNode* node = first_;
    uint32_t take = static_cast<uint32_t>(std::min<size_t>(node->unread(), n - done));
    std::memcpy(out + done, node->data + node->read_pos, take);
    node->read_pos += take;
    size_ -= take;
    done += take;
    // An emptied head goes back at once, so the next pass starts on the following node.
    if (node->unread() == 0) release_head();
  }
  return done;
}

void BufferChain::discard(size_t n) {
  while (n > 0 && first_) {
    BufferNode* node = first_;
    uint32_t take = static_cast<uint32_t>(std::min<size_t>(node->unread(), n));
    node->read_pos += take;
    size_ -= take;
    n -= take;
    if (node->unread() == 0) release_head();
  }
}

const uint8_t* BufferChain::peek_contiguous(size_t n) {
  if (size_ < n) return nullptr;
  drop_empty_head();
  // n == 0 consumes nothing and still returns a non-null pointer: scratch(1) makes the area at
  // least one byte long even when the chain is empty.
  if (n == 0) return first_ ? first_->data + first_->read_pos : pool_->scratch(1);
  // Fast path: bytes are consumed in place. The head is not released here, so the pointer stays
  // valid until a later call drops it.
  if (first_->unread() >= n) {
    const uint8_t* p = first_->data + first_->read_pos;
    first_->read_pos += static_cast<uint32_t>(n);
    size_ -= n;
    return p;
  }
  // The bytes span nodes, so they are copied into the pool's scratch area, which the next such
  // peek on any chain of the pool overwrites.
  uint8_t* scratch = pool_->scratch(n);
  read_into(scratch, n);
  return scratch;
}

std::optional<size_t> BufferChain::find(uint8_t byte) const {
  size_t offset = 0;
  for (BufferNode* node = first_; node; node = node->next) {
    const uint8_t* begin = node->data + node->read_pos;
    // Offsets count across nodes. Example: heads with 1500 and 200 unread bytes and the byte at
    // the 5th position of the second give 1504.
    if (const void* hit = std::memchr(begin, byte, node->unread()))
      return offset + static_cast<size_t>(static_cast<const uint8_t*>(hit) - begin);
    offset += node->unread();
  }
  return std::nullopt;
}

std::vector<uint8_t> BufferChain::snapshot() const {
  std::vector<uint8_t> out;
  out.reserve(size_);
  for (BufferNode* node = first_; node; node = node->next)
    out.insert(out.end(), node->data + node->read_pos, node->data + node->end_pos);
  return out;
}

void BufferChain::clear() {
  while (first_) release_head();
  size_ = 0;
}

size_t BufferChain::capacity_sum() const {
  size_t sum = 0;
  // Capacity includes the spare and the already read room of each node.
  for (BufferNode* node = first_; node; node = node->next) sum += node->capacity;
  return sum;
}

std::optional<std::string_view> read_line(BufferChain& chain) {
  std::optional<size_t> lf = chain.find('\n');
  if (!lf) return std::nullopt;
  size_t length = *lf + 1;
  // Not null: find succeeded, so at least length bytes are buffered.
  const char* p = reinterpret_cast<const char*>(chain.peek_contiguous(length));
  size_t line = length - 1;
  if (line > 0 && p[line - 1] == '\r') --line;
  return std::string_view(p, line);
}

}  // namespace vx
