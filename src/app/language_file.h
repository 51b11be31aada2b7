#pragma once
// Choosing and loading the language: the binary language file (an index of
// translations, each a raw-DEFLATE block checked by size and SHA-1) and the
// plain-text override file, looked up in the settings folder first and
// then in the installed data folder. Every size and offset of the binary
// file is checked against the file before it is used; a record that fails
// any check gives no translation.
//
// Threading: at start, on the main thread, before other threads exist.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha1.h"
#include "config/language_table.h"

namespace vx {

inline constexpr uint32_t kLanguageFileVersion = 0x02460166;
inline constexpr size_t kLanguageRecordSize = 68;
inline constexpr size_t kLanguageHeaderSize = 32;
inline constexpr uint32_t kLanguageMaxBlock = 65536;  // sizes must be below this
inline constexpr size_t kLanguageMaxFile = 32u << 20;

struct LanguageRecord {
  uint32_t code = 0;  // the first four bytes of the ISO 639 name, little-endian
  std::u16string name;
  uint32_t offset = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  Sha1Digest digest;
};

// The records of a binary language file; empty when its header is wrong or
// the records do not fit in the file.
std::vector<LanguageRecord> parse_language_index(std::string_view file);
// The record's entries; none on any failure (sizes, bounds, digest,
// inflate, entry count).
std::optional<LanguageEntries> load_language_record(std::string_view file, const LanguageRecord& record);

// The language code of "de", "pt_BR.UTF-8"...: its first four bytes
// (before "_", "." or "@"), little-endian; 0 for "", "C" and "POSIX".
uint32_t language_code_of(std::string_view locale_name);

struct LanguageChoice {
  LanguageEntries entries;     // the table to install
  int32_t language = 0;        // the setting afterwards
  bool installed = false;      // a table (translation or English) was installed
  std::string report;          // the text file's mismatches and refused entries
};

// The choice for setting `language` (-1: `locale_code` decides) from the
// two files' bytes (none when missing).
LanguageChoice choose_language(int32_t language, uint32_t locale_code, const std::optional<std::string>& binary,
                               const std::optional<std::string>& text_override);

// At start: reads the files (settings folder, then the installed data
// folder), installs the table, writes the report to vellox.lang.log in the
// settings folder. Returns the warning to show (empty when none) and
// updates `language`.
std::u16string load_language(int32_t& language);

}  // namespace vx
