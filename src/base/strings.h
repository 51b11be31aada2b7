#pragma once
// Small string helpers shared by every subsystem: splitting, tokens, lines,
// trimming, bounded copies, URL decoding and base64.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vx {

// The text before a separator and, when the separator occurs, the text after
// it.
template <class C>
struct Split {
  std::basic_string_view<C> head;
  std::optional<std::basic_string_view<C>> rest;
};

// Splits at the first `ch`; `rest` is empty (nullopt) when `ch` is absent and
// `head` is then the whole text.
Split<char> split_at(std::string_view text, char ch);
Split<char16_t> wsplit_at(std::u16string_view text, char16_t ch);

// Returns the token at the cursor up to the next `ch` and moves the cursor
// past it. The last token (no `ch` left) sets the cursor to nullopt; a
// nullopt cursor yields nullopt.
std::optional<std::string_view> next_token(std::optional<std::string_view>& cursor, char ch);
std::optional<std::u16string_view> wnext_token(std::optional<std::u16string_view>& cursor,
                                               char16_t ch);

// Cuts the first line: `head` is the text before the first line feed, less
// one carriage return just before it; `rest` starts the next line, nullopt
// when there is no line feed (then `head` is the whole text).
Split<char> cut_line(std::string_view text);
Split<char16_t> wcut_line(std::u16string_view text);

// Without spaces and tabs at either end.
std::string_view trim(std::string_view text);
std::u16string_view wtrim(std::u16string_view text);

// Copies at most dst.size() - 1 units of src and a terminating NUL into a
// fixed buffer (display texts); an empty dst gets nothing. Returns the units
// copied, without the NUL.
size_t wcopy_bounded(std::span<char16_t> dst, std::u16string_view src);

// "+" becomes a space and "%" with two hex digits (either case) the byte
// they give; any other "%" stays as it is.
std::string url_decode(std::string_view text);

// Base64 with the standard alphabet and "=" padding. With line_breaks a CR LF
// follows every 60 characters and ends the text (once).
std::string base64_encode(std::span<const uint8_t> data, bool line_breaks);
std::string base64_encode(std::string_view data, bool line_breaks);

}  // namespace vx
