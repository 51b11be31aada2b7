#pragma once
// The headless client's view of its torrents: on a terminal a block of live
// lines (name, bar, percent, rates, peers, time left, status) laid out to
// the terminal's width and redrawn in place; into a file or pipe plain
// lines, one whenever a torrent's status changes or its progress passes
// another tenth. One thread uses a display.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <unordered_map>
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
  // Who the row is (0: match it by its name) and, when not 0, a number the
  // producer changes whenever anything above changes: a row whose revision
  // was shown already costs the display nothing.
  uint64_t key = 0;
  uint64_t revision = 0;
};

enum class ProgressStyle {
  automatic,  // live on a terminal, lines otherwise
  live,
  lines,
};

inline constexpr int kProgressBarWidth = 20;
// Below this the name column stops giving way and fields are dropped.
inline constexpr size_t kMinProgressNameWidth = 12;
// Past this a wider terminal gives the room to the status instead.
inline constexpr size_t kMaxProgressNameWidth = 64;
// Used when the output is no terminal that tells its width.
inline constexpr int kDefaultProgressColumns = 80;

// The tracker part of a line: empty without a tracker text, else the text
// made printable (it may come from a tracker) and cut to a short length.
std::string tracker_field(const TorrentProgress& p);
inline constexpr size_t kTrackerFieldWidth = 48;
// A live line keeps this many columns for the status; with a tracker text,
// up to kTrackerRoom more for it: other fields are dropped before these.
inline constexpr size_t kStatusWidth = 11;
inline constexpr size_t kTrackerRoom = 32;

// One column of a live line after the name. Every row of a block has the
// same fields, so the columns line up.
struct ProgressField {
  std::u16string text;
  size_t width = 0;   // columns it takes; the text is padded on the left to it
  int drop_rank = 0;  // 0: always shown; when the name has no room, the highest goes first
  bool last = false;  // takes what is left of the line and is cut at its end (the status)
};

// The fields after the name, in order. One more field per torrent is one
// more entry here.
std::vector<ProgressField> live_progress_fields(const TorrentProgress& p);

// The live block for a terminal `columns` wide: one line per torrent, each
// at most columns - 1 wide, so that none wraps. The name is cut first, down
// to kMinProgressNameWidth; then fields go by their drop rank; a terminal
// narrower than that gets lines cut at its edge.
std::vector<std::string> live_progress_block(const std::vector<TorrentProgress>& rows, int columns);
// One live line alone, laid out as in a block.
std::string live_progress_line(const TorrentProgress& p, int columns = kDefaultProgressColumns);
// One plain line: "name: 45.3% Downloading, 3 peers (1 seed), down 1.2 MB/s, up 0.0 kB/s, 1m 20s left".
std::string plain_progress_line(const TorrentProgress& p);

// Columns a text takes on a terminal: wide (East Asian) characters take
// two, combining marks none.
size_t text_columns(std::u16string_view text);

class ProgressDisplay {
 public:
  // `columns` 0: COLUMNS from the environment, else the terminal's width,
  // else kDefaultProgressColumns.
  explicit ProgressDisplay(std::FILE* out, ProgressStyle style = ProgressStyle::automatic, int columns = 0);
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Shows the torrents as they are now, in list order. Plain lines match a
  // torrent to what was printed before by its key (its name without one);
  // the live block is not drawn again while every row keeps its revision.
  void show(const std::vector<TorrentProgress>& rows);
  void show(std::span<const TorrentProgress* const> rows);
  // A line of its own above the live block (an event: added, finished...).
  void message(const std::string& line);
  // Leaves the live block where it is, with the cursor below it.
  void finish();
  // The terminal's new width (it was resized); the next show lays out to it.
  // A width asked for in COLUMNS stays.
  void set_columns(int columns);

  ProgressStyle style() const { return style_; }
  int columns() const { return columns_; }

 private:
  void erase_block();
  void draw_block();
  bool same_as_drawn(std::span<const TorrentProgress* const> rows) const;
  void show_lines(std::span<const TorrentProgress* const> rows);

  std::FILE* out_;
  ProgressStyle style_;
  int columns_;
  bool fixed_columns_ = false;  // from COLUMNS
  std::vector<TorrentProgress> shown_;  // the rows on screen (live)
  int drawn_columns_ = 0;               // the width they were laid out for
  // Plain lines: what was last printed for each torrent, by key or by name.
  std::unordered_map<uint64_t, TorrentProgress> printed_by_key_;
  std::unordered_map<std::u16string, TorrentProgress> printed_by_name_;
  // Widths of the lines on screen: after a resize a terminal that re-wraps
  // shows a line as several rows.
  std::vector<size_t> drawn_widths_;
};

}  // namespace vx
