#pragma once
#include <optional>
#include <string>
#include <string_view>

// Named code pages (the numbers Windows uses, as found in .torrent files and
// language files) decoded through iconv.
namespace vx::os {

// The iconv name of a code page number, or "" when the number is unknown.
std::string_view code_page_name(unsigned code_page);

// Decodes bytes in a named code page to UTF-16. Bytes that do not form a
// character of that code page become U+FFFD and decoding goes on. Returns
// nullopt only when the code page is unknown or iconv cannot convert from it.
std::optional<std::u16string> decode_code_page(unsigned code_page, std::string_view bytes);

}  // namespace vx::os
