/*
 * Holds the table of interface texts in one function-local static, read by text, translated and
 * text_part. A whole translation block arrives through split_translation and install_translation,
 * and a line-based override file through apply_text_override. Both check each entry with
 * translation_fits and write what they refuse or miss to a report. install_texts replaces the
 * table wholesale, which invalidates views returned earlier.
 */
#include "config/language_table.h"

#include <utility>

#include "base/text_codec.h"

namespace vx {

namespace {

LanguageEntries& current_texts() {
  // The table is initialized with the English entries on first use, so lookups made before
  // install_texts see English.
  static LanguageEntries entries = english_entries();
  return entries;
}

size_t parts_of(std::u16string_view text) {
  size_t n = 1;
  for (char16_t c : text) n += c == 0;
  return n;
}

bool is_conversion(char16_t c) {
  // Lower-case length modifiers and most upper-case letters are not conversions, so the scan in
  // format_directives runs on through "%Ld" to the d.
  return (c >= u'a' && c <= u'z' && c != u'l' && c != u'h' && c != u'j' && c != u'z' && c != u't' && c != u'q') ||
         c == u'S' || c == u'X' || c == u'E' || c == u'G' || c == u'A';
}

// Text-file form of an entry for the report: separators as "|", line
// breaks as "\r" and "\n", "*" after trailing blanks.
std::string report_form(std::u16string_view text) {
  std::string out;
  char last = 0;
  for (char16_t c : text) {
    if (c == 0) {
      out += '|';
    } else if (c == u'\r') {
      out += "\\r";
    } else if (c == u'\n') {
      out += "\\n";
    } else {
      last = char(c & 0xFF);
      out += wide_to_utf8(std::u16string_view(&c, 1));
    }
  }
  // A trailing "*" marks that trailing blanks, or an empty text, are meant; unescape_line drops
  // one "*" when the file is read back.
  if (last == 0 || last == ' ' || last == '\t') out += '*';
  return out + "\r\n";
}

void add_to_section(std::string& report, std::string& section, const char* name, std::u16string_view text) {
  if (section != name) {
    if (!report.empty()) report += "\r\n\r\n";
    report += std::string("*******\r\nList of ") + name + " in the language file:\r\n*******\r\n";
    section = name;
  }
  report += report_form(text);
}

// One line of the override file with its escapes resolved.
std::u16string unescape_line(std::u16string_view line) {
  // The star is dropped before escapes are resolved. A backslash before any other character yields
  // that character, and a backslash at the very end stays.
  if (!line.empty() && line.back() == u'*') line.remove_suffix(1);
  std::u16string out;
  for (size_t i = 0; i < line.size(); ++i) {
    const char16_t c = line[i];
    if (c == u'\\' && i + 1 < line.size()) {
      const char16_t next = line[++i];
      out += next == u'n' ? u'\n' : next == u'r' ? u'\r' : next;
    } else {
      out += c == u'|' ? u'\0' : c;
    }
  }
  return out;
}

}  // namespace

LanguageEntries english_entries() {
  LanguageEntries out;
  out.reserve(kLanguageEntries);
  for (std::string_view e : kEnglishTexts) {
    std::u16string w;
    w.reserve(e.size());
    for (char c : e) w += c == '|' ? u'\0' : char16_t(static_cast<unsigned char>(c));
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::u16string> format_directives(std::u16string_view text) {
  std::vector<std::u16string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'%') continue;
    if (i + 1 < text.size() && text[i + 1] == u'%') {
      ++i;
      continue;
    }
    // The scan stops at a conversion or after 16 units, so a stray "%" cannot swallow the rest of
    // the text; "%:.1d" is taken whole.
    size_t j = i + 1;
    while (j < text.size() && !is_conversion(text[j]) && j - i < 16) ++j;
    // A lone "%" at the end, or one that never reaches a conversion, is
    // kept whole: it must then match exactly too.
    out.emplace_back(text.substr(i, std::min(j + 1, text.size()) - i));
    i = j;
  }
  return out;
}

bool translation_fits(std::u16string_view english, std::u16string_view translation) {
  return parts_of(english) == parts_of(translation) && format_directives(english) == format_directives(translation);
}

std::optional<LanguageEntries> split_translation(std::u16string_view text) {
  LanguageEntries out;
  std::u16string entry;
  for (char16_t c : text) {
    if (c == 0) {
      if (out.size() == kLanguageEntries) return std::nullopt;  // too many
      out.push_back(std::exchange(entry, {}));
    } else {
      entry += c == 1 ? u'\0' : c;
    }
  }
  // Units after the last zero form an unterminated entry, so the whole block is refused, just as
  // one with too many entries is.
  if (!entry.empty() || out.size() != kLanguageEntries) return std::nullopt;
  return out;
}

void install_translation(const LanguageEntries& translation, LanguageEntries& current, std::string& report) {
  const LanguageEntries english = english_entries();
  std::string section;
  // Stops at the shortest of the three lengths. Refused entries are reported by their English
  // text, not by the translation.
  for (size_t i = 0; i < kLanguageEntries && i < translation.size() && i < current.size(); ++i) {
    if (translation_fits(english[i], translation[i]))
      current[i] = translation[i];
    else
      add_to_section(report, section, "refused strings (their format or parts differ from English)", english[i]);
  }
}

void apply_text_override(std::string_view file_bytes, LanguageEntries& current, std::string& report) {
  std::u16string text;
  // With a byte order mark the text is read as UTF-8 whatever errors it holds. Without one, any
  // UTF-8 error makes the whole file ANSI.
  if (file_bytes.starts_with("\xEF\xBB\xBF")) {
    text = decode_utf8(file_bytes.substr(3));
  } else {
    bool bad = false;
    text = decode_utf8(file_bytes, &bad);
    if (bad) text = ansi_to_wide(file_bytes);
  }
  const LanguageEntries english = english_entries();
  std::vector<bool> matched(kLanguageEntries, false);
  std::string section;
  bool key_line = true;
  std::optional<size_t> index;
  size_t start = 0;
  while (start <= text.size()) {
    // Splitting at either CR or LF turns a CR LF into an empty line. That line is skipped without
    // flipping key_line, so blank lines never shift the pairing of keys and translations.
    size_t end = text.find_first_of(u"\r\n", start);
    if (end == std::u16string::npos) end = text.size();
    const std::u16string_view raw = std::u16string_view(text).substr(start, end - start);
    start = end + 1;
    if (raw.empty()) continue;
    const std::u16string line = unescape_line(raw);
    if (key_line) {
      index.reset();
      for (size_t i = 0; i < kLanguageEntries; ++i)
        if (!matched[i] && english[i] == line) {
          matched[i] = true;
          index = i;
          break;
        }
      // An unknown key still uses up the next line, which is then ignored because index is empty.
      if (!index) add_to_section(report, section, "unknown strings", line);
    } else if (index && line != u"?") {
      if (translation_fits(english[*index], line))
        current[*index] = line;
      else
        add_to_section(report, section, "refused strings (their format or parts differ from English)", line);
    }
    key_line = !key_line;
  }
  for (size_t i = 0; i < kLanguageEntries; ++i)
    if (current[i] == english[i]) add_to_section(report, section, "strings not found", english[i]);
}

void install_texts(LanguageEntries entries) {
  // A table of the wrong size is ignored, so text(i) for any i below kLanguageEntries always finds
  // an entry.
  if (entries.size() != kLanguageEntries) return;
  current_texts() = std::move(entries);
}

std::u16string_view text(size_t i) {
  const LanguageEntries& t = current_texts();
  return i < t.size() ? std::u16string_view(t[i]) : std::u16string_view();
}

std::u16string_view translated(std::u16string_view english) {
  for (size_t i = 0; i < kLanguageEntries; ++i) {
    const std::string_view e = kEnglishTexts[i];
    // The comparison widens each byte of the built-in text, in which parts are still written as
    // "|".
    if (e.size() != english.size()) continue;
    bool same = true;
    for (size_t k = 0; k < e.size() && same; ++k) same = char16_t(static_cast<unsigned char>(e[k])) == english[k];
    if (same) return text(i);
  }
  return english;
}

std::u16string_view text_part(size_t i, size_t n) {
  std::u16string_view whole = text(i);
  for (size_t k = 0; k < n; ++k) {
    // Example: for "Name\0Long name", n = 1 gives "Long name" and n = 2 gives an empty view.
    const size_t zero = whole.find(u'\0');
    if (zero == std::u16string_view::npos) return {};
    whole.remove_prefix(zero + 1);
  }
  return whole.substr(0, whole.find(u'\0'));
}

}  // namespace vx
