#include "base/memory.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "platform/clock.h"
#include "platform/sync.h"

namespace vx {
namespace {

constexpr const char* message_format =
    "The system ran out of memory. Unable to allocate %zu bytes.\nPlease close some applications and press OK.";

thread_local size_t t_size_hint = 0;
std::atomic<bool> g_standing{false};
std::atomic<OutOfMemoryNotifier> g_notifier{nullptr};
std::atomic<void (*)(uint32_t)> g_sleep{&os::sleep_ms};

// Written only by the thread that won g_standing, read by the message thread
// it starts: a fixed buffer, because the heap is what ran out.
char g_message[192];

void write_stderr(const char* text) {
  std::fputs(text, stderr);
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

void show_message() {
  write_stderr(g_message);
  if (OutOfMemoryNotifier notify = g_notifier.load()) {
    notify(g_message);
  } else {
    // Without a dialog, the standing message lasts half a minute so that
    // stderr gets one line per half minute, not one per retry.
    g_sleep.load()(30000);
  }
  g_standing.store(false);
}

void new_handler() { wait_for_memory(t_size_hint); }

}  // namespace

std::string out_of_memory_message(size_t bytes) {
  char text[sizeof g_message];
  std::snprintf(text, sizeof text, message_format, bytes);
  return text;
}

void set_out_of_memory_notifier(OutOfMemoryNotifier notifier) { g_notifier.store(notifier); }

void install_memory_waiter() { std::set_new_handler(&new_handler); }

void wait_for_memory(size_t bytes) {
  if (!g_standing.exchange(true)) {
    std::snprintf(g_message, sizeof g_message, message_format, bytes);
    if (!os::start_detached_thread(&show_message)) {
      // No thread to spare: say it here and let the next round try again.
      write_stderr(g_message);
      g_standing.store(false);
    }
  }
  g_sleep.load()(1000);
}

bool out_of_memory_message_standing() { return g_standing.load(); }

void set_memory_wait_sleep(void (*sleep)(uint32_t ms)) { g_sleep.store(sleep ? sleep : &os::sleep_ms); }

AllocationSizeHint::AllocationSizeHint(size_t bytes) : previous_(t_size_hint) { t_size_hint = bytes; }
AllocationSizeHint::~AllocationSizeHint() { t_size_hint = previous_; }

}  // namespace vx
