/*
 * Converts a list's column layout to and from its settings byte string, and builds the defaults
 * from the column table. decode_column_state() accepts only the exact length for the table. It
 * clamps a bad sort column and resets positions that are out of range or repeated. display_order()
 * turns the stored positions into the order in which the columns are shown.
 */
#include "ui/column_state.h"

#include <algorithm>

namespace vx::ui {

namespace {

// The parts of "|short|long" headers.
std::u16string_view header_part(const ColumnInfo& column, int part) {
  // Without a leading '|' the whole header serves as both parts. "|Avail.|Availability" gives
  // "Avail." and "Availability". "|Avail." with no second bar gives "Avail." for both.
  const std::u16string_view h = column.header;
  if (h.empty() || h[0] != u'|') return h;
  const size_t second = h.find(u'|', 1);
  if (second == std::u16string_view::npos) return h.substr(1);
  return part == 1 ? h.substr(1, second - 1) : h.substr(second + 1);
}

}  // namespace

std::u16string_view column_header_text(const ColumnInfo& column) { return header_part(column, 1); }
std::u16string_view column_menu_text(const ColumnInfo& column) { return header_part(column, 2); }

ColumnState default_column_state(std::span<const ColumnInfo> table) {
  ColumnState s;
  for (size_t i = 0; i < table.size(); ++i)
    s.columns.push_back({uint8_t(i), (table[i].flags & kColumnHiddenByDefault) != 0, table[i].width});
  return s;
}

ColumnState decode_column_state(std::string_view stored, std::span<const ColumnInfo> table) {
  const size_t n = table.size();
  // For example, 5 columns need exactly 16 bytes; any other length gives the defaults.
  if (stored.size() != 3 * n + 1) return default_column_state(table);
  ColumnState s;
  const auto byte = [&](size_t i) { return uint8_t(stored[i]); };
  s.sort_column = byte(0) & 0x7F;
  s.descending = (byte(0) & 0x80) != 0;
  if (s.sort_column >= n) s.sort_column = 0;
  std::vector<bool> taken(n, false);
  bool positions_ok = true;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t flags = byte(1 + 3 * i);
    ColumnLayout c;
    c.hidden = (flags & 0x80) != 0;
    c.position = flags & 0x7F;
    // The low byte comes first: bytes 0x2C and 0x01 give a width of 300.
    c.width = uint16_t(byte(2 + 3 * i) | (byte(3 + 3 * i) << 8));
    if (c.position >= n || taken[c.position])
      positions_ok = false;
    else
      taken[c.position] = true;
    s.columns.push_back(c);
  }
  // One bad or repeated position resets all positions to table order; hidden flags and widths are
  // kept.
  if (!positions_ok)
    for (size_t i = 0; i < n; ++i) s.columns[i].position = uint8_t(i);
  return s;
}

std::string encode_column_state(const ColumnState& state) {
  std::string out;
  out.push_back(char((state.sort_column & 0x7F) | (state.descending ? 0x80 : 0)));
  for (const ColumnLayout& c : state.columns) {
    out.push_back(char((c.position & 0x7F) | (c.hidden ? 0x80 : 0)));
    out.push_back(char(c.width & 0xFF));
    out.push_back(char(c.width >> 8));
  }
  return out;
}

// The sort is stable, so columns with equal positions keep their table order.
std::vector<int> display_order(const ColumnState& state) {
  std::vector<int> order(state.columns.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return state.columns[a].position < state.columns[b].position; });
  return order;
}

}  // namespace vx::ui
