#pragma once
// The one lock around engine state. The network thread holds it for all of
// its work and lets go only while it waits for sockets; the window thread
// takes it around every read or change of engine state and must not block
// while holding it. It may be taken again by the thread that holds it.
#include <atomic>
#include <mutex>
#include <thread>

#include "base/check.h"
#include "base/thread_annotations.h"

namespace vx {

class CAPABILITY("engine lock") EngineLock {
 public:
  void enter() ACQUIRE();
  void leave() RELEASE();
  // How often the holder has entered; 0 when nobody holds the lock. Only
  // meaningful to the holder.
  int depth() const { return depth_.load(std::memory_order_relaxed); }
  bool held_by_this_thread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

  // For code that runs under the lock by contract (a callback the lock's
  // holder makes): tells the analysis, and checks in test builds.
  void assert_held() const ASSERT_CAPABILITY(this) { VX_ASSERT(held_by_this_thread()); }

  // Scoped hold.
  class SCOPED_CAPABILITY Guard {
   public:
    explicit Guard(EngineLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.enter(); }
    ~Guard() RELEASE() { lock_.leave(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    EngineLock& lock_;
  };

 private:
  std::recursive_mutex mutex_;
  std::atomic<int> depth_{0};
  std::atomic<std::thread::id> owner_{};
};

}  // namespace vx
