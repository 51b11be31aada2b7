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

std::string percent(uint32_t permille) { return wide_to_utf8(wformat(u"%:.1d%%", std::min<uint32_t>(permille, 1000))); }

std::string time_text(int64_t seconds) {
  if (seconds < 0) return "-";
  return wide_to_utf8(format_duration(uint32_t(std::min<int64_t>(seconds, UINT32_MAX))));
}

std::string fixed_name(std::u16string_view name) {
  std::u16string n = printable(name);
  if (n.size() > kProgressNameWidth) n = n.substr(0, kProgressNameWidth - 3) + u"...";
  n.resize(kProgressNameWidth, u' ');
  return wide_to_utf8(n);
}

std::string pad_left(std::string text, size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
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

std::string live_progress_line(const TorrentProgress& p) {
  const int filled = int(std::min<uint32_t>(p.progress, 1000) * kProgressBarWidth / 1000);
  std::string line = fixed_name(p.name);
  line += " [" + std::string(size_t(filled), '#') + std::string(size_t(kProgressBarWidth - filled), '-') + "] ";
  line += pad_left(percent(p.progress), 6);
  line += "  D " + pad_left(utf8(format_speed(p.download_rate)), 11);
  line += "  U " + pad_left(utf8(format_speed(p.upload_rate)), 11);
  line += "  peers " + pad_left(std::to_string(p.peers), 3) + " (" + std::to_string(p.seeds) + ")";
  line += "  " + pad_left(time_text(p.time_left), 7);
  line += "  " + utf8(p.status);
  if (const std::string t = tracker_field(p); !t.empty()) line += "  " + t;
  return line;
}

std::string plain_progress_line(const TorrentProgress& p) {
  std::string line = utf8(p.name) + ": " + percent(p.progress) + " " + utf8(p.status);
  line += ", " + std::to_string(p.peers) + (p.peers == 1 ? " peer" : " peers");
  line += " (" + std::to_string(p.seeds) + (p.seeds == 1 ? " seed)" : " seeds)");
  line += ", down " + utf8(format_speed(p.download_rate));
  line += ", up " + utf8(format_speed(p.upload_rate));
  if (p.time_left >= 0) line += ", " + time_text(p.time_left) + " left";
  if (const std::string t = tracker_field(p); !t.empty()) line += ", " + t;
  return line;
}

ProgressDisplay::ProgressDisplay(std::FILE* out, ProgressStyle style) : out_(out), style_(style) {
  if (style_ == ProgressStyle::automatic)
    style_ = os::is_terminal(out) ? ProgressStyle::live : ProgressStyle::lines;
}

void ProgressDisplay::erase_block() {
  if (drawn_lines_ == 0) return;
  // Up to the block's first line, then clear everything below.
  std::fprintf(out_, "\r\x1b[%zuA\x1b[J", drawn_lines_);
  drawn_lines_ = 0;
}

void ProgressDisplay::draw_block() {
  for (const TorrentProgress& p : shown_) {
    const std::string line = live_progress_line(p) + "\x1b[K\n";
    std::fputs(line.c_str(), out_);
  }
  drawn_lines_ = shown_.size();
}

void ProgressDisplay::show(const std::vector<TorrentProgress>& rows) {
  if (style_ == ProgressStyle::live) {
    erase_block();
    shown_ = rows;
    draw_block();
    std::fflush(out_);
    return;
  }
  // A row that did not change keeps what was last printed, so that slow
  // progress still prints at each tenth.
  std::vector<TorrentProgress> next;
  for (const TorrentProgress& p : rows) {
    const TorrentProgress* before = nullptr;
    for (const TorrentProgress& s : shown_)
      if (s.name == p.name) before = &s;
    const bool changed = !before || before->status != p.status || before->progress / 100 != p.progress / 100 ||
                         before->tracker != p.tracker;
    if (changed) std::fputs((plain_progress_line(p) + "\n").c_str(), out_);
    next.push_back(changed ? p : *before);
  }
  shown_ = std::move(next);
  std::fflush(out_);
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
  drawn_lines_ = 0;
  std::fflush(out_);
}

}  // namespace vx
