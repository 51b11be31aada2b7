/*
 * Checks a torrent's data on disk without the client running. It loads the metainfo into a
 * Torrent, points its storage at the chosen folder and runs a private engine whose only worker is
 * a disk thread. run_check_command adds the torrent and starts the data check under the engine
 * lock. It then polls: it delivers disk completions, reads the progress and waits on an event that
 * the disk thread sets. When checking has ended and no disk jobs are pending, it takes the torrent
 * back out of the list, stops the disk thread and prints a report.
 */
#include "app/check_command.h"

#include <chrono>
#include <memory>
#include <string>

#include "base/format.h"
#include "base/path.h"
#include "base/text_codec.h"
#include "engine/engine_services.h"
#include "engine/metainfo.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "platform/sync.h"
#include "platform/terminal.h"
#include "storage/disk_thread.h"

namespace vx {
namespace {

// Width of the bar's fill in characters; finish() blanks kBarWidth + 24 columns to also cover the
// brackets, the label and the percentage.
constexpr int kBarWidth = 40;

// Names come from outside: control characters could drive the terminal.
std::string printable(std::u16string_view text) {
  std::u16string safe(text);
  // C0 controls, DEL and C1 controls (0x7F to 0x9F) become '?', so a name holding an escape
  // character cannot move the cursor or restyle the terminal.
  for (char16_t& c : safe)
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = u'?';
  return wide_to_utf8(safe);
}

std::u16string_view file_name_of(std::u16string_view path) {
  // Only '/' counts as a separator; a path without one is returned whole.
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

std::string permille_text(uint32_t permille) { return wide_to_utf8(wformat(u"%:.1d%%", permille)); }

// "3, 7-9, 12": wanted pieces that are not had.
std::string missing_pieces(const Torrent& t) {
  std::string out;
  uint32_t i = 0;
  // A piece is listed when it is not had and its key class is not kUnwantedClass; runs of such
  // pieces collapse to ranges. For example, with 12 pieces where 3 and 7, 8, 9 are the only
  // missing wanted ones, the result is "3, 7-9".
  while (i < t.piece_count) {
    if (t.have[i] || key_class(t.piece_keys[i]) == kUnwantedClass) {
      ++i;
      continue;
    }
    uint32_t end = i;
    // Extends the run while the next piece is also missing and wanted; the bound check keeps end +
    // 1 inside piece_count.
    while (end + 1 < t.piece_count && !t.have[end + 1] && key_class(t.piece_keys[end + 1]) != kUnwantedClass)
      ++end;
    if (!out.empty()) out += ", ";
    out += std::to_string(i);
    if (end > i) out += "-" + std::to_string(end);
    // Scanning resumes after the run, so each missing piece is visited once.
    i = end + 1;
  }
  return out;
}

class ProgressDisplay {
 public:
  ProgressDisplay(std::FILE* out, CheckProgress style, std::string name)
      : out_(out), style_(style), name_(std::move(name)) {
    // automatic is resolved once, here: a bar on a terminal, lines otherwise. Style none falls
    // through every branch of update and finish and prints nothing.
    if (style_ == CheckProgress::automatic)
      style_ = os::is_terminal(out) ? CheckProgress::bar : CheckProgress::lines;
  }

  void update(uint32_t permille) {
    if (style_ == CheckProgress::bar) {
      const auto now = std::chrono::steady_clock::now();
      // The bar is redrawn only for a new value and at most every 100 ms; the first draw is never
      // throttled because shown_ is still false.
      if (permille == last_ || (shown_ && now - last_draw_ < std::chrono::milliseconds(100))) return;
      last_draw_ = now;
      // For example, permille 537 gives 537 * 40 / 1000 = 21 '#' and 19 '-'. The leading '\r'
      // makes each draw overwrite the last.
      const int filled = int(permille * kBarWidth / 1000);
      std::string line = "\rChecking [" + std::string(size_t(filled), '#') +
                         std::string(size_t(kBarWidth - filled), '-') + "] " + permille_text(permille);
      std::fputs(line.c_str(), out_);
      std::fflush(out_);
      shown_ = true;
    } else if (style_ == CheckProgress::lines) {
      // One line per tenth.
      if (permille / 100 == last_ / 100 && shown_) return;
      // Rounded down to the tenth, so 537 prints as the 500 step. The first call always prints,
      // because shown_ is false and last_ starts far from any real value.
      std::fputs(("Checked " + permille_text(permille / 100 * 100) + "\n").c_str(), out_);
      std::fflush(out_);
      shown_ = true;
    }
    // Reached only when something was drawn or printed, so last_ is the last value shown.
    last_ = permille;
  }

  void finish() {
    if (style_ == CheckProgress::bar && shown_) {
      // Wipes the bar and returns to column 0, so the report that follows starts on a clean line.
      std::fputs(("\r" + std::string(kBarWidth + 24, ' ') + "\r").c_str(), out_);
      std::fflush(out_);
    }
  }

 private:
  std::FILE* out_;
  CheckProgress style_;
  std::string name_;
  // UINT32_MAX so the first update never equals last_.
  uint32_t last_ = UINT32_MAX;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

// Only the file name is shown, not its folder. Returning 1 lets callers return the result directly
// as the exit code.
int unable_to_load(std::u16string_view path, const std::string& reason, std::FILE* err) {
  const std::string message = "Unable to load \"" + printable(file_name_of(path)) + "\"!\n" + reason + "\n";
  std::fputs(message.c_str(), err);
  std::fflush(err);
  return 1;
}

}  // namespace

int run_check_command(std::u16string_view torrent_path, std::optional<std::u16string_view> directory,
                      std::FILE* out, std::FILE* err, CheckProgress progress) {
  std::string reason;
  std::optional<Metainfo> m = load_metainfo_file(torrent_path, &reason);
  if (!m) return unable_to_load(torrent_path, reason, err);
  auto owned = std::make_unique<Torrent>();
  // The metainfo parsed, but the Torrent rejected its piece layout.
  if (!owned->load_metainfo(*m)) return unable_to_load(torrent_path, "inconsistent piece layout", err);

  std::u16string folder;
  if (directory) {
    folder = std::u16string(*directory);
  } else {
    folder = std::u16string(torrent_path);
    if (folder.find(u'/') == std::u16string::npos)
      folder = u".";
    else
      path_cut_to_folder(folder);
  }
  owned->storage->choose_save_path(folder);

  // An engine of its own with only a disk thread, which wakes the loop
  // below when work comes back.
  os::AutoResetEvent completion_event;
  DiskThread disk;
  // The notifier is set before start() so the loop below is woken for every completion.
  disk.set_completion_notifier([&completion_event] { completion_event.set(); });
  EngineServices engine;
  engine.disk = &disk;
  if (!disk.start()) {
    std::fputs("vellox: cannot start the disk thread\n", err);
    return 1;
  }

  ProgressDisplay display(out, progress, printable(owned->name()));
  Torrent* t = nullptr;
  {
    EngineLock::Guard guard(engine.lock);
    t = add_to_torrent_list(engine, std::move(owned));
    begin_data_check(*t);
  }
  display.update(0);
  for (;;) {
    bool done;
    uint32_t permille;
    {
      EngineLock::Guard guard(engine.lock);
      // Completions are delivered here, on this thread and under the lock; this is what advances
      // the check.
      disk.deliver_disk_completions();
      // Both conditions are needed: with jobs still pending, completions could arrive after the
      // torrent is taken out of the list below.
      done = !t->has_state(kStateChecking) && t->storage->pending_jobs.load() == 0;
      permille = t->check_progress();
    }
    if (done) break;
    display.update(permille);
    // Each wait is bounded; the disk thread wakes it early when it can.
    completion_event.wait(100);
  }
  display.finish();

  std::unique_ptr<Torrent> checked;
  {
    EngineLock::Guard guard(engine.lock);
    // Ownership returns to this function before the disk thread stops; the report reads the
    // torrent after the engine is done with it.
    checked = take_from_torrent_list(engine.torrents, t);
  }
  disk.stop(UINT32_MAX);
  std::string report;
  report += "Name: " + printable(checked->name()) + "\n";
  report += "Pieces: " + std::to_string(checked->pieces_had) + " of " + std::to_string(checked->piece_count) + "\n";
  const std::string missing = missing_pieces(*checked);
  if (!missing.empty()) report += "Missing pieces: " + missing + "\n";
  report += "Progress: " + permille_text(checked->progress()) + "\n";
  report += "Status: " + printable(torrent_status_text(*checked)) + "\n";
  std::fputs(report.c_str(), out);
  std::fflush(out);
  // An error state fails the check even when every wanted piece is present.
  const bool complete = checked->has_all_wanted() && !checked->has_state(kStateError);
  return complete ? 0 : 1;
}

}  // namespace vx
