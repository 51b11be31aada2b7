#pragma once
// The one table of user-visible texts: 442 entries addressed by index, each
// a UTF-16 text whose parts (choice lists, a column's short and long name,
// file filters) are separated by zero units. The program carries the
// English entries; a translation replaces entries, a plain-text override
// file replaces single entries, and an entry whose translation does not
// fit the English one (other format directives, another number of parts)
// keeps its English text, so that a damaged or hostile file can never make
// a format go wrong.
//
// Threading: the table in use is set once at start, before other threads
// exist, and only read afterwards (texts(), text()).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

inline constexpr size_t kLanguageEntries = 442;
extern const std::array<std::string_view, kLanguageEntries> kEnglishTexts;

using LanguageEntries = std::vector<std::u16string>;

// The English entries, widened, "|" turned into the zero separator.
LanguageEntries english_entries();

// The format directives of a text in order ("%s", "%d", "%:.1d", "%Ld"...);
// "%%" is none.
std::vector<std::u16string> format_directives(std::u16string_view text);
// A translation may stand for the English entry when it has the same
// directives in the same order and the same number of parts.
bool translation_fits(std::u16string_view english, std::u16string_view translation);

// A translation block (UTF-16): a zero unit ends an entry, a unit of 1 is a
// part separator. Exactly kLanguageEntries entries, else none.
std::optional<LanguageEntries> split_translation(std::u16string_view text);

// Installs `translation` over `current` entry by entry; an entry that does
// not fit its English text stays as it was and is named in `report`.
void install_translation(const LanguageEntries& translation, LanguageEntries& current, std::string& report);

// Applies a plain-text override file: non-empty lines alternate between an
// English text and its translation ("\n", "\r", "\x" escapes, "|" a part
// separator, one "*" at the end dropped, "?" overrides nothing); each
// English text matches its first occurrence not matched before. Unknown
// keys, entries left English and refused translations go to `report`.
void apply_text_override(std::string_view file_bytes, LanguageEntries& current, std::string& report);

// The table the program uses (English until one is installed).
void install_texts(LanguageEntries entries);
// Entry i with its zero separators; empty for an index out of range.
std::u16string_view text(size_t i);
// The current text of the first entry whose English text is `english`
// (menus and labels written in English find their translation this way);
// `english` itself when no entry has it.
std::u16string_view translated(std::u16string_view english);

// Part `n` of entry i (parts are separated by zero units); empty when it
// has fewer.
std::u16string_view text_part(size_t i, size_t n);

}  // namespace vx
