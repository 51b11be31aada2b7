#pragma once
// Wide text for tests: the program's strings are UTF-16, test literals and
// paths are UTF-8.
#include <string>
#include <string_view>

#include "platform/utf.h"

namespace vx::test {

inline std::u16string wide(std::string_view utf8) { return os::utf8_to_utf16(utf8); }
inline std::string narrow(std::u16string_view text) { return os::utf16_to_utf8(text); }

}  // namespace vx::test
