#pragma once
#include <string>
#include <string_view>

// UTF-16 <-> UTF-8 at the OS boundary (file names, environment, sockets).
namespace vx::os {

// A surrogate pair becomes one 4-byte sequence; a lone surrogate is written
// as its own 3-byte sequence so that no unit is lost.
std::string utf16_to_utf8(std::u16string_view text);

// Strict-enough decoder for names the OS hands us: valid UTF-8 (including the
// 3-byte form of surrogates that older files hold) decodes normally; a byte
// that does not start a valid sequence becomes the unit of the same value
// (Latin-1), so decoding never fails. `had_error` reports such bytes.
std::u16string utf8_to_utf16(std::string_view text, bool* had_error = nullptr);

}  // namespace vx::os
