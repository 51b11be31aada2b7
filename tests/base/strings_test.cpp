/*
 * Tests the string helpers against tables of inputs and exact outputs: splitting at a separator,
 * walking tokens with a cursor, cutting lines, trimming, bounded copying into a fixed buffer, URL
 * decoding and Base64 encoding. The narrow helpers are checked case by case, and their char16_t
 * twins (the w-prefixed names) get spot checks. A rest of std::nullopt means no separator was
 * found, which keeps it apart from a separator at the very end.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vx {
namespace {

TEST(Strings, SplitAt) {
  struct Case {
    std::string_view text;
    std::string_view head;
    // rest is nullopt when the separator is absent and an empty view when it is the last
    // character, as "novalue" and "key=" show.
    std::optional<std::string_view> rest;
  } cases[] = {
      {"key=value", "key", "value"},        {"key=", "key", ""},    {"=v=w", "", "v=w"},
      {"novalue", "novalue", std::nullopt}, {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only the first '=' splits, so "=v=w" gives an empty head and the rest "v=w".
    const Split<char> s = split_at(c.text, '=');
    EXPECT_EQ(s.head, c.head) << c.text;
    EXPECT_EQ(s.rest, c.rest) << c.text;
  }
  const Split<char16_t> w = wsplit_at(u"a|b|c", u'|');
  EXPECT_EQ(w.head, u"a");
  EXPECT_EQ(w.rest, std::u16string_view(u"b|c"));
}

TEST(Strings, NextTokenWalksToTheEnd) {
  std::optional<std::string_view> cursor = std::string_view("a,,b");
  std::vector<std::string> tokens;
  while (auto t = next_token(cursor, ',')) tokens.emplace_back(*t);
  // Two separators in a row yield an empty token between them. The last token is returned even
  // though no separator follows it, and after that the cursor becomes nullopt.
  EXPECT_EQ(tokens, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_FALSE(cursor.has_value());
  EXPECT_FALSE(next_token(cursor, ',').has_value());  // a spent cursor stays spent

  std::optional<std::u16string_view> wcursor = std::u16string_view(u"x y");
  EXPECT_EQ(wnext_token(wcursor, u' '), std::u16string_view(u"x"));
  EXPECT_EQ(wnext_token(wcursor, u' '), std::u16string_view(u"y"));
  EXPECT_FALSE(wcursor.has_value());
}

TEST(Strings, CutLine) {
  struct Case {
    std::string_view text;
    std::string_view head;
    std::optional<std::string_view> rest;
  } cases[] = {
      {"one\r\ntwo", "one", "two"},
      {"one\ntwo\n", "one", "two\n"},
      {"\r\nnext", "", "next"},
      {"\nnext", "", "next"},
      {"a\r\r\n", "a\r", ""},  // only one carriage return goes
      {"last\r", "last\r", std::nullopt},
  };
  for (const auto& c : cases) {
    // Only '\n' ends a line, and a single '\r' right before it is dropped along with it. A
    // trailing lone '\r' stays in the head and leaves rest as nullopt.
    const Split<char> s = cut_line(c.text);
    EXPECT_EQ(s.head, c.head) << c.text;
    EXPECT_EQ(s.rest, c.rest) << c.text;
  }
  EXPECT_EQ(wcut_line(u"w\r\nx").head, u"w");
}

TEST(Strings, TrimAndBoundedCopy) {
  EXPECT_EQ(wtrim(u" \t name \t"), u"name");
  EXPECT_EQ(wtrim(u" \t "), u"");
  EXPECT_EQ(trim("\tx y "), "x y");

  std::array<char16_t, 4> buf;
  buf.fill(u'#');
  // A buffer of 4 holds 3 characters plus a terminator, so "abcdef" copies 3, and the count
  // returned leaves out the terminator.
  EXPECT_EQ(wcopy_bounded(buf, u"abcdef"), 3u);
  EXPECT_EQ(std::u16string(buf.data()), u"abc");
  EXPECT_EQ(wcopy_bounded(buf, u""), 0u);
  EXPECT_EQ(buf[0], u'\0');
  // After the empty copy, buf still holds the 'b' and 'c' left over from "abc" behind the new
  // terminator, which is why buf[1] can prove nothing was written.
  EXPECT_EQ(wcopy_bounded(std::span<char16_t>(buf.data(), 0), u"abc"), 0u);
  EXPECT_EQ(buf[1], u'b');  // capacity 0 writes nothing
}

TEST(Strings, UrlDecode) {
  struct Case {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"a+b", "a b"},
      {"%41%62%2f%2F", "Ab//"},
      {"%00x", std::string("\0x", 2)},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"%%41", "%A"},
      {"", ""},
  };
  // Malformed escapes pass through as literal text: a trailing %, too few digits, or non-hex
  // digits. In "%%41" the first % stays and the %41 after it decodes, and "%00" yields a real NUL
  // byte.
  for (const auto& c : cases) EXPECT_EQ(url_decode(c.in), c.out) << c.in;
}

TEST(Strings, Base64) {
  struct Case {
    std::string in;
    bool breaks;
    std::string out;
  } cases[] = {
      {"", false, ""},
      {"", true, ""},
      {"a", false, "YQ=="},
      {"ab", false, "YWI="},
      {"abc", false, "YWJj"},
      {"abc", true, "YWJj\r\n"},
      {"\xFB\xFF", false, "+/8="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.in, c.breaks), c.out) << c.in;

  // 45 input bytes make exactly 60 output characters (45 / 3 * 4), so with breaks the one line
  // ends at 60 and the total is 62.
  const std::string line45(45, 'x');
  const std::string one_line = base64_encode(line45, true);
  EXPECT_EQ(one_line.size(), 62u);
  EXPECT_EQ(one_line.substr(60), "\r\n");
  EXPECT_EQ(one_line.find('\r'), 60u);

  // 46 bytes spill one byte into a second line, "eA==", which gets its own CRLF.
  const std::string two = base64_encode(std::string(46, 'x'), true);
  EXPECT_EQ(two.substr(60, 2), "\r\n");
  EXPECT_EQ(two.substr(62), "eA==\r\n");
  EXPECT_EQ(base64_encode(std::string(46, 'x'), false).find('\r'), std::string::npos);
}

}  // namespace
}  // namespace vx
