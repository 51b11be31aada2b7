/*
 * Checks the clock and sync helpers against the standard library and the operating system. It
 * compares wall-clock seconds with std::chrono::system_clock and the millisecond tick count for
 * order, formats local time under a pinned TZ, and uses an auto-reset event that holds at most one
 * pending signal. A detached thread reports back through that event. ZoneGuard sets TZ and calls
 * tzset so local_ctime sees a fixed zone, then restores the previous TZ on destruction.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"

namespace vx::os {
namespace {

TEST(Clock, UnixTimeIsTheSystemClockInSeconds) {
  // The reference is read before unix_time_now, so the result may not be smaller. The 5-second
  // upper bound allows for a slow or preempted run.
  int64_t reference = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t now = unix_time_now();
  EXPECT_GE(now, reference);
  EXPECT_LE(now, reference + 5);
}

TEST(Clock, TicksNeverGoBackAndMidnightIsInRange) {
  uint64_t last = tick_count_ms();
  // A thousand back-to-back reads catch any step backwards. Equal values are allowed because calls
  // inside one millisecond see the same tick.
  for (int i = 0; i < 1000; i++) {
    uint64_t now = tick_count_ms();
    ASSERT_GE(now, last);
    last = now;
  }
  int64_t ms = ms_since_local_midnight();
  EXPECT_GE(ms, 0);
  // 86400000 is 24 × 3600 × 1000, so any value from 0 up to one millisecond before the next
  // midnight passes.
  EXPECT_LT(ms, 86400000);
  EXPECT_NE(high_resolution_counter(), 0u);
}

// Runs with TZ set to a fixed zone and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The old value is copied into old_ before setenv, because the pointer getenv returned need
    // not stay valid once TZ changes. had_ separates an empty TZ from an unset one.
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", zone, 1);
    // tzset makes the C library re-read TZ; without it, local-time conversions could keep the
    // previous zone.
    tzset();
  }
  ~ZoneGuard() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(Clock, LocalCtimeText) {
  ZoneGuard utc("UTC0");
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "Thu Jan  1 00:00:00 1970"},
      {741476948, "Wed Jun 30 21:49:08 1993"},
      {2147483647, "Tue Jan 19 03:14:07 2038"},
      {2147483648, "Tue Jan 19 03:14:08 2038"},  // no 2038 cliff
      {4102444800, "Fri Jan  1 00:00:00 2100"},
      {-1, ""},
      {INT64_MAX, ""},
  };
  // -1 and INT64_MAX expect an empty string rather than a date. The value streamed after the check
  // names the failing case.
  for (const Case& c : cases) EXPECT_EQ(local_ctime(c.seconds), c.text) << c.seconds;

  // east is built while utc is still alive, so east is destroyed first and TZ goes back through
  // UTC0 to its starting value.
  ZoneGuard east("XST-2");  // two hours east of UTC
  EXPECT_EQ(local_ctime(0), "Thu Jan  1 02:00:00 1970");
}

TEST(Sync, AutoResetEventPassesOneWaitPerSet) {
  AutoResetEvent event;
  EXPECT_FALSE(event.wait(0));
  event.set();
  event.set();  // still one signal
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.wait(0));

  std::thread setter([&] { event.set(); });
  // The setter may run before or after the wait starts; either way the signal must end the wait.
  // The 1 ms wait afterwards shows the signal was consumed.
  EXPECT_TRUE(event.wait(10000));
  setter.join();
  EXPECT_FALSE(event.wait(1));
}

// These are globals so the captureless lambda can reach them, and their static lifetime covers the
// detached thread.
std::atomic<int> g_ran{0};
AutoResetEvent g_ran_event;

TEST(Sync, ProcessIdAndDetachedThreads) {
  EXPECT_EQ(process_id(), uint32_t(::getpid()));
  int before = g_ran.load();
  ASSERT_TRUE(start_detached_thread([] {
    set_current_thread_name("a name longer than fifteen");
    g_ran++;
    g_ran_event.set();
  }));
  // A detached thread cannot be joined, so the event is how the test knows the increment happened
  // before it reads g_ran.
  ASSERT_TRUE(g_ran_event.wait(10000));
  EXPECT_EQ(g_ran.load(), before + 1);
}

}  // namespace
}  // namespace vx::os
