/*
 * Supplies what the standard library lacks: an auto-reset event built from a mutex, a condition
 * variable and a flag, plus the process id, thread naming and a detached thread start through
 * pthreads.
 */
#include "platform/sync.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace vx::os {

void AutoResetEvent::set() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_one();
}

bool AutoResetEvent::wait(uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // The predicate form rechecks the flag after spurious wake-ups; on timeout the flag is left as
  // it was.
  if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

void AutoResetEvent::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return signalled_; });
  signalled_ = false;
}

uint32_t process_id() { return uint32_t(::getpid()); }

void set_current_thread_name(std::string_view name) {
  char text[16] = {};
  // Linux keeps at most 16 bytes including the terminating zero, so at most 15 are copied into the
  // zeroed buffer.
  std::memcpy(text, name.data(), name.size() < 15 ? name.size() : 15);
  ::pthread_setname_np(::pthread_self(), text);
}

bool start_detached_thread(void (*fn)()) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  static_assert(sizeof(void*) == sizeof(void (*)()));
  int rc = ::pthread_create(
      &thread, &attr,
      [](void* f) -> void* {
        reinterpret_cast<void (*)()>(f)();
        return nullptr;
      },
      reinterpret_cast<void*>(fn));
  ::pthread_attr_destroy(&attr);
  return rc == 0;
}

}  // namespace vx::os
