#pragma once
// The bytes of one block on its way to or from the disk. Allocated without
// zero-filling: every block is filled (from the wire or from a file) before
// anyone reads it, so clearing 16 KiB first is wasted work on the hot path.
// Not thread-safe in itself; a block belongs to one thread at a time (the
// engine's, then the disk thread's while its job is queued).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace vx {

class BlockBytes {
 public:
  BlockBytes() = default;
  // `size` bytes of unspecified content: the caller fills all of them.
  explicit BlockBytes(size_t size)
      : bytes_(size ? std::make_unique_for_overwrite<uint8_t[]>(size) : nullptr), size_(size) {}
  explicit BlockBytes(std::span<const uint8_t> from) : BlockBytes(from.size()) {
    if (size_) std::memcpy(bytes_.get(), from.data(), size_);
  }
  BlockBytes(BlockBytes&&) noexcept = default;
  BlockBytes& operator=(BlockBytes&&) noexcept = default;
  BlockBytes(const BlockBytes&) = delete;
  BlockBytes& operator=(const BlockBytes&) = delete;

  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t* begin() { return bytes_.get(); }
  uint8_t* end() { return bytes_.get() + size_; }
  const uint8_t* begin() const { return bytes_.get(); }
  const uint8_t* end() const { return bytes_.get() + size_; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  std::span<const uint8_t> span() const { return {bytes_.get(), size_}; }
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }
  friend bool operator==(const BlockBytes& a, std::span<const uint8_t> b) {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
  }
  friend bool operator==(const BlockBytes& a, const std::vector<uint8_t>& b) {
    return a == std::span<const uint8_t>(b);
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

}  // namespace vx
