#pragma once
// The size, speed, duration and date texts of the interface.
#include <cstdint>
#include <string>

namespace vx {

// "512 bytes", "0.97 kB", "1.43 MB", "24.5 MB", "1024 GB" (no unit above GB).
// Without allow_bytes: always kB or larger with one decimal ("0.5 kB").
std::u16string format_size(bool allow_bytes, uint64_t size);

// format_size without bytes, then "/s" ("0.4 kB/s").
std::u16string format_speed(uint64_t bytes_per_second);

// "59s", "59m 59s", "1h 0m", "3d 2h", "1w 0d"; ten weeks or more is "∞".
std::u16string format_duration(uint32_t seconds);

// Local time as the C library's ctime() prints it, without the line feed, or
// "invalid date".
std::u16string format_date(int64_t unix_seconds);

}  // namespace vx
