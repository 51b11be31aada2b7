/*
 * Generic access to settings through the row table: an identifier splits into a block number and a
 * row index, and the typed accessors reach a row's field through its locate function after
 * checking the row's type. The number helpers read and write at the row's stored width.
 * reset_to_default builds on these accessors, the Settings constructor runs it over every row so
 * that a new object holds the table's defaults, and settings() keeps one such object for the
 * process.
 */
#include "config/settings.h"

#include <cstring>

namespace vx {

Settings::Settings() {
  // Member initializers run first, and this loop then overwrites every text, ascii and number
  // field with the table's default. Blobs and byte strings keep their zero or empty start.
  for (int block = 0; block < kSettingBlocks; ++block) {
    for (const SettingRow& row : setting_rows(block)) reset_to_default(row, *this);
  }
}

const SettingRow* setting_row(int id) {
  if (id < 0) return nullptr;
  // Example: id 65538 splits into block 1 and index 2, which is the engine row
  // queue.prio_no_seeds. A block past the last gives an empty span, so the result is nullptr.
  const std::span<const SettingRow> rows = setting_rows(id / 65536);
  const size_t index = static_cast<size_t>(id % 65536);
  return index < rows.size() ? &rows[index] : nullptr;
}

int find_setting(std::string_view name) {
  for (int block = 0; block < kSettingBlocks; ++block) {
    const std::span<const SettingRow> rows = setting_rows(block);
    for (size_t i = 0; i < rows.size(); ++i) {
      // The first match wins, so a name used twice resolves to the lower identifier.
      if (name == rows[i].name) return block * 65536 + static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<int> list_advanced(bool with_shift) {
  std::vector<int> ids;
  for (int block = 0; block < kSettingBlocks; ++block) {
    const std::span<const SettingRow> rows = setting_rows(block);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].advanced() || (with_shift && rows[i].advanced_with_shift())) {
        ids.push_back(block * 65536 + static_cast<int>(i));
      }
    }
  }
  return ids;
}

namespace {

void* field_of(const SettingRow& row, const Settings& s) {
  // The table hands out fields of mutable blocks; const access only reads.
  return row.locate ? row.locate(const_cast<Settings&>(s)) : nullptr;
}

// Narrows to the width store_number writes, so defaults and values compare alike. An int32 row
// keeps the low 32 bits as signed (0x100000005 gives 5), a number row keeps the low 8 bits (300
// gives 44), and a boolean row gives 1 for anything non-zero.
int64_t truncate_to_width(SettingType type, int64_t value) {
  switch (type) {
    case SettingType::int32: return static_cast<int32_t>(static_cast<uint32_t>(value));
    case SettingType::number: return static_cast<uint8_t>(value);
    case SettingType::boolean: return value != 0 ? 1 : 0;
    default: return value;
  }
}

}  // namespace

std::u16string* text_field(const SettingRow& row, Settings& s) {
  return row.type() == SettingType::text ? static_cast<std::u16string*>(field_of(row, s)) : nullptr;
}
const std::u16string* text_field(const SettingRow& row, const Settings& s) {
  return row.type() == SettingType::text ? static_cast<const std::u16string*>(field_of(row, s))
                                         : nullptr;
}

std::string* string_field(const SettingRow& row, Settings& s) {
  const SettingType t = row.type();
  return t == SettingType::bytes || t == SettingType::ascii ? static_cast<std::string*>(field_of(row, s))
                                                            : nullptr;
}
const std::string* string_field(const SettingRow& row, const Settings& s) {
  const SettingType t = row.type();
  return t == SettingType::bytes || t == SettingType::ascii
             ? static_cast<const std::string*>(field_of(row, s))
             : nullptr;
}

std::span<uint8_t> blob_field(const SettingRow& row, Settings& s) {
  if (row.type() != SettingType::blob) return {};
  return {static_cast<uint8_t*>(field_of(row, s)), row.blob_size};
}
std::span<const uint8_t> blob_field(const SettingRow& row, const Settings& s) {
  if (row.type() != SettingType::blob) return {};
  return {static_cast<const uint8_t*>(field_of(row, s)), row.blob_size};
}

std::optional<int64_t> number_value(const SettingRow& row, const Settings& s) {
  const void* p = field_of(row, s);
  if (!p) return std::nullopt;
  switch (row.type()) {
    case SettingType::int32: return *static_cast<const int32_t*>(p);
    case SettingType::number: return *static_cast<const uint8_t*>(p);
    case SettingType::boolean: return *static_cast<const bool*>(p) ? 1 : 0;
    case SettingType::int64: return *static_cast<const int64_t*>(p);
    default: return std::nullopt;
  }
}

bool store_number(const SettingRow& row, Settings& s, int64_t value) {
  void* p = field_of(row, s);
  if (!p) return false;
  // Narrowed once here so the switch below only assigns. Other types fall to the default case and
  // write nothing.
  const int64_t v = truncate_to_width(row.type(), value);
  switch (row.type()) {
    case SettingType::int32: *static_cast<int32_t*>(p) = static_cast<int32_t>(v); return true;
    case SettingType::number: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(v); return true;
    case SettingType::boolean: *static_cast<bool*>(p) = v != 0; return true;
    case SettingType::int64: *static_cast<int64_t*>(p) = v; return true;
    default: return false;
  }
}

int64_t default_at_width(const SettingRow& row) {
  return truncate_to_width(row.type(), row.default_number);
}

bool differs_from_default(const SettingRow& row, const Settings& s) {
  const std::optional<int64_t> v = number_value(row, s);
  return v && *v != default_at_width(row);
}

bool reset_to_default(const SettingRow& row, Settings& s) {
  if (std::u16string* text = text_field(row, s)) {
    text->assign(row.default_text_view());
    return true;
  }
  // Ascii rows have no default text, so their reset is an empty string.
  if (row.type() == SettingType::ascii) {
    string_field(row, s)->clear();
    return true;
  }
  // Number rows get their default at width. Blob, bytes and untyped rows make store_number return
  // false and stay as they are.
  return store_number(row, s, row.default_number);
}

Settings& settings() {
  // A function-local static is built on first call, which also runs the constructor's reset over
  // the whole table.
  static Settings instance;
  return instance;
}

}  // namespace vx
