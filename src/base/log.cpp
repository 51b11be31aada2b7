/*
 * Keeps the most recent kLogCapacity lines in a ring inside one never-freed Store that every
 * function reaches through store() and guards with its mutex. log_text overwrites the oldest slot
 * and stamps it with a tick. log_line turns that tick into a time of day using the base taken by
 * log_start_clock. The notifier is called at most once until log_clear_pending resets the pending
 * flag. Strings, arrays and functions being dropped are moved into locals so that they are
 * destroyed after the lock is released.
 */
#include "base/log.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "platform/clock.h"

namespace vx {
namespace {

constexpr int64_t kMsPerDay = 86'400'000;

struct Entry {
  std::u16string text;
  uint64_t tick = 0;
};

struct Store {
  std::mutex mutex;
  std::array<Entry, kLogCapacity> ring;
  size_t next = 0;
  size_t count = 0;
  uint64_t start_tick = 0;
  int64_t start_ms_since_midnight = 0;
  std::function<void()> notifier;
  LogClock clock;
  std::atomic<int> pending{0};

  // An empty test function falls back to the system clock, so log_set_clock with empty members
  // restores it.
  uint64_t tick() const { return clock.tick_ms ? clock.tick_ms() : os::tick_count_ms(); }
  int64_t ms_since_midnight() const {
    return clock.ms_since_midnight ? clock.ms_since_midnight() : os::ms_since_local_midnight();
  }
};

Store& store() {
  // Never destroyed: other threads may still log while the process exits.
  static Store* s = new Store();
  return *s;
}

}  // namespace

void log_text(std::u16string_view text) {
  Store& s = store();
  std::u16string replaced;  // freed after the lock is released
  std::function<void()> notify;
  {
    std::lock_guard lock(s.mutex);
    // `next` is always the slot of the oldest line or of the first empty one, so writing there
    // drops the oldest line once the ring is full.
    Entry& e = s.ring[s.next];
    replaced = std::exchange(e.text, std::u16string(text));
    e.tick = s.tick();
    s.next = (s.next + 1) % kLogCapacity;
    if (s.count < kLogCapacity) ++s.count;
    // Copied under the lock so that a concurrent log_set_notifier cannot destroy the function
    // while it runs outside the lock.
    if (s.notifier && s.pending.exchange(1) == 0) notify = s.notifier;
  }
  if (notify) notify();
}

std::optional<std::u16string> log_line(size_t index) {
  Store& s = store();
  Entry entry;
  int64_t t = 0;
  {
    std::lock_guard lock(s.mutex);
    if (index >= s.count) return std::nullopt;
    // The oldest kept line sits `count` slots behind `next`, so with count 512 and next 3, index 0
    // reads slot 3.
    entry = s.ring[(s.next + kLogCapacity - s.count + index) % kLogCapacity];
    // A line logged before log_start_clock gives a negative offset, for example -5000.
    t = static_cast<int64_t>(entry.tick - s.start_tick) + s.start_ms_since_midnight;
  }
  t %= kMsPerDay;
  // That -5000 stays -5000 after the modulo, becomes 86395000 here, and prints as 23:59:55.
  if (t < 0) t += kMsPerDay;
  return wformat(u"[%.2d:%.2d:%.2d]  %s", (t / 3'600'000) % 24, (t / 60'000) % 60, (t / 1000) % 60,
                 entry.text);
}

size_t log_count() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  return s.count;
}

void log_clear() {
  Store& s = store();
  std::array<Entry, kLogCapacity> old;
  {
    std::lock_guard lock(s.mutex);
    // The old strings are freed when `old` leaves scope, after the lock is released.
    std::swap(old, s.ring);
    s.next = 0;
    s.count = 0;
  }
}

void log_start_clock() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.start_ms_since_midnight = s.ms_since_midnight();
  s.start_tick = s.tick();
}

void log_set_notifier(std::function<void()> notify) {
  Store& s = store();
  std::function<void()> old;
  {
    std::lock_guard lock(s.mutex);
    // The replaced notifier is likewise destroyed outside the lock.
    old = std::exchange(s.notifier, std::move(notify));
    s.pending.store(0);
  }
}

void log_clear_pending() { store().pending.store(0); }

void log_set_clock(LogClock clock) {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.clock = std::move(clock);
}

}  // namespace vx
