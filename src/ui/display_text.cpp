#include "ui/display_text.h"

#include <algorithm>

namespace vx::ui {

namespace {

bool is_high(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Embeddings, overrides and isolates (and their pops) would reorder the
// cells after the text; marks (LRM, RLM, ALM) only affect the text itself.
bool is_direction_control(char16_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_control(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

}  // namespace

std::u16string display_text(std::u16string_view text, size_t limit) {
  std::u16string out;
  out.reserve(std::min(text.size(), limit) + 2);
  bool rtl = false;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    if (out.size() >= limit) break;
    const char16_t c = text[i];
    if (is_high(c) && i + 1 < text.size() && is_low(text[i + 1])) {
      if (out.size() + 2 > limit) break;
      out += c;
      out += text[++i];
      continue;
    }
    if (is_high(c) || is_low(c) || is_control(c)) {
      out += u'\uFFFD';
      continue;
    }
    if (is_direction_control(c)) continue;
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
        c == 0x200F)
      rtl = true;
    out += c;
  }
  if (i < text.size()) out += u'\u2026';
  // Right-to-left text is isolated so the row's other cells keep their order.
  if (rtl) out = u'\u2068' + out + u'\u2069';
  return out;
}

}  // namespace vx::ui
