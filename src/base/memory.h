#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Allocation that waits for memory instead of failing: when the heap is
// exhausted the allocating thread shows one message and retries every second
// until it succeeds. Only one message stands at a time, however many threads
// wait.
namespace vx {

// The message, with the requested size in bytes (0 when unknown).
std::string out_of_memory_message(size_t bytes);

// Shows the message to the user and returns once they have seen it (a
// dialog's OK). Runs on a thread of its own. It must not allocate much: the
// heap is exhausted.
using OutOfMemoryNotifier = void (*)(const char* message);
void set_out_of_memory_notifier(OutOfMemoryNotifier notifier);

// Makes operator new wait (std::set_new_handler). Start-up calls it once.
void install_memory_waiter();

// One round of waiting: shows the message for `bytes` unless one is standing,
// then sleeps a second. The new handler calls it; so may code that allocates
// through other means and retries.
void wait_for_memory(size_t bytes);
bool out_of_memory_message_standing();

// Replaces the one-second sleep (tests).
void set_memory_wait_sleep(void (*sleep)(uint32_t ms));

// The new handler cannot learn the size it failed on; code about to make a
// large allocation names it here so that the message can tell.
class AllocationSizeHint {
 public:
  explicit AllocationSizeHint(size_t bytes);
  ~AllocationSizeHint();
  AllocationSizeHint(const AllocationSizeHint&) = delete;
  AllocationSizeHint& operator=(const AllocationSizeHint&) = delete;

 private:
  size_t previous_;
};

}  // namespace vx
