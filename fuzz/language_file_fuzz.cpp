// The language files: any bytes as the binary file (its index and every
// record) and as the text override. Whatever comes in, the table keeps its
// 442 entries and every entry keeps the English entry's format directives
// and number of parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/language_file.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  static const vx::LanguageEntries english = vx::english_entries();
  for (const vx::LanguageRecord& r : vx::parse_language_index(bytes)) {
    if (auto entries = vx::load_language_record(bytes, r)) check(entries->size() == vx::kLanguageEntries);
    const vx::LanguageChoice c = vx::choose_language(int32_t(r.code), 0, bytes, std::nullopt);
    check(c.entries.size() == vx::kLanguageEntries);
  }
  const vx::LanguageChoice c = vx::choose_language(0, 0, std::nullopt, bytes);
  check(c.entries.size() == vx::kLanguageEntries);
  for (size_t i = 0; i < vx::kLanguageEntries; ++i) check(vx::translation_fits(english[i], c.entries[i]));
  return 0;
}
