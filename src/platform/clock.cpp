/*
 * Small POSIX clock helpers: wall-clock seconds, millisecond and nanosecond counters from
 * monotonic clocks, milliseconds since local midnight, a ctime-style local date text, and a sleep
 * that resumes after signals.
 */
#include "platform/clock.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace vx::os {

int64_t unix_time_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec);
}

uint64_t tick_count_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, tv_sec 5 and tv_nsec 250000000 give 5250.
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

int64_t ms_since_local_midnight() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t secs = ts.tv_sec;
  tm local{};
  int64_t ms = ts.tv_nsec / 1000000;
  // If the local time cannot be worked out, the UTC time of day is used instead.
  if (!localtime_r(&secs, &local)) return (int64_t(secs) % 86400) * 1000 + ms;
  return ((int64_t(local.tm_hour) * 60 + local.tm_min) * 60 + local.tm_sec) * 1000 + ms;
}

std::string local_ctime(int64_t unix_seconds) {
  if (unix_seconds < 0) return "";
  time_t secs = time_t(unix_seconds);
  // Negative times, and times that do not fit in time_t, give an empty string.
  if (int64_t(secs) != unix_seconds) return "";
  tm local{};
  if (!localtime_r(&secs, &local)) return "";
  // Fixed English names as ctime() has them, whatever the locale.
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (local.tm_wday < 0 || local.tm_wday > 6 || local.tm_mon < 0 || local.tm_mon > 11) return "";
  char text[64];
  // Gives the ctime layout without its trailing newline, with the day of the month padded to width
  // 3.
  int n = std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld", days[local.tm_wday],
                        months[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<long long>(local.tm_year) + 1900);
  if (n <= 0 || size_t(n) >= sizeof text) return "";
  return std::string(text, size_t(n));
}

uint64_t high_resolution_counter() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

void sleep_ms(uint32_t ms) {
  timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // nanosleep writes the time still left back into left, so a sleep cut short by a signal goes on
  // for only the rest of the time. Any other failure ends the sleep.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace vx::os
