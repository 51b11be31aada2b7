/*
 * Builds the interface's size, speed, duration and date texts using integer arithmetic only,
 * formatted through wformat.
 */
#include "base/units_text.h"

#include "base/format.h"
#include "base/text_codec.h"
#include "platform/clock.h"

namespace vx {

std::u16string format_size(bool allow_bytes, uint64_t size) {
  if (allow_bytes && size < 1000) return wformat(u"%d bytes", static_cast<uint32_t>(size));

  // f is the size in hundredths of the unit, truncated. The sum of the split
  // parts equals size * 100 / unit without overflowing for any 64-bit size.
  auto hundredths = [size](uint64_t unit) { return size / unit * 100 + size % unit * 100 / unit; };
  // Example: 1000 bytes give f = 97 hundredths of a kB, shown with two decimals as "0.97 kB".
  // 25,690,112 bytes give f = 2450 in MB, shown as "24.5 MB".
  char16_t unit = u'k';
  uint64_t f = 0;
  // Each threshold is 1000 of the smaller unit, so a value moves up a unit instead of showing
  // "1000 kB".
  if (size < 1'024'000) {
    f = hundredths(1024);
  } else if (size < 1'048'576'000) {
    unit = u'M';
    f = hundredths(1'048'576);
  } else {
    unit = u'G';
    f = hundredths(1'073'741'824);
  }

  if (!allow_bytes) return wformat(u"%:.1Ld %cB", f / 10, unit);
  if (f >= 10'000) return wformat(u"%Ld %cB", f / 100, unit);
  if (f < 1000) return wformat(u"%:.2Ld %cB", f, unit);
  return wformat(u"%:.1Ld %cB", f / 10, unit);
}

std::u16string format_speed(uint64_t bytes_per_second) {
  std::u16string text = format_size(false, bytes_per_second);
  text += u"/s";
  return text;
}

std::u16string format_duration(uint32_t s) {
  if (s >= 6'048'000) return u"\u221E";
  if (s < 60) return wformat(u"%ds", s);
  if (s < 3600) return wformat(u"%dm %ds", s / 60, s % 60);
  // Above an hour, each branch rounds to the smallest unit it shows by adding half of that unit.
  // So 3600 gives "1h 0m", 266,400 gives "3d 2h" and 604,800 gives "1w 0d".
  if (s < 86'400) return wformat(u"%dh %dm", (s + 30) / 3600, ((s + 30) / 60) % 60);
  if (s >= 604'800) return wformat(u"%dw %dd", (s + 43'200) / 604'800, ((s + 43'200) / 86'400) % 7);
  return wformat(u"%dd %dh", (s + 1800) / 86'400, ((s + 1800) / 3600) % 24);
}

std::u16string format_date(int64_t unix_seconds) {
  const std::string text = os::local_ctime(unix_seconds);
  if (text.empty()) return u"invalid date";
  return ansi_to_wide(text);
}

}  // namespace vx
