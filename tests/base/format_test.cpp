#include "base/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vx {
namespace {

std::u16string widen(std::string_view s) {
  std::u16string out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// One row: the same format and arguments through both twins.
struct Row {
  std::string fmt;
  std::string want;
  std::string got8;
  std::u16string got16;
};

template <class... A>
Row row(std::string want, std::string fmt, const A&... args) {
  return {fmt, std::move(want), format(fmt, args...), wformat(widen(fmt), args...)};
}

void check(const std::vector<Row>& rows) {
  for (const auto& r : rows) {
    EXPECT_EQ(r.got8, r.want) << "8-bit twin, format \"" << r.fmt << "\"";
    EXPECT_EQ(r.got16, widen(r.want)) << "wide twin, format \"" << r.fmt << "\"";
  }
}

TEST(Format, IntegerConversions) {
  check({
      row("a%b", "a%%b"),
      row("42", "%d", 42),
      row("-42", "%i", -42),
      row("42", "%ld", 42),
      row("4294967295", "%u", -1),
      row("ff FF", "%x %X", 255, 255),
      row("17", "%o", 15),
      row("101", "%b", 5),
      row("0", "%b", 0),
      row("+5 -5 5", "%+d %+d %+u", 5, -5, 5u),
      row("0xff 0XFF", "%#x %#X", 255, 255),
      row("0x00ff", "%#06x", 255),
      row("  007", "%5.3d", 7),
      row("007  |", "%-5.3d|", 7),
      row("0", "%.0d", 0),
      row("5", "%.d", 5),
      row("42   |", "%-5d|", 42),
      row("-0042", "%05d", -42),
      row("-42  ", "%-05d", -42),  // "-" cancels "0"
      row("   42", "%*d", 5, 42),
      row("42   |", "%*d|", -5, 42),  // negative "*" width left-justifies
      row("007", "%.*d", 3, 7),
      row("7", "%.*d", -2, 7),  // a "*" precision below 1 counts as 0
  });
}

TEST(Format, IntegersAre32BitWithoutL) {
  check({
      row("5", "%d", (std::int64_t{1} << 32) | 5),
      row("-1", "%d", std::uint32_t{0xFFFFFFFF}),
      row("4294967295", "%u", std::int64_t{-1}),
      row("-1", "%Ld", std::int64_t{-1}),
      row("-1", "%Ld", -1),  // a 32-bit argument sign-extends under "L"
      row("100000000", "%LX", std::uint64_t{1} << 32),
      row("18446744073709551615", "%Lu", std::numeric_limits<std::uint64_t>::max()),
      row("-9223372036854775808", "%Ld", std::numeric_limits<std::int64_t>::min()),
      row("4294967296 7", "%Lu %d", std::uint64_t{1} << 32, 7),  // "L" takes one argument
      row("65 1 0", "%d %d %d", 'A', true, false),
  });
}

TEST(Format, FixedPoint) {
  check({
      row("123.4", "%:.1d", 1234), row("0.5", "%:.1d", 5), row("0.0", "%:.1d", 0),
      row("0.05", "%:.2d", 5), row("0.07", "%:.2d", 7), row("12.345", "%:.3d", 12345),
      row("1.000", "%:.3d", 1000), row("-1.5", "%:.1d", -15),
      row("  0.5", "%:5.1d", 5),                                    // the width counts the point
      row("1.43 MB", "%:.2d %cB", 143, 'M'), row("12", "%:d", 12),  // no precision: a plain integer
  });
}

TEST(Format, CharactersStringsAndPointers) {
  const char* null_text = nullptr;
  const char buffer[16] = "hi";
  check({
      row("A", "%c", 'A'),
      row("  A|A  |", "%3c|%-3c|", 'A', 'A'),
      row("A", "%c", 0x141),  // low 8 bits
      row("abc", "%s", "abc"),
      row("            abc", "%15s", "abc"),
      row("abc  |", "%-5s|", std::string("abc")),
      row("   ab", "%05s", "ab"),  // "0" is ignored for strings
      row("ab", "%.2s", std::string_view("abc")),
      row("ab", "%.*s", 2, "abc"),
      row("", "%.*s", -3, "abc"),
      row("hi", "%s", buffer),
      row("<NULL>", "%s", null_text),
      row("<NU", "%.3s", null_text),
      row("<NULL>", "%S", nullptr),
      row("0x00001234", "%p", reinterpret_cast<const void*>(std::uintptr_t{0x1234})),
      row("0x00000000", "%p", nullptr),
      row("0x123456789a", "%p", reinterpret_cast<const void*>(std::uintptr_t{0x123456789a})),
  });
}

TEST(Format, StringWidthsAcrossTwins) {
  const std::u16string wide = u"\u00E9\u4E2D!";
  const char16_t* null_wide = nullptr;
  // 8-bit twin: %S keeps the low 8 bits of each unit.
  EXPECT_EQ(format("%S", wide), "\xE9\x2D!");
  EXPECT_EQ(format("%S", u"ab"), "ab");
  // Wide twin: %s takes wide text, %S widens bytes as Latin-1.
  EXPECT_EQ(wformat(u"%s|%S", wide, "\xE9"), u"\u00E9\u4E2D!|\u00E9");
  EXPECT_EQ(wformat(u"%-4s|", u"ab"), u"ab  |");
  EXPECT_EQ(wformat(u"%s", null_wide), u"<NULL>");
  EXPECT_EQ(wformat(u"%c", 0xE9), u"\u00E9");
  // Text with an embedded NUL keeps its known length.
  EXPECT_EQ(format("%s", std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Format, UrlEncodedBytes) {
  std::array<std::uint8_t, 20> hash{};
  hash[0] = 0x00;
  hash[1] = 0x41;
  hash[2] = 0x2D;
  hash[3] = 0xFF;
  const std::string encoded = format("%.20U", hash.data());
  EXPECT_EQ(encoded.substr(0, 10), "%00A%2d%ff");
  EXPECT_EQ(encoded.size(), 10u + 16 * 3);  // all 20 bytes, NULs included

  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"azAZ09", "azAZ09"},
      {"-._~", "%2d%2e%5f%7e"},
      {" /+", "%20%2f%2b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format("%U", c.in), c.want) << c.in;
    EXPECT_EQ(format("%U", c.in.c_str()), c.want) << c.in;  // string length without a precision
  }
  EXPECT_EQ(format("%8U|", "a b"), "a%20b|");  // width is ignored
  // A known extent bounds the count even when the precision asks for more.
  EXPECT_EQ(format("%.20U", std::string("ab")), "ab");
}

TEST(Format, RawBytes) {
  const std::uint8_t bytes[6] = {'a', 0, 'b', 0, 'c', 'd'};
  EXPECT_EQ(format("[%.*m]", 0, bytes), "[]");
  EXPECT_EQ(format("[%.4m]", bytes), std::string("[a\0b\0]", 6));
  EXPECT_EQ(format("%.6m", &bytes[0]), std::string("a\0b\0cd", 6));
  const std::vector<std::uint8_t> four = {1, 2, 3, 4};
  EXPECT_EQ(format("%.20m", four), std::string("\1\2\3\4"));
  EXPECT_EQ(format("[%m]", bytes), "[]");  // no precision copies nothing
}

TEST(Format, WideTwinSkipsUAndM) {
  const std::uint8_t bytes[4] = {'x', 'y', 'z', 'w'};
  EXPECT_EQ(wformat(u"%.4U%.4m%d", 5), u"5");
  EXPECT_EQ(wformat(u"<%.4U%.4m>%s", u"next"), u"<>next");
  EXPECT_EQ(format("%.4U%.4m", bytes, bytes), "xyzwxyzw");
}

TEST(Format, HarmlessOnSlips) {
  const std::uint8_t* null_bytes = nullptr;
  check({
      row("[]", "[%d]"),                                 // missing integer
      row("[<NULL>]", "[%s]"),                           // missing string
      row("[<NULL>]", "[%s]", 42),                       // integer for a string
      row("[]", "[%d]", "text"),                         // string for an integer
      row("[]", "[%c]", "text"), row("7", "%y%d", 7),    // unknown letter: no argument consumed
      row("abc", "abc%"),                                // "%" at the end
      row("ab", "ab%-5"), row("1 2", "%d %d", 1, 2, 3),  // extra arguments are ignored
  });
  EXPECT_EQ(format("[%.4U][%.4m]", null_bytes, null_bytes), "[][]");
  // Wild "*" values cap the padding instead of exhausting memory.
  EXPECT_LE(format("%*d", std::numeric_limits<int>::min(), 1).size(), 70000u);
}

}  // namespace
}  // namespace vx
