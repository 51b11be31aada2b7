#pragma once
// The saved look of a list's columns: which column sorts and in which
// direction, and for every column its display position, visibility and
// width. Stored in a settings byte string of 3 x n + 1 bytes for n columns:
// byte 0 the sort state (bits 0-6 the sort column, bit 7 descending), then
// per column in table order one byte (bit 7 hidden, bits 0-6 the display
// position) and the width as a 16-bit little-endian number. A stored value
// of another length stands for the defaults. Plain values; any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::ui {

inline constexpr uint16_t kColumnHiddenByDefault = 0x100;

struct ColumnInfo {
  // "Name", or "|Avail.|Availability": an empty first part gives the header
  // text in the second part and the menu name in the third.
  std::u16string_view header;
  uint16_t width = 60;
  uint16_t flags = 0;
};

// The header text and the long (menu) name of a column.
std::u16string_view column_header_text(const ColumnInfo& column);
std::u16string_view column_menu_text(const ColumnInfo& column);

struct ColumnLayout {
  uint8_t position = 0;  // display position
  bool hidden = false;
  uint16_t width = 0;

  bool operator==(const ColumnLayout&) const = default;
};

struct ColumnState {
  uint8_t sort_column = 0;
  bool descending = false;
  std::vector<ColumnLayout> columns;  // in table order

  bool operator==(const ColumnState&) const = default;
};

ColumnState default_column_state(std::span<const ColumnInfo> table);
// The defaults when `stored` is not exactly 3 x n + 1 bytes long. Sort
// columns and positions beyond the table are brought back into it (a
// repeated position falls back to the default order).
ColumnState decode_column_state(std::string_view stored, std::span<const ColumnInfo> table);
std::string encode_column_state(const ColumnState& state);

// Column indexes in display order (hidden ones included).
std::vector<int> display_order(const ColumnState& state);

}  // namespace vx::ui
