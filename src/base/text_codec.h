#pragma once
// Conversions between 8-bit text (UTF-8, the ANSI code page, named code
// pages) and wide UTF-16 text.
//
// The "ANSI code page" is Windows-1252: Latin-1 with printable characters in
// 0x80-0x9F. Its conversions never fail.
#include <string>
#include <string_view>

namespace vx {

inline constexpr unsigned kCodePageAuto = 0;
inline constexpr unsigned kCodePageUtf8 = 65001;

// 8-bit text to wide text. Code page 0 is automatic: UTF-8 when the bytes are
// valid UTF-8, else the ANSI code page. kCodePageUtf8 decodes UTF-8 only,
// keeping invalid bytes as described at decode_utf8. Any other code page goes
// through the system converter, falling back to the ANSI code page when that
// code page is unknown.
std::u16string decode_text(unsigned code_page, std::string_view bytes);

// UTF-8 to wide text, one step per sequence. Overlong forms are written as
// decoded but set `had_error`; the 3-byte form of a surrogate is accepted
// (older files hold it); a byte that starts no complete sequence, and a
// 4-byte sequence above U+10FFFF, set `had_error` and give the unit of the
// same value as the byte.
std::u16string decode_utf8(std::string_view bytes, bool* had_error = nullptr);

// Wide text to UTF-8: a surrogate pair becomes one 4-byte sequence, a lone
// surrogate its own 3-byte sequence.
std::string wide_to_utf8(std::u16string_view text);

// The ANSI code page in both directions; a character it lacks becomes "?".
std::u16string ansi_to_wide(std::string_view text);
std::string wide_to_ansi(std::u16string_view text);

}  // namespace vx
