/*
 * Reads and writes settings as text by identifier: each call looks the row up with setting_row and
 * then works through that row's accessors for its type. Text input is parsed by leading_int64, and
 * leading_int clamps that result to 32 bits; only int64 rows keep the full 64-bit parse.
 */
#include "config/settings_text.h"

#include <limits>

#include "base/format.h"

namespace vx {

// Parsing stops at the first character that is not a digit, so text with no digits after the
// blanks and sign gives 0.
int64_t leading_int64(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  // Accumulate as a negative number so that the most negative value fits.
  constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const int digit = text[i] - u'0';
    // value*10 - digit would fall below the minimum exactly when value is below (lowest + digit) /
    // 10, which truncates towards zero. Example: at -922337203685477580 with digit 8 the bound is
    // equal, so the value still fits and ends at the minimum; with digit 9 it saturates. Later
    // digits are still consumed.
    if (value < (lowest + digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (saturated) return negative ? lowest : std::numeric_limits<int64_t>::max();
  // Negating the minimum would overflow, so "9223372036854775808" without a minus sign becomes the
  // maximum.
  if (!negative) return value == lowest ? std::numeric_limits<int64_t>::max() : -value;
  return value;
}

int32_t leading_int(std::u16string_view text) {
  const int64_t v = leading_int64(text);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

std::optional<std::u16string> setting_text(const Settings& s, int id, bool plain) {
  const SettingRow* row = setting_row(id);
  if (!row) return std::nullopt;
  switch (row->type()) {
    // int64 rows fall to the default case and get no display text; int32 and number rows below are
    // printed after a cast to 32 bits.
    case SettingType::text: return *text_field(*row, s);
    case SettingType::int32:
    case SettingType::number: {
      const int64_t v = *number_value(*row, s);
      const bool marked = !plain && differs_from_default(*row, s);
      return wformat(marked ? u"*%d" : u"%d", static_cast<int32_t>(v));
    }
    case SettingType::boolean: {
      const bool on = *number_value(*row, s) != 0;
      std::u16string out = !plain && differs_from_default(*row, s) ? u"*" : u"";
      out += on ? u"true" : u"false";
      return out;
    }
    default: return std::nullopt;
  }
}

bool set_setting_text(Settings& s, int id, std::u16string_view text) {
  const SettingRow* row = setting_row(id);
  if (!row) return false;
  // A row with a text_field is a text row, so it is checked before any number parse.
  if (std::u16string* field = text_field(*row, s)) {
    field->assign(text);
    return true;
  }
  if (row->type() == SettingType::int64) return store_number(*row, s, leading_int64(text));
  if (!row->is_number_type()) return false;
  return store_number(*row, s, leading_int(text));
}

bool set_setting_number(Settings& s, int id, int64_t value) {
  const SettingRow* row = setting_row(id);
  return row && store_number(*row, s, value);
}

bool reset_setting(Settings& s, int id) {
  const SettingRow* row = setting_row(id);
  if (!row || !(row->type() == SettingType::text || row->is_number_type())) return false;
  return reset_to_default(*row, s);
}

int bool_setting(const Settings& s, int id) {
  const SettingRow* row = setting_row(id);
  if (!row || row->type() != SettingType::boolean) return -1;
  return static_cast<int>(*number_value(*row, s));
}

}  // namespace vx
