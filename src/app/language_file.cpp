/*
 * Picks and installs the interface language at start. Both language files are read from the
 * settings folder or else the installed data folder, with a size cap. choose_language turns the
 * setting or the locale into a code and finds it in the index that parse_language_index reads.
 * load_language_record checks the record's bounds and SHA-1 before inflating it. load_language
 * installs the chosen table and writes any report to vellox.lang.log.
 */
#include "app/language_file.h"

#include <cstring>

#include "base/text_codec.h"
#include "config/settings_folder.h"
#include "platform/file.h"
#include "platform/user_dirs.h"
#include "web/inflate.h"

namespace vx {

namespace {

constexpr char kSignature[] = "Vellox Language File\n";

// Little-endian: the bytes 01 02 00 00 give 0x0201.
uint32_t read32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::optional<std::string> read_capped(const std::u16string& path) {
  os::PathInfo info;
  // A failed stat, a non-regular file or one over kLanguageMaxFile (32 MiB) gives nothing, so an
  // oversized file is never read into memory.
  if (os::path_info(path, info) != 0 || !info.regular || info.size > kLanguageMaxFile) return std::nullopt;
  return os::read_whole_file(path);
}

// The file in the settings folder, else in the installed data folder
// (PREFIX/share/vellox/lang beside PREFIX/bin).
std::optional<std::string> find_language_file(std::u16string_view name) {
  if (auto bytes = read_capped(data_file_path(name))) return bytes;
  if (std::optional<std::u16string> bin = os::program_folder()) {
    // Dropping the last component of the program folder gives PREFIX: "/usr/bin" becomes "/usr",
    // then "/usr/share/vellox/lang/NAME".
    const size_t slash = bin->rfind(u'/');
    if (slash != std::u16string::npos)
      if (auto bytes = read_capped(bin->substr(0, slash) + u"/share/vellox/lang/" + std::u16string(name))) return bytes;
  }
  return std::nullopt;
}

}  // namespace

std::vector<LanguageRecord> parse_language_index(std::string_view file) {
  if (file.size() < kLanguageHeaderSize) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  // The signature field is 24 bytes; the zeroed buffer means the bytes after the text must be zero
  // too.
  char signature[24] = {};
  std::memcpy(signature, kSignature, sizeof kSignature - 1);
  if (std::memcmp(p, signature, 24) != 0 || read32(p + 24) != kLanguageFileVersion) return {};
  // The count is one byte, so at most 255 records; 255 × 68 cannot overflow the size check below.
  const size_t count = p[28];
  if (file.size() < kLanguageHeaderSize + count * kLanguageRecordSize) return {};
  std::vector<LanguageRecord> records;
  for (size_t i = 0; i < count; ++i) {
    // Record layout: code at 0, a 32-byte NUL-padded name at 4, offset at 36, the two sizes at 40
    // and 44, and the SHA-1 at 48.
    const unsigned char* r = p + kLanguageHeaderSize + i * kLanguageRecordSize;
    LanguageRecord rec;
    rec.code = read32(r);
    const char* name = reinterpret_cast<const char*>(r + 4);
    rec.name = decode_utf8(std::string_view(name, strnlen(name, 32)));
    rec.offset = read32(r + 36);
    rec.compressed_size = read32(r + 40);
    rec.uncompressed_size = read32(r + 44);
    std::memcpy(rec.digest.bytes.data(), r + 48, 20);
    records.push_back(std::move(rec));
  }
  return records;
}

std::optional<LanguageEntries> load_language_record(std::string_view file, const LanguageRecord& record) {
  if (record.compressed_size >= kLanguageMaxBlock || record.uncompressed_size >= kLanguageMaxBlock) return std::nullopt;
  // Summed in 64 bits, so an offset near UINT32_MAX cannot wrap past the check.
  if (uint64_t(record.offset) + record.compressed_size > file.size()) return std::nullopt;
  const std::string_view packed = file.substr(record.offset, record.compressed_size);
  // The digest covers the compressed bytes, so it is checked before anything is inflated.
  if (!(sha1_hash(packed) == record.digest)) return std::nullopt;
  std::string text(record.uncompressed_size, '\0');
  size_t out_size = text.size();
  size_t in_size = packed.size();
  // The output must fill exactly the declared size; short output is refused.
  if (inflate_buffer(reinterpret_cast<uint8_t*>(text.data()), &out_size,
                     reinterpret_cast<const uint8_t*>(packed.data()), &in_size) != inflate_result::ok ||
      out_size != text.size())
    return std::nullopt;
  return split_translation(decode_utf8(text));
}

uint32_t language_code_of(std::string_view locale_name) {
  // "pt_BR.UTF-8" keeps "pt", giving 'p' | 't' << 8 = 0x7470; a longer name keeps only its first
  // four bytes.
  const size_t end = locale_name.find_first_of("_.@");
  std::string_view lang = locale_name.substr(0, end);
  if (lang.empty() || lang == "C" || lang == "POSIX") return 0;
  uint32_t code = 0;
  for (size_t i = 0; i < 4 && i < lang.size(); ++i) code |= uint32_t(static_cast<unsigned char>(lang[i])) << (8 * i);
  return code;
}

LanguageChoice choose_language(int32_t language, uint32_t locale_code, const std::optional<std::string>& binary,
                               const std::optional<std::string>& text_override) {
  LanguageChoice c;
  const uint32_t code = language == -1 ? locale_code : uint32_t(language);
  std::vector<LanguageRecord> records;
  if (binary) records = parse_language_index(*binary);
  // English is the base table; a translation is installed over it, so entries it lacks stay
  // English.
  c.entries = english_entries();
  if (code == 0) {
    c.installed = true;
  } else {
    const LanguageRecord* found = nullptr;
    for (const LanguageRecord& r : records)
      if (r.code == code) {
        found = &r;
        break;
      }
    if (!found) return c;  // English stays; the text file is not read
    std::optional<LanguageEntries> translation = load_language_record(*binary, *found);
    // A record that fails any check also leaves English in place and skips the text override.
    if (!translation) return c;
    install_translation(*translation, c.entries, c.report);
    c.language = int32_t(code);
    c.installed = true;
  }
  if (text_override) apply_text_override(*text_override, c.entries, c.report);
  return c;
}

std::u16string load_language(int32_t& language) {
  uint32_t locale = 0;
  // The first variable that is set and non-empty decides; the later ones are not read.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (std::optional<std::u16string> value = os::get_env(name); value && !value->empty()) {
      locale = language_code_of(wide_to_utf8(*value));
      break;
    }
  LanguageChoice c = choose_language(language, locale, find_language_file(u"vellox.lang"),
                                     find_language_file(u"vellox.lang.txt"));
  language = c.language;
  if (c.installed) install_texts(std::move(c.entries));
  if (c.report.empty()) return {};
  os::write_private_file(data_file_path(u"vellox.lang.log"), c.report);  // owner only, as all in the folder
  return std::u16string(text(225));
}

}  // namespace vx
