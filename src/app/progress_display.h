#pragma once
// The headless client's view of its torrents: on a terminal a block of live
// lines (bar, percent, rates, peers, time left, status) redrawn in place;
// into a file or pipe plain lines, one whenever a torrent's status changes
// or its progress passes another tenth.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vx {

// What one line shows, copied from a torrent under the engine lock.
struct TorrentProgress {
  std::u16string name;
  uint32_t progress = 0;  // thousandths
  uint32_t download_rate = 0;  // bytes per second
  uint32_t upload_rate = 0;
  uint32_t peers = 0;  // connected, seeds included
  uint32_t seeds = 0;  // connected seeds
  int64_t time_left = -1;  // seconds; -1 when unknown
  std::u16string status;  // "Downloading", "Error: ...", ...
  std::u16string tracker;  // "working with 3 peers", a tracker's error text, or empty
};

enum class ProgressStyle {
  automatic,  // live on a terminal, lines otherwise
  live,
  lines,
};

inline constexpr int kProgressBarWidth = 20;
inline constexpr size_t kProgressNameWidth = 24;

// The tracker part of a line: empty without a tracker text, else the text
// made printable (it may come from a tracker) and cut to a short length.
std::string tracker_field(const TorrentProgress& p);
inline constexpr size_t kTrackerFieldWidth = 48;

// One live line: name, bar, percent, rates, peers, time left, status.
std::string live_progress_line(const TorrentProgress& p);
// One plain line: "name: 45.3% Downloading, 3 peers (1 seed), down 1.2 MB/s, up 0.0 kB/s, 1m 20s left".
std::string plain_progress_line(const TorrentProgress& p);

class ProgressDisplay {
 public:
  explicit ProgressDisplay(std::FILE* out, ProgressStyle style = ProgressStyle::automatic);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Shows the torrents as they are now, in list order (plain lines match a
  // torrent to what was printed before by its name).
  void show(const std::vector<TorrentProgress>& rows);
  // A line of its own above the live block (an event: added, finished...).
  void message(const std::string& line);
  // Leaves the live block where it is, with the cursor below it.
  void finish();

  ProgressStyle style() const { return style_; }

 private:
  void erase_block();
  void draw_block();

  std::FILE* out_;
  ProgressStyle style_;
  std::vector<TorrentProgress> shown_;  // the rows on screen (live) or last printed (lines)
  size_t drawn_lines_ = 0;
};

}  // namespace vx
