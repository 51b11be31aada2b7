/*
 * Checks the text forms of sizes, speeds, durations and dates against exact strings at the points
 * where the unit or the precision changes. Table cases sit on both sides of each threshold, and
 * the date test compares with the platform's own local time text, so it passes in any time zone.
 */
#include "base/units_text.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/format.h"
#include "platform/clock.h"

namespace vx {
namespace {

TEST(UnitsText, SizesAtEveryThreshold) {
  struct Case {
    bool allow_bytes;
    uint64_t size;
    std::u16string text;
  } cases[] = {
      {true, 0, u"0 bytes"},
      {true, 512, u"512 bytes"},
      {false, 512, u"0.5 kB"},
      {true, 999, u"999 bytes"},
      {true, 1000, u"0.97 kB"},
      {false, 1000, u"0.9 kB"},
      {true, 10'239, u"9.99 kB"},   // f = 999: two decimals
      {true, 10'240, u"10.0 kB"},   // f = 1000: one decimal
      {true, 102'399, u"99.9 kB"},  // f = 9999
      {true, 102'400, u"100 kB"},   // f = 10000: no decimals
      {true, 1'023'999, u"999 kB"},
      {true, 1'024'000, u"0.97 MB"},
      {true, 1'500'000, u"1.43 MB"},
      {false, 1'500'000, u"1.4 MB"},
      {true, 1'048'575'999, u"999 MB"},
      {true, 1'048'576'000, u"0.97 GB"},
      {true, uint64_t{1} << 40, u"1024 GB"},
      {false, uint64_t{1} << 40, u"1024.0 GB"},
      // Far beyond 32 bits of hundredths: no wrap in the arithmetic.
      {true, UINT64_MAX, u"17179869183 GB"},
  };
  // Amounts are truncated, not rounded: 1000 bytes is 0.976 kB and shows as 0.97. With allow_bytes
  // false even 512 bytes shows in kB, and one decimal is used in every unit, so 1'500'000 gives
  // 1.4 MB where true gives 1.43 MB.
  for (const auto& c : cases) {
    EXPECT_EQ(format_size(c.allow_bytes, c.size), c.text) << c.allow_bytes << " " << c.size;
  }
}

TEST(UnitsText, Speed) {
  // Speeds keep one decimal and truncate: 500 bytes/s is 0.488 kB/s and shows as 0.4.
  EXPECT_EQ(format_speed(500), u"0.4 kB/s");
  EXPECT_EQ(format_speed(0), u"0.0 kB/s");
  EXPECT_EQ(format_speed(2'000'000), u"1.9 MB/s");
}

TEST(UnitsText, DurationsAtEveryThreshold) {
  struct Case {
    uint32_t seconds;
    std::u16string text;
  } cases[] = {
      {0, u"0s"},
      {59, u"59s"},
      {60, u"1m 0s"},
      {3599, u"59m 59s"},
      {3600, u"1h 0m"},
      {3629, u"1h 0m"},
      {3630, u"1h 1m"},  // rounds to the nearest minute
      {86'399, u"24h 0m"},
      {86'400, u"1d 0h"},
      {86'400 + 1799, u"1d 0h"},
      {86'400 + 1800, u"1d 1h"},
      {604'799, u"7d 0h"},
      {604'800, u"1w 0d"},
      {604'800 + 43'199, u"1w 0d"},
      {604'800 + 43'200, u"1w 1d"},
      {6'047'999, u"10w 0d"},
      {6'048'000, u"\u221E"},
      {UINT32_MAX, u"\u221E"},
  };
  // Two units are shown, and the lower one is rounded half up: 3630 s is 60.5 minutes and becomes
  // 1h 1m. Rounding can carry into the higher unit, so 86'399 s shows as 24h 0m. From 6'048'000 s,
  // ten weeks, the text is infinity.
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

TEST(UnitsText, Date) {
  const int64_t t = 1'000'000'000;
  // The expected text comes from the platform's local ctime. format_date must match it without the
  // trailing line feed.
  const std::string expected = os::local_ctime(t);
  ASSERT_FALSE(expected.empty());
  std::u16string wide(expected.begin(), expected.end());
  EXPECT_EQ(format_date(t), wide);
  EXPECT_EQ(wide.size(), 24u);  // "Sun Sep  9 01:46:40 2001", no line feed
  EXPECT_EQ(format_date(-1), u"invalid date");
}

}  // namespace
}  // namespace vx
