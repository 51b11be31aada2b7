#pragma once
// The last eight once-a-second samples of the global upload and download
// rates, written by the network thread and read by the window thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vx {

class RateHistory {
 public:
  static constexpr size_t capacity = 8;

  struct Sample {
    uint64_t upload = 0;    // bytes per second
    uint64_t download = 0;
    bool operator==(const Sample&) const = default;
  };

  void record(uint64_t upload, uint64_t download);
  // The samples kept, oldest first; count() of them are valid.
  std::array<Sample, capacity> recent() const;
  size_t count() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::array<Sample, capacity> ring_{};
  size_t next_ = 0;
  size_t count_ = 0;
};

}  // namespace vx
