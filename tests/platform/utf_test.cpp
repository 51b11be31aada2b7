/*
 * Checks conversion between UTF-16 and UTF-8. A surrogate pair becomes one four-byte sequence and
 * converts back. A lone surrogate is written as its own three-byte form and survives the round
 * trip. Malformed UTF-8 (stray, overlong, truncated or above U+10FFFF) decodes each byte as one
 * Latin-1 code unit and sets the error flag.
 */
#include <gtest/gtest.h>

#include "platform/utf.h"

namespace vx::os {
namespace {

TEST(Utf, SurrogatePairBecomesOneFourByteSequence) {
  std::u16string pair = u"\U0001F600";
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(utf16_to_utf8(pair), "\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_to_utf16("\xF0\x9F\x98\x80"), pair);
}

TEST(Utf, LoneSurrogateSurvivesRoundTrip) {
  std::u16string lone(1, char16_t(0xD800));
  std::string bytes = utf16_to_utf8(lone);
  EXPECT_EQ(bytes, "\xED\xA0\x80");
  EXPECT_EQ(utf8_to_utf16(bytes), lone);
}

TEST(Utf, InvalidBytesDecodeAsLatin1WithError) {
  struct Case {
    std::string in;
    std::u16string out;
    bool error;
  } cases[] = {
      {"abc", u"abc", false},
      {"\xC3\xA9", u"\u00E9", false},
      {"\xE9", u"\u00E9", true},
      {"\xC0\x80", u"\u00C0\u0080", true},        // overlong
      {"\xE2\x82", u"\u00E2\u0082", true},        // truncated
      {"\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080", true},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    // Cleared before each call, so a case that expects no error starts from false.
    bool error = false;
    EXPECT_EQ(utf8_to_utf16(c.in, &error), c.out) << c.in;
    EXPECT_EQ(error, c.error) << c.in;
  }
}

}  // namespace
}  // namespace vx::os
