// The language table: the built-in English entries, a good translation
// from the binary file, each damaged form of that file (which leaves
// English), entries whose format directives or parts differ from English
// (which keep their English text), and the plain-text override file.
#include "app/language_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>

#include "base/text_codec.h"
#include "config/language_table.h"

namespace vx {
namespace {

// Builds binary language files in memory and feeds them, or a plain-text override, to
// choose_language, checking the chosen language, the entries and the report. Each file has a
// header (signature, version at 24, record count at 28) and one record for "de", packed here with
// 'd' in the low byte. The record points at a block of NUL-terminated entries that is raw-deflated
// and covered by a SHA-1 digest. FileParts lets a case spoil either the entries before packing or
// the finished bytes after the digest, so each damaged form differs from the good file in one
// place.
constexpr uint32_t kDe = 'd' | 'e' << 8;

std::string deflate_raw(std::string_view in) {
  z_stream z{};
  // Window bits of -15 give raw deflate, with no zlib header or trailer. The output buffer is
  // compressBound plus slack, so the single Z_FINISH call can finish, and the string is then cut
  // to total_out.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(uLong(in.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void put32(std::string& s, size_t at, uint32_t v) {
  // Writes little-endian: 0x01020304 at 24 puts bytes 04 03 02 01 at 24..27. There is no bounds
  // check, so at+3 must lie inside the string.
  for (int i = 0; i < 4; ++i) s[at + size_t(i)] = char(v >> (8 * i));
}

// A translation block: every part of every English entry marked "[de] ".
std::string german_block(const std::function<void(std::vector<std::string>&)>& spoil = {}) {
  std::vector<std::string> entries;
  // Every '|' becomes \x01 followed by "[de] ". For example, "General|Peers|" turns into "[de]
  // General\x01[de] Peers\x01[de] ", so a trailing separator leaves a final "[de] " part. spoil
  // runs after marking and before joining, so it can replace, add or drop entries.
  for (std::string_view e : kEnglishTexts) {
    std::string out = "[de] ";
    for (char c : e) out += c == '|' ? std::string("\x01[de] ") : std::string(1, c);
    entries.push_back(out);
  }
  if (spoil) spoil(entries);
  std::string block;
  for (const std::string& e : entries) block += e + '\0';
  return block;
}

struct FileParts {
  std::string block = german_block();
  std::function<void(std::string& file)> spoil;
};

std::string language_file(const FileParts& parts) {
  const std::string packed = deflate_raw(parts.block);
  // The header and the single record start zeroed, so any field not written below reads as 0.
  std::string file(kLanguageHeaderSize + kLanguageRecordSize, '\0');
  std::memcpy(file.data(), "Vellox Language File\n", 21);
  put32(file, 24, kLanguageFileVersion);
  file[28] = 1;
  const size_t r = kLanguageHeaderSize;
  put32(file, r, kDe);
  std::memcpy(file.data() + r + 4, "Deutsch", 7);
  // Records the size before the packed block is appended, so this offset points right at the
  // compressed data.
  put32(file, r + 36, uint32_t(file.size()));
  put32(file, r + 40, uint32_t(packed.size()));
  put32(file, r + 44, uint32_t(parts.block.size()));
  // The digest covers the compressed bytes. Flipping the last byte of the file, which is
  // compressed data, therefore breaks it.
  const Sha1Digest d = sha1_hash(packed);
  std::memcpy(file.data() + r + 48, d.bytes.data(), 20);
  file += packed;
  if (parts.spoil) parts.spoil(file);
  return file;
}

std::string entry(const LanguageEntries& e, size_t i) { return wide_to_utf8(e[i]); }

TEST(LanguageTable, BuiltInEnglish) {
  const LanguageEntries e = english_entries();
  ASSERT_EQ(e.size(), kLanguageEntries);
  EXPECT_EQ(entry(e, 149), "Name");
  // A multi-part entry keeps a NUL after each part: six parts make 40 characters.
  EXPECT_EQ(e[361], std::u16string(u"General\0Peers\0Pieces\0Files\0Speed\0Logger\0", 40));
  EXPECT_EQ(entry(e, 345), "Checked %:.1d%%");
  EXPECT_TRUE(e[155].empty());
  EXPECT_EQ(text(279), u"&File");
  EXPECT_EQ(text_part(361, 1), u"Peers");
  // A part index past the last part yields an empty string, and text() with an index one past the
  // table does too.
  EXPECT_EQ(text_part(361, 9), u"");
  EXPECT_EQ(text(kLanguageEntries), u"");
  // No entry speaks of another operating system.
  for (std::string_view t : kEnglishTexts) EXPECT_EQ(t.find("Windows"), std::string_view::npos) << t;
}

TEST(LanguageTable, FormatDirectivesDecideWhetherATranslationFits) {
  struct Case {
    std::u16string english, translation;
    bool fits;
  };
  const std::vector<Case> cases = {
      {u"Unable to find '%s'.", u"'%s' nicht gefunden.", true},
      {u"Checked %:.1d%%", u"Gepr\u00fcft %:.1d%%", true},
      {u"Checked %:.1d%%", u"Gepr\u00fcft %:.1d", true},  // "%%" is no directive
      {u"Unable to find '%s'.", u"'%d' nicht gefunden.", false},
      {u"Unable to find '%s'.", u"%s %s", false},
      {u"Unable to find '%s'.", u"%n", false},
      {u"%d of %d connected (%d in swarm)", u"%d von %d (%d)", true},
      {u"%d of %d connected (%d in swarm)", u"%d von %d", false},
      {u"Unable to find '%s'.", u"ends in %", false},
      {std::u16string(u"A\0B\0", 4), std::u16string(u"a\0b\0", 4), true},
      {std::u16string(u"A\0B\0", 4), std::u16string(u"a\0b\0c\0", 6), false},
  };
  for (const Case& c : cases) EXPECT_EQ(translation_fits(c.english, c.translation), c.fits) << wide_to_utf8(c.translation);
}

TEST(LanguageFile, GoodTranslationAndEachDamagedForm) {
  struct Case {
    const char* what;
    FileParts parts;
    bool translated;
  };
  const auto at = [](size_t offset, uint32_t value) {
    return [=](std::string& f) { put32(f, offset, value); };
  };
  const size_t r = kLanguageHeaderSize;
  std::vector<Case> cases = {
      {"good", {}, true},
      {"wrong signature", {german_block(), [](std::string& f) { f[0] = 'X'; }}, false},
      {"wrong version", {german_block(), at(24, 1)}, false},
      {"more records than the file holds", {german_block(), [](std::string& f) { f[28] = char(200); }}, false},
      {"truncated", {german_block(), [](std::string& f) { f.resize(f.size() - 10); }}, false},
      {"offset past the end", {german_block(), at(r + 36, 0xFFFFFFF0u)}, false},
      {"compressed size too large", {german_block(), at(r + 40, 70000)}, false},
      {"uncompressed size too large", {german_block(), at(r + 44, 65536)}, false},
      {"uncompressed size smaller than the text", {german_block(), at(r + 44, 100)}, false},
      {"uncompressed size larger than the text", {german_block(), [r](std::string& f) {
         uint32_t n = 0;
         // Reads back the stored little-endian uncompressed size and adds 5, so the record claims
         // more bytes than the block inflates to.
         for (int i = 0; i < 4; ++i) n |= uint32_t(uint8_t(f[r + 44 + size_t(i)])) << (8 * i);
         put32(f, r + 44, n + 5);
       }},
       false},
      {"wrong digest", {german_block(), [r](std::string& f) { f[r + 48] ^= 1; }}, false},
      {"bytes changed after the digest", {german_block(), [](std::string& f) { f.back() ^= 0x55; }}, false},
      {"too many entries", {german_block([](auto& e) { e.push_back("extra"); }), {}}, false},
      {"too few entries", {german_block([](auto& e) { e.pop_back(); }), {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const LanguageChoice choice = choose_language(int32_t(kDe), 0, language_file(c.parts), std::nullopt);
    EXPECT_EQ(entry(choice.entries, 279), c.translated ? "[de] &File" : "&File");
    EXPECT_EQ(choice.language, c.translated ? int32_t(kDe) : 0);
    // Every damaged form falls back to English silently: the language is 0 and the report is
    // empty.
    EXPECT_EQ(choice.report, "");
  }
}

TEST(LanguageFile, EntriesThatDoNotFitKeepTheirEnglishText) {
  FileParts parts;
  parts.block = german_block([](std::vector<std::string>& e) {
    // Each spoiled entry breaks a different rule: different directives, fewer directives, and two
    // parts instead of six. Entry 2 is left intact and keeps its translation.
    e[1] = "[de] %n%n%n";                    // "Unable to find '%s'."
    e[208] = "[de] %s von %s";               // "%d of %d connected (%d in swarm)"
    e[361] = "[de] Allgemein\x01Gegenstellen";  // six parts in English
  });
  const LanguageChoice c = choose_language(int32_t(kDe), 0, language_file(parts), std::nullopt);
  EXPECT_EQ(entry(c.entries, 1), "Unable to find '%s'.");
  EXPECT_EQ(entry(c.entries, 208), "%d of %d connected (%d in swarm)");
  EXPECT_EQ(c.entries[361], english_entries()[361]);
  EXPECT_EQ(entry(c.entries, 2), "[de] Error '%s' while downloading URL.");
  EXPECT_NE(c.report.find("List of refused strings"), std::string::npos);
  // Report lines end in CRLF, and a refused entry is listed by its English text.
  EXPECT_NE(c.report.find("Unable to find '%s'.\r\n"), std::string::npos) << c.report;
}

TEST(LanguageFile, LanguageSettingAndLocale) {
  const std::string file = language_file({});
  struct Case {
    int32_t setting;
    uint32_t locale;
    bool binary_present;
    int32_t after;
    const char* file_menu;
  };
  const std::vector<Case> cases = {
      {0, kDe, true, 0, "&File"},
      {-1, kDe, true, int32_t(kDe), "[de] &File"},
      {-1, language_code_of("fr_FR.UTF-8"), true, 0, "&File"},
      {-1, 0, false, 0, "&File"},
      {int32_t(kDe), 0, false, 0, "&File"},
  };
  for (const Case& c : cases) {
    const LanguageChoice choice =
        choose_language(c.setting, c.locale, c.binary_present ? std::optional(file) : std::nullopt, std::nullopt);
    EXPECT_EQ(choice.language, c.after);
    EXPECT_EQ(entry(choice.entries, 279), c.file_menu);
  }
  EXPECT_EQ(language_code_of("de_DE.UTF-8"), kDe);
  EXPECT_EQ(language_code_of("C.UTF-8"), 0u);
  EXPECT_EQ(language_code_of("POSIX"), 0u);
}

TEST(LanguageFile, TextOverrideMatchesEachOccurrenceInOrderAndReportsTheRest) {
  // The override is read as pairs of English and translated lines, with LF or CRLF endings. The
  // blank line between pairs does not shift the pairing. Repeated English text is matched
  // occurrence by occurrence in table order, '|' splits parts, and a trailing '*' keeps the blanks
  // before it.
  const std::string override_text =
      "\xEF\xBB\xBF"
      "Size\r\nGr\xC3\xB6\xC3\x9F" "e\r\n"      // the first "Size" (154)
      "\n"
      "Size\nUmfang\n"                          // the second (338)
      "&File\n?\n"                              // "?" keeps the entry
      "Ratio is:  <= *\nVerh\xC3\xA4ltnis:  <= *\n"  // trailing blanks
      "No such English text\negal\n"
      "Unable to find '%s'.\n%s%s%n\n"          // refused: other directives
      "General|Peers|Pieces|Files|Speed|Logger|\nAllgemein|Peers|St\xC3\xBC" "cke|Dateien|Tempo|Log|\n";
  const LanguageChoice c = choose_language(0, 0, std::nullopt, override_text);
  EXPECT_EQ(entry(c.entries, 154), "Gr\xC3\xB6\xC3\x9F" "e");
  EXPECT_EQ(entry(c.entries, 338), "Umfang");
  // The third "Size" had no pair left, so it keeps its English text.
  EXPECT_EQ(entry(c.entries, 395), "Size");
  EXPECT_EQ(entry(c.entries, 279), "&File");
  // The star is dropped and the two spaces before it stay in the translation.
  EXPECT_EQ(entry(c.entries, 104), "Verh\xC3\xA4ltnis:  <= ");
  EXPECT_EQ(entry(c.entries, 1), "Unable to find '%s'.");
  EXPECT_EQ(c.entries[361], std::u16string(u"Allgemein\0Peers\0St\u00fccke\0Dateien\0Tempo\0Log\0", 41));
  // Each report section opens with its title between lines of asterisks, with CRLF line ends.
  EXPECT_NE(c.report.find("*******\r\nList of unknown strings in the language file:\r\n*******\r\nNo such English text\r\n"),
            std::string::npos)
      << c.report;
  EXPECT_NE(c.report.find("List of refused strings"), std::string::npos);
  EXPECT_NE(c.report.find("List of strings not found in the language file:\r\n*******\r\n"), std::string::npos);
  // The entry kept with "?" still appears on a line of its own in the report.
  EXPECT_NE(c.report.find("\r\n&File\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vx
