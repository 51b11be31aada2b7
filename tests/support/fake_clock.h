#pragma once
// Time that moves only when the test moves it. Hand `source()` to a unit that
// takes a clock function; the test's thread alone advances it.
#include <cstdint>
#include <functional>

namespace vx::test {

class FakeClock {
 public:
  explicit FakeClock(uint64_t start_ms = 1000) : now_ms_(start_ms) {}

  uint64_t now_ms() const { return now_ms_; }
  void advance_ms(uint64_t ms) { now_ms_ += ms; }
  // A function reading this clock; valid while the clock lives.
  std::function<uint64_t()> source() const {
    return [this] { return now_ms_; };
  }

 private:
  uint64_t now_ms_;
};

}  // namespace vx::test
