#include "base/text_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"

namespace vx {
namespace {

TEST(TextCodec, Utf8DecoderErrorRules) {
  struct Case {
    std::string in;
    std::u16string out;
    bool error;
  } cases[] = {
      {"plain", u"plain", false},
      {"\xC3\xA9", u"\u00E9", false},
      {"\xE4\xB8\xAD", u"\u4E2D", false},
      {"\xF0\x9F\x98\x80", u"\U0001F600", false},
      {"\xED\xA0\x80", std::u16string(1, char16_t(0xD800)), false},  // 3-byte surrogate form
      {"\xC1\x81", u"A", true},                                      // overlong 2-byte, value kept
      {"\xE0\x81\x81", u"A", true},                                  // overlong 3-byte
      {"\xF0\x80\x81\x81", u"A", true},                              // overlong 4-byte, low 16 bits
      {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080", true},       // above U+10FFFF
      {"\xE9", u"\u00E9", true},                                     // lone lead byte
      {"\x80z", u"\u0080z", true},                                   // stray continuation
      {"\xE4\xB8", u"\u00E4\u00B8", true},                           // truncated
      {"\xC3(", u"\u00C3(", true},                                   // wrong continuation
  };
  for (const auto& c : cases) {
    bool error = !c.error;
    EXPECT_EQ(decode_utf8(c.in, &error), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(error, c.error) << testing::PrintToString(c.in);
  }
}

TEST(TextCodec, DecodeTextAutomaticAndUtf8Only) {
  EXPECT_EQ(decode_text(kCodePageAuto, "\xE9"), u"\u00E9");
  EXPECT_EQ(decode_text(kCodePageAuto, "\xC3\xA9"), u"\u00E9");
  // Any error sends the whole text to the ANSI code page.
  EXPECT_EQ(decode_text(kCodePageAuto, "\xC3\xA9 \x80"), u"\u00C3\u00A9 \u20AC");
  EXPECT_EQ(decode_text(kCodePageAuto, "\xC1\x81"), u"\u00C1\u0081");
  // UTF-8 only keeps the decoder's own reading.
  EXPECT_EQ(decode_text(kCodePageUtf8, "\xC3\xA9 \x80"), u"\u00E9 \u0080");
  EXPECT_EQ(decode_text(kCodePageUtf8, std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
}

TEST(TextCodec, NamedCodePagesThroughIconv) {
  EXPECT_EQ(decode_text(1251, "\xCF\xF0\xE8\xE2\xE5\xF2"), u"\u041F\u0440\u0438\u0432\u0435\u0442");
  EXPECT_EQ(decode_text(932, "\x93\xfa\x96\x7b abc"), u"\u65E5\u672C abc");
  EXPECT_EQ(decode_text(936, "\xD6\xD0"), u"\u4E2D");
  EXPECT_EQ(decode_text(1252, "\x80\xE9"), u"\u20AC\u00E9");
  // A byte that is no character of the code page does not stop decoding.
  EXPECT_EQ(decode_text(932, "\x82\xA0\x82"), u"\u3042\uFFFD");
  // An unknown code page falls back to the ANSI code page.
  EXPECT_EQ(decode_text(4242, "\x80\xE9"), u"\u20AC\u00E9");
  EXPECT_EQ(os::code_page_name(950), "CP950");
  EXPECT_FALSE(os::decode_code_page(4242, "x").has_value());
  // Long input crosses the converter's chunk boundary.
  const std::string many(10000, '\xC0');
  EXPECT_EQ(decode_text(1251, many), std::u16string(10000, u'\u0410'));
}

TEST(TextCodec, WideToUtf8) {
  EXPECT_EQ(wide_to_utf8(u"\U0001F600"), "\xF0\x9F\x98\x80");  // one 4-byte sequence
  EXPECT_EQ(wide_to_utf8(u"a\u00E9\u4E2D"), "a\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(wide_to_utf8(std::u16string(1, char16_t(0xDC00))), "\xED\xB0\x80");
  // What is written reads back unchanged.
  const std::u16string mixed = u"x\U00010000\u07FF\u0800\U0010FFFF";
  bool error = true;
  EXPECT_EQ(decode_utf8(wide_to_utf8(mixed), &error), mixed);
  EXPECT_FALSE(error);
}

TEST(TextCodec, AnsiBothWays) {
  EXPECT_EQ(ansi_to_wide("A\x80\x81\x9F\xFF"), u"A\u20AC\u0081\u0178\u00FF");
  EXPECT_EQ(wide_to_ansi(u"A\u20AC\u0081\u0178\u00FF"), "A\x80\x81\x9F\xFF");
  EXPECT_EQ(wide_to_ansi(u"\u4E2D\U0001F600."), "??.");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(wide_to_ansi(ansi_to_wide(all)), all);
}

}  // namespace
}  // namespace vx
