/*
 * String helpers for narrow and UTF-16 text are written once as templates over the character type
 * and exposed through thin char and char16_t wrappers. Every split, token, line and trim result is
 * a view into the caller's text and stays valid only while that text does. url_decode and
 * base64_encode work on bytes and build new strings.
 */
#include "base/strings.h"

#include <algorithm>

namespace vx {
namespace {

template <class C>
Split<C> split(std::basic_string_view<C> text, C ch) {
  // Only the first occurrence counts: "a=b=c" split at '=' gives head "a" and rest "b=c". A
  // separator at the very end gives an empty but present rest, which is not the same as nullopt.
  const size_t at = text.find(ch);
  if (at == std::basic_string_view<C>::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

template <class C>
std::optional<std::basic_string_view<C>> token(std::optional<std::basic_string_view<C>>& cursor,
                                               C ch) {
  if (!cursor) return std::nullopt;
  Split<C> s = split(*cursor, ch);
  // Storing nullopt after the last token is what ends a loop over next_token: "a,b" yields "a",
  // then "b", then nullopt.
  cursor = s.rest;
  return s.head;
}

template <class C>
Split<C> line(std::basic_string_view<C> text) {
  Split<C> s = split(text, C('\n'));
  // The carriage return is dropped only when a line feed follows, so a "\r" ending the last line
  // stays in head.
  if (s.rest && !s.head.empty() && s.head.back() == C('\r')) s.head.remove_suffix(1);
  return s;
}

template <class C>
std::basic_string_view<C> trimmed(std::basic_string_view<C> text) {
  auto blank = [](C c) { return c == C(' ') || c == C('\t'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kGroupsPerLine = 15;

}  // namespace

Split<char> split_at(std::string_view text, char ch) { return split(text, ch); }
Split<char16_t> wsplit_at(std::u16string_view text, char16_t ch) { return split(text, ch); }

std::optional<std::string_view> next_token(std::optional<std::string_view>& cursor, char ch) {
  return token(cursor, ch);
}
std::optional<std::u16string_view> wnext_token(std::optional<std::u16string_view>& cursor,
                                               char16_t ch) {
  return token(cursor, ch);
}

Split<char> cut_line(std::string_view text) { return line(text); }
Split<char16_t> wcut_line(std::u16string_view text) { return line(text); }

std::string_view trim(std::string_view text) { return trimmed(text); }
std::u16string_view wtrim(std::u16string_view text) { return trimmed(text); }

size_t wcopy_bounded(std::span<char16_t> dst, std::u16string_view src) {
  if (dst.empty()) return 0;
  // One unit is kept back for the NUL, so a dst of 4 takes at most 3 units of src.
  const size_t n = std::min(src.size(), dst.size() - 1);
  src.copy(dst.data(), n);
  dst[n] = u'\0';
  return n;
}

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // Example: "a%2Fb+c" becomes "a/b c", while "%zz" and a "%" with fewer than two characters
      // after it are copied as they are.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string base64_encode(std::span<const uint8_t> data, bool line_breaks) {
  std::string out;
  if (data.empty()) return out;
  const size_t groups = (data.size() + 2) / 3;
  out.reserve(groups * 4 + (line_breaks ? (groups / kGroupsPerLine + 1) * 2 : 0));
  size_t in_line = 0;
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t left = data.size() - i;
    // Missing bytes of the last group count as zero. With 4 input bytes the second group has left
    // == 1, so it gives two characters and then "==".
    const uint32_t v = (uint32_t(data[i]) << 16) | (left > 1 ? uint32_t(data[i + 1]) << 8 : 0) |
                       (left > 2 ? uint32_t(data[i + 2]) : 0);
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(left > 1 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back(left > 2 ? kBase64[v & 63] : '=');
    if (line_breaks && ++in_line == kGroupsPerLine) {
      out += "\r\n";
      in_line = 0;
    }
  }
  // A partial last line still gets its CR LF. When the data ends on a full line, the loop has
  // already written the break, so it is not doubled.
  if (line_breaks && in_line != 0) out += "\r\n";
  return out;
}

std::string base64_encode(std::string_view data, bool line_breaks) {
  return base64_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      line_breaks);
}

}  // namespace vx
