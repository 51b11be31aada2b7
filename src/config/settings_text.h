#pragma once
// Settings as text, by identifier: what the advanced list shows and edits
// and what the control request reads and writes. Identifiers come from
// find_setting() (config/settings.h). Nothing here applies or saves: the
// caller does that after a change.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"

namespace vx {

// The display text: a text row's value; an int32 or number row in decimal,
// a bool row as "true" or "false", both with a leading "*" when the value
// differs from the default unless `plain`. Nothing for the other types and
// for unknown identifiers.
std::optional<std::u16string> setting_text(const Settings& s, int id, bool plain);

// A text row takes the text as it is; an int32, number or bool row takes
// the number the text starts with (leading blanks, an optional sign,
// decimal digits; anything else ends it), at the row's width; an int64 row
// takes it at 64 bits. False for an unknown identifier or a row without a
// text form (blob, bytes, ascii).
bool set_setting_text(Settings& s, int id, std::u16string_view text);

// A number-type row takes `value` at its width (a bool row: 1 for any value
// but 0). False for an unknown identifier or another type.
bool set_setting_number(Settings& s, int id, int64_t value);

// A text or number-type row gets its default back. False otherwise.
bool reset_setting(Settings& s, int id);

// The value of a bool row (0 or 1), or -1 for any other row.
int bool_setting(const Settings& s, int id);

// The number a text starts with, as described at set_setting_text,
// saturating at the limits of 32 bits.
int32_t leading_int(std::u16string_view text);
// The same saturating at the limits of 64 bits.
int64_t leading_int64(std::u16string_view text);

}  // namespace vx
