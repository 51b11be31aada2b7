#pragma once
// The log store: the most recent 512 lines with the time each was added,
// written from any thread and shown by the Logger pane.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text_codec.h"

namespace vx {

inline constexpr size_t kLogCapacity = 512;

// Adds a line; when the ring is full the oldest line goes.
void log_text(std::u16string_view text);

template <class... A>
void log_format(std::u16string_view fmt, const A&... args) {
  log_text(wformat(fmt, args...));
}

// 8-bit format; the result is read in the ANSI code page.
template <class... A>
void log_format8(std::string_view fmt, const A&... args) {
  log_text(ansi_to_wide(format(fmt, args...)));
}

// "[hh:mm:ss]  text" of line `index` (0 = the oldest kept), or nullopt when
// index >= log_count().
std::optional<std::u16string> log_line(size_t index);
size_t log_count();
void log_clear();

// Takes the clock base (time of day and tick count) for the displayed times.
// Called once at start-up before the first line.
void log_start_clock();

// The viewer's wake-up. It runs on the thread that adds a line, outside the
// store's lock, and only when the pending word goes from 0 to 1: however many
// lines arrive, one call is in flight until log_clear_pending(). An empty
// function removes the notifier. Setting one clears the pending word.
void log_set_notifier(std::function<void()> notify);
void log_clear_pending();

// Replaces the clock for tests; empty functions restore the system clock.
struct LogClock {
  std::function<uint64_t()> tick_ms;
  std::function<int64_t()> ms_since_midnight;
};
void log_set_clock(LogClock clock);

}  // namespace vx
