#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

// Events and threads. Locks are std::mutex and atomics are std::atomic; this
// holds what the standard library lacks.
namespace vx::os {

// A flag with a condition variable: set() wakes one waiter, or lets the next
// wait pass at once; a wait that returns true has consumed the signal.
class AutoResetEvent {
 public:
  void set();
  // True when signalled within timeout_ms (0 only polls).
  bool wait(uint32_t timeout_ms);
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

uint32_t process_id();

// Names the calling thread for debuggers and top (15 bytes are kept).
void set_current_thread_name(std::string_view name);

// Starts a detached thread running fn() without allocating on our side, so
// it works while memory is exhausted (state goes through statics). False when
// the OS refuses.
bool start_detached_thread(void (*fn)());

}  // namespace vx::os
