/*
 * Keeps eight rate samples in a ring under one mutex: record overwrites the oldest once full, and
 * recent copies them out oldest first.
 */
#include "net/rate_history.h"

namespace vx {

void RateHistory::record(uint64_t upload, uint64_t download) {
  std::lock_guard lock(mutex_);
  ring_[next_] = Sample{upload, download};
  next_ = (next_ + 1) % capacity;
  if (count_ < capacity) ++count_;
}

std::array<RateHistory::Sample, RateHistory::capacity> RateHistory::recent() const {
  std::lock_guard lock(mutex_);
  std::array<Sample, capacity> out{};
  // With all eight kept and next_ at 3, the oldest sample is slot 3.
  size_t start = (next_ + capacity - count_) % capacity;
  for (size_t i = 0; i < count_; ++i) out[i] = ring_[(start + i) % capacity];
  return out;
}

size_t RateHistory::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void RateHistory::clear() {
  std::lock_guard lock(mutex_);
  ring_ = {};
  next_ = count_ = 0;
}

}  // namespace vx
