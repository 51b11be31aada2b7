/*
 * Counts nested enters of the recursive mutex and records the owner only on the outermost enter,
 * clearing it before the last unlock.
 */
#include "engine/engine_lock.h"

namespace vx {

void EngineLock::enter() {
  mutex_.lock();
  if (depth_.fetch_add(1, std::memory_order_relaxed) == 0)
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void EngineLock::leave() {
  if (depth_.fetch_sub(1, std::memory_order_relaxed) == 1)
    owner_.store(std::thread::id{}, std::memory_order_relaxed);
  mutex_.unlock();
}

}  // namespace vx
