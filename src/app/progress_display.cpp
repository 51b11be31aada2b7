#include "app/progress_display.h"

#include <algorithm>

#include "base/format.h"
#include "base/text_codec.h"
#include "base/units_text.h"
#include "platform/terminal.h"

namespace vx {

namespace {

// Names and error texts come from outside: control characters could drive
// the terminal.
std::u16string printable(std::u16string_view text) {
  std::u16string safe(text);
  for (char16_t& c : safe)
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = u'?';
  return safe;
}

std::string utf8(std::u16string_view text) { return wide_to_utf8(printable(text)); }

std::u16string percent(uint32_t permille) { return wformat(u"%:.1d%%", std::min<uint32_t>(permille, 1000)); }

std::u16string time_text(int64_t seconds) {
  if (seconds < 0) return u"-";
  return format_duration(uint32_t(std::min<int64_t>(seconds, UINT32_MAX)));
}

// The code point starting at text[i] and how many units it takes.
std::pair<char32_t, size_t> code_point_at(std::u16string_view text, size_t i) {
  const char16_t c = text[i];
  if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
    return {char32_t(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00)), 2};
  return {c, 1};
}

size_t columns_of(char32_t c) {
  if ((c >= 0x0300 && c < 0x0370) || (c >= 0x200B && c < 0x2010) || (c >= 0xFE00 && c < 0xFE10)) return 0;
  const bool wide = (c >= 0x1100 && c < 0x1160) || (c >= 0x2E80 && c < 0x303F) || (c >= 0x3041 && c < 0xA4D0) ||
                    (c >= 0xAC00 && c < 0xD7A4) || (c >= 0xF900 && c < 0xFB00) || (c >= 0xFE30 && c < 0xFE50) ||
                    (c >= 0xFF00 && c < 0xFF61) || (c >= 0xFFE0 && c < 0xFFE7) || (c >= 0x1F300 && c < 0x1F650) ||
                    (c >= 0x1F900 && c < 0x1FA00) || (c >= 0x20000 && c < 0x3FFFE);
  return wide ? 2 : 1;
}

// The longest start of `text` that takes at most `width` columns.
std::u16string cut_to_columns(std::u16string_view text, size_t width, size_t* taken = nullptr) {
  size_t used = 0;
  size_t i = 0;
  while (i < text.size()) {
    auto [c, units] = code_point_at(text, i);
    const size_t w = columns_of(c);
    if (used + w > width) break;
    used += w;
    i += units;
  }
  if (taken) *taken = used;
  return std::u16string(text.substr(0, i));
}

// The name in exactly `width` columns: padded, or cut with "..." at its end.
std::u16string fit_name(std::u16string_view name, size_t width) {
  const std::u16string safe = printable(name);
  size_t used = 0;
  std::u16string out;
  if (text_columns(safe) <= width) {
    out = safe;
    used = text_columns(safe);
  } else if (width >= 3) {
    out = cut_to_columns(safe, width - 3, &used) + u"...";
    used += 3;
  }
  out.append(width > used ? width - used : 0, u' ');
  return out;
}

std::u16string number(uint32_t n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

std::u16string pad_left(std::u16string text, size_t width) {
  const size_t w = text_columns(text);
  if (w < width) text.insert(0, width - w, u' ');
  return text;
}

}  // namespace

std::string tracker_field(const TorrentProgress& p) {
  if (p.tracker.empty()) return {};
  std::u16string shown;
  for (char16_t c : p.tracker) {
    if (shown.size() >= kTrackerFieldWidth) break;
    shown += (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) ? u'?' : c;
  }
  return "tracker: " + utf8(shown);
}

// The status, then the trackers' state: both are cut together at the
// line's end. Before a tracker text the status is padded to its column, so
// the trackers' states line up.
static std::u16string status_with_tracker(const TorrentProgress& p) {
  std::u16string status = printable(p.status);
  if (const std::string t = tracker_field(p); !t.empty()) {
    status.append(status.size() < kStatusWidth ? kStatusWidth - status.size() : 0, u' ');
    status += u"  " + decode_utf8(t);
  }
  return status;
}

// Columns the last field keeps when fields are dropped: the status, and
// room for the trackers' state (up to kTrackerRoom) when there is one.
static size_t status_room(const TorrentProgress& p) {
  const std::string t = tracker_field(p);
  if (t.empty()) return kStatusWidth;
  return kStatusWidth + 2 + std::min(kTrackerRoom, text_columns(decode_utf8(t)));
}

size_t text_columns(std::u16string_view text) {
  size_t used = 0;
  for (size_t i = 0; i < text.size();) {
    auto [c, units] = code_point_at(text, i);
    used += columns_of(c);
    i += units;
  }
  return used;
}

std::vector<ProgressField> live_progress_fields(const TorrentProgress& p) {
  const int filled = int(std::min<uint32_t>(p.progress, 1000) * kProgressBarWidth / 1000);
  std::u16string bar = u"[" + std::u16string(size_t(filled), u'#') +
                       std::u16string(size_t(kProgressBarWidth - filled), u'-') + u"]";
  std::u16string peers = u"peers " + pad_left(number(p.peers), 3) + u" (" + number(p.seeds) + u")";
  return {
      {std::move(bar), size_t(kProgressBarWidth + 2), 3},
      {percent(p.progress), 6, 0},
      {u"D " + pad_left(format_speed(p.download_rate), 10), 12, 0},
      {u"U " + pad_left(format_speed(p.upload_rate), 10), 12, 2},
      {std::move(peers), 13, 1},
      {time_text(p.time_left), 7, 1},
      {status_with_tracker(p), status_room(p), 0, true},
  };
}

std::vector<std::string> live_progress_block(const std::vector<TorrentProgress>& rows, int columns) {
  std::vector<std::vector<ProgressField>> fields;
  fields.reserve(rows.size());
  for (const TorrentProgress& p : rows) fields.push_back(live_progress_fields(p));
  const size_t line_width = size_t(std::max(columns, 2) - 1);  // a full line would wrap on some terminals

  // Which fields stay (the same for every row, so that columns line up),
  // and how wide the name column is.
  std::vector<ProgressField> layout = rows.empty() ? live_progress_fields({}) : fields.front();
  // Each column as wide as its widest text (a long estimate, three-digit
  // peer counts), so that the columns line up; the last one as wide as the
  // widest room a row's status and tracker state need.
  for (const std::vector<ProgressField>& f : fields)
    for (size_t i = 0; i < layout.size(); ++i)
      layout[i].width = std::max(layout[i].width, f[i].last ? f[i].width : text_columns(f[i].text));
  std::vector<bool> kept(layout.size(), true);
  auto room_for_name = [&]() -> long {
    long room = long(line_width);
    for (size_t i = 0; i < layout.size(); ++i)
      if (kept[i]) room -= long(layout[i].width) + 1;
    return room;
  };
  while (room_for_name() < long(kMinProgressNameWidth)) {
    size_t drop = layout.size();
    for (size_t i = 0; i < layout.size(); ++i)
      if (kept[i] && layout[i].drop_rank > 0 && (drop == layout.size() || layout[i].drop_rank > layout[drop].drop_rank))
        drop = i;
    if (drop == layout.size()) break;
    kept[drop] = false;
  }
  const size_t name_width =
      size_t(std::clamp<long>(room_for_name(), long(kMinProgressNameWidth), long(kMaxProgressNameWidth)));

  std::vector<std::string> lines;
  lines.reserve(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    std::u16string line = fit_name(rows[r].name, name_width);
    for (size_t i = 0; i < fields[r].size(); ++i) {
      if (!kept[i]) continue;
      const ProgressField& f = fields[r][i];
      line += u' ';
      line += f.last ? f.text : pad_left(f.text, layout[i].width);
    }
    lines.push_back(wide_to_utf8(cut_to_columns(line, line_width)));
  }
  return lines;
}

std::string live_progress_line(const TorrentProgress& p, int columns) {
  return live_progress_block({p}, columns).front();
}

std::string plain_progress_line(const TorrentProgress& p) {
  std::string line = utf8(p.name) + ": " + wide_to_utf8(percent(p.progress)) + " " + utf8(p.status);
  line += ", " + std::to_string(p.peers) + (p.peers == 1 ? " peer" : " peers");
  line += " (" + std::to_string(p.seeds) + (p.seeds == 1 ? " seed)" : " seeds)");
  line += ", down " + utf8(format_speed(p.download_rate));
  line += ", up " + utf8(format_speed(p.upload_rate));
  if (p.time_left >= 0) line += ", " + wide_to_utf8(time_text(p.time_left)) + " left";
  if (const std::string t = tracker_field(p); !t.empty()) line += ", " + t;
  return line;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, ProgressStyle style, int columns)
    : out_(out), style_(style), columns_(columns) {
  if (style_ == ProgressStyle::automatic)
    style_ = os::is_terminal(out) ? ProgressStyle::live : ProgressStyle::lines;
  if (columns_ <= 0) {
    if (const std::optional<int> asked = os::columns_from_environment()) {
      columns_ = *asked;
      fixed_columns_ = true;
    } else {
      const std::optional<os::TerminalSize> size = os::terminal_size(out);
      columns_ = size ? size->columns : kDefaultProgressColumns;
    }
  }
}

void ProgressDisplay::set_columns(int columns) {
  if (columns > 0 && !fixed_columns_) columns_ = columns;
}

void ProgressDisplay::erase_block() {
  if (drawn_widths_.empty()) return;
  // Rows on screen: a line drawn for a wider terminal may now wrap.
  size_t rows = 0;
  for (size_t w : drawn_widths_) rows += std::max<size_t>(1, (w + size_t(columns_) - 1) / size_t(columns_));
  // Up to the block's first row, then clear everything below.
  std::fprintf(out_, "\r\x1b[%zuA\x1b[J", rows);
  drawn_widths_.clear();
}

void ProgressDisplay::draw_block() {
  drawn_widths_.clear();
  drawn_columns_ = columns_;
  const std::vector<std::string> lines = live_progress_block(shown_, columns_);
  for (const std::string& line : lines) {
    std::fputs((line + "\x1b[K\n").c_str(), out_);
    drawn_widths_.push_back(text_columns(decode_utf8(line)));
  }
}

bool ProgressDisplay::same_as_drawn(std::span<const TorrentProgress* const> rows) const {
  if (rows.size() != shown_.size() || drawn_columns_ != columns_ || drawn_widths_.size() != rows.size()) return false;
  for (size_t i = 0; i < rows.size(); ++i)
    if (rows[i]->revision == 0 || rows[i]->key != shown_[i].key || rows[i]->revision != shown_[i].revision)
      return false;
  return true;
}

void ProgressDisplay::show(const std::vector<TorrentProgress>& rows) {
  std::vector<const TorrentProgress*> pointers;
  pointers.reserve(rows.size());
  for (const TorrentProgress& p : rows) pointers.push_back(&p);
  show(std::span<const TorrentProgress* const>(pointers));
}

void ProgressDisplay::show(std::span<const TorrentProgress* const> rows) {
  if (style_ != ProgressStyle::live) {
    show_lines(rows);
    return;
  }
  if (same_as_drawn(rows)) return;
  erase_block();
  shown_.clear();
  shown_.reserve(rows.size());
  for (const TorrentProgress* p : rows) shown_.push_back(*p);
  draw_block();
  std::fflush(out_);
}

void ProgressDisplay::show_lines(std::span<const TorrentProgress* const> rows) {
  // A row that did not change keeps what was last printed, so that slow
  // progress still prints at each tenth.
  bool printed = false;
  size_t keyed = 0;
  for (const TorrentProgress* row : rows) {
    const TorrentProgress& p = *row;
    TorrentProgress* before = nullptr;
    if (p.key != 0) {
      ++keyed;
      auto it = printed_by_key_.find(p.key);
      if (it != printed_by_key_.end()) before = &it->second;
    } else if (auto it = printed_by_name_.find(p.name); it != printed_by_name_.end()) {
      before = &it->second;
    }
    if (before && p.revision != 0 && before->revision == p.revision) continue;
    const bool changed = !before || before->status != p.status || before->progress / 100 != p.progress / 100 ||
                         before->tracker != p.tracker;
    if (changed) {
      std::fputs((plain_progress_line(p) + "\n").c_str(), out_);
      printed = true;
      if (before)
        *before = p;
      else if (p.key != 0)
        printed_by_key_.emplace(p.key, p);
      else
        printed_by_name_.emplace(p.name, p);
    } else {
      before->revision = p.revision;  // the same as printed, as far as lines go
    }
  }
  // Torrents that went away are forgotten.
  if (printed_by_key_.size() > keyed || printed_by_name_.size() > rows.size() - keyed) {
    std::unordered_map<uint64_t, TorrentProgress> by_key;
    std::unordered_map<std::u16string, TorrentProgress> by_name;
    for (const TorrentProgress* p : rows) {
      if (p->key != 0) {
        if (auto it = printed_by_key_.find(p->key); it != printed_by_key_.end()) by_key.insert(std::move(*it));
      } else if (auto it = printed_by_name_.find(p->name); it != printed_by_name_.end()) {
        by_name.insert(std::move(*it));
      }
    }
    printed_by_key_ = std::move(by_key);
    printed_by_name_ = std::move(by_name);
  }
  if (printed) std::fflush(out_);
}

void ProgressDisplay::message(const std::string& line) {
  std::string text;
  for (char c : line) text += (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? '?' : c;
  if (style_ == ProgressStyle::live) {
    erase_block();
    std::fputs((text + "\n").c_str(), out_);
    draw_block();
  } else {
    std::fputs((text + "\n").c_str(), out_);
  }
  std::fflush(out_);
}

void ProgressDisplay::finish() {
  // The block stays on screen as the final state; later output goes below.
  drawn_widths_.clear();
  std::fflush(out_);
}

}  // namespace vx
