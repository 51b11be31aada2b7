#pragma once
// The clocks the network layer reads: a millisecond tick for periods and
// pass lengths, and the wall clock in seconds behind now_seconds(). Tests
// drive both with ManualClock instead of sleeping.
#include <atomic>
#include <cstdint>

namespace vx {

class NetClock {
 public:
  virtual ~NetClock() = default;
  virtual uint64_t tick_ms() = 0;       // monotonic milliseconds
  virtual int64_t unix_seconds() = 0;   // seconds since 1970, UTC
};

// The process's real clocks.
NetClock& system_net_clock();

class ManualClock final : public NetClock {
 public:
  explicit ManualClock(uint64_t tick = 1'000'000, int64_t unix = 1'700'000'000)
      : tick_(tick), unix_ms_(unix * 1000) {}
  uint64_t tick_ms() override { return tick_.load(); }
  int64_t unix_seconds() override { return unix_ms_.load() / 1000; }
  // Moves both clocks forward together.
  void advance_ms(uint64_t ms) {
    tick_ += ms;
    unix_ms_ += static_cast<int64_t>(ms);
  }

 private:
  std::atomic<uint64_t> tick_;
  std::atomic<int64_t> unix_ms_;
};

// The engine's clock in whole seconds, cached: the network thread refreshes
// it after every wait, everything else reads it.
int64_t now_seconds();
void set_now_seconds(int64_t seconds);

}  // namespace vx
