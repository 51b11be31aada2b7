/*
 * Converts between 8-bit text and UTF-16. A hand-written UTF-8 decoder never rejects input and
 * only flags errors, and a 32-entry table maps the 0x80-0x9F range of Windows-1252 in both
 * directions. decode_text chooses among these and the platform converter by code page, falling
 * back to ANSI.
 */
#include "base/text_codec.h"

#include <optional>

#include "platform/codepage.h"
#include "platform/utf.h"

namespace vx {
namespace {

constexpr unsigned kCodePageAnsi = 1252;

// Windows-1252 in 0x80-0x9F; the five bytes it leaves undefined map to the
// control character of the same value, as the system converter does.
constexpr char16_t kHighControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char to_ansi(char16_t c) {
  // Below 0x80 and in 0xA0-0xFF the code page matches Unicode, so the unit's low byte is the byte.
  // Only 0x80-0x9F needs the table search, and anything found nowhere becomes '?'.
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (unsigned i = 0; i < 32; ++i) {
    if (kHighControls[i] == c) return static_cast<char>(0x80 + i);
  }
  return '?';
}

}  // namespace

std::u16string decode_utf8(std::string_view bytes, bool* had_error) {
  std::u16string out;
  out.reserve(bytes.size());
  bool error = false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  auto cont = [&](size_t k) { return k < n && (p[k] & 0xC0) == 0x80; };
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      i += 1;
    } else if ((b & 0xE0) == 0xC0 && cont(i + 1)) {
      const char16_t v = static_cast<char16_t>(((b & 0x1F) << 6) | (p[i + 1] & 0x3F));
      // A two-byte form of a value up to 0x7F is overlong; it is still written and only flagged.
      if (v <= 0x7F) error = true;
      out.push_back(v);
      i += 2;
    } else if ((b & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      const char16_t v =
          static_cast<char16_t>(((b & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F));
      if (v <= 0x7FF) error = true;
      out.push_back(v);
      i += 3;
    } else if ((b & 0xF8) == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3) &&
               ((char32_t(b & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12)) <= 0x10FFFF) {
      // The range test before this branch uses only the bits from the lead byte and the first
      // continuation byte, which already decide whether U+10FFFF is passed: F4 90 80 80 gives
      // 0x110000 and is handled as one invalid byte.
      const char32_t v = (char32_t(b & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) |
                         (char32_t(p[i + 2] & 0x3F) << 6) | char32_t(p[i + 3] & 0x3F);
      if (v > 0xFFFF) {
        // Values above U+FFFF become a surrogate pair: U+1F600 gives u = 0xF600, then 0xD83D and
        // 0xDE00.
        const char32_t u = v - 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (u >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (u & 0x3FF)));
      } else {
        error = true;  // overlong
        out.push_back(static_cast<char16_t>(v));
      }
      i += 4;
    } else {
      error = true;
      // A byte that starts no complete sequence becomes the unit of the same value, so a lone 0xE9
      // becomes U+00E9, and decoding resumes at the next byte.
      out.push_back(b);
      i += 1;
    }
  }
  if (had_error) *had_error = error;
  return out;
}

std::u16string decode_text(unsigned code_page, std::string_view bytes) {
  if (code_page == kCodePageAuto) {
    bool error = false;
    std::u16string text = decode_utf8(bytes, &error);
    // On any error the whole text is decoded as ANSI, not only the bad bytes.
    return error ? ansi_to_wide(bytes) : text;
  }
  if (code_page == kCodePageUtf8) return decode_utf8(bytes);
  if (code_page == kCodePageAnsi) return ansi_to_wide(bytes);
  // A code page the platform converter does not know yields nothing and ends in the ANSI fallback
  // below.
  if (std::optional<std::u16string> text = os::decode_code_page(code_page, bytes)) {
    return std::move(*text);
  }
  return ansi_to_wide(bytes);
}

std::string wide_to_utf8(std::u16string_view text) { return os::utf16_to_utf8(text); }

std::u16string ansi_to_wide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char b = static_cast<unsigned char>(ch);
    out.push_back(b >= 0x80 && b < 0xA0 ? kHighControls[b - 0x80] : char16_t(b));
  }
  return out;
}

std::string wide_to_ansi(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A surrogate pair is one character, so one "?".
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    }
    out.push_back(to_ansi(c));
  }
  return out;
}

}  // namespace vx
