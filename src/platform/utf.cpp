/*
 * Converts between UTF-16 and UTF-8 by hand, one code point at a time. The encoder joins surrogate
 * pairs and writes any other unit as its own 1- to 3-byte sequence. The decoder checks each lead
 * byte and its continuation bytes, and falls back to one Latin-1 unit for each byte it cannot
 * decode.
 */
#include "platform/utf.h"

namespace vx::os {

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text, bool* had_error) {
  std::u16string out;
  out.reserve(text.size());
  bool error = false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  for (size_t i = 0; i < n;) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
    } else if ((b & 0xE0) == 0xC0 && cont(i + 1) && b >= 0xC2) {
      out.push_back(char16_t(((b & 0x1F) << 6) | (p[i + 1] & 0x3F)));
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      char16_t c = char16_t(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
      // Rejects an overlong 3-byte form; surrogates in D800 to DFFF are accepted.
      if (c < 0x800) {
        error = true;
        out.push_back(b);
        ++i;
        continue;
      }
      out.push_back(c);
      i += 3;
    } else if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      char32_t c = (char32_t(b & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) |
                   (char32_t(p[i + 2] & 0x3F) << 6) | char32_t(p[i + 3] & 0x3F);
      // Rejects overlong forms and values past 0x10FFFF, such as those from leads 0xF5 to 0xF7.
      if (c < 0x10000 || c > 0x10FFFF) {
        error = true;
        out.push_back(b);
        ++i;
        continue;
      }
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
      i += 4;
    } else {
      error = true;
      out.push_back(b);
      // Only the bad byte is consumed: 0xE9 followed by "x" gives the unit 0xE9 and then "x".
      ++i;
    }
  }
  if (had_error) *had_error = error;
  return out;
}

}  // namespace vx::os
