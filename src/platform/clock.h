#pragma once
#include <cstdint>
#include <string>

// Wall-clock and monotonic time. Time is 64-bit everywhere in the program,
// so there is no 2038 cliff and no -1 for later years.
namespace vx::os {

// Seconds since 1970-01-01 00:00:00 UTC.
int64_t unix_time_now();

// Milliseconds of CLOCK_MONOTONIC: never jumps with the wall clock. Callers
// that keep 32-bit tick arithmetic truncate it themselves.
uint64_t tick_count_ms();

// Milliseconds since the last local midnight (0 to 86,399,999), for the log
// clock.
int64_t ms_since_local_midnight();

// Local time as ctime() prints it, without the line feed
// ("Wed Jun 30 21:49:08 1993"); "" for a negative time or one the C library
// cannot convert.
std::string local_ctime(int64_t unix_seconds);

// A fast, fine-grained counter (nanoseconds, arbitrary origin), only as an
// ingredient for seeding the random generator.
uint64_t high_resolution_counter();

// Sleeps at least ms milliseconds (restarted after signals).
void sleep_ms(uint32_t ms);

}  // namespace vx::os
