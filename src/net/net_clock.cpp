/*
 * Supplies the real clocks and a process-wide cached second count that now_seconds reads.
 */
#include "net/net_clock.h"

#include "platform/clock.h"

namespace vx {

namespace {

class SystemClock final : public NetClock {
 public:
  uint64_t tick_ms() override { return os::tick_count_ms(); }
  int64_t unix_seconds() override { return os::unix_time_now(); }
};

std::atomic<int64_t> g_now_seconds{0};

}  // namespace

NetClock& system_net_clock() {
  static SystemClock clock;
  return clock;
}

int64_t now_seconds() {
  int64_t now = g_now_seconds.load(std::memory_order_relaxed);
  // Zero means never set, so callers read the live wall clock until the first set_now_seconds.
  return now != 0 ? now : os::unix_time_now();
}

void set_now_seconds(int64_t seconds) { g_now_seconds.store(seconds, std::memory_order_relaxed); }

}  // namespace vx
