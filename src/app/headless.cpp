/*
 * Runs the client without a window. It parses the command line, claims the settings folder or
 * hands its torrents to an instance already running with that folder, loads settings, and then
 * drives a main loop. Each pass waits on stop signals for up to half a second. It then takes the
 * hand-offs and control requests queued by the receiver's threads, polls the auto-load folder,
 * redraws progress rows, reports completions and errors once, and saves resume.dat when due.
 * Torrent state is read only inside client_.with, under the engine lock, and printing happens
 * after the lock is released. On exit it closes the receiver, stores statistics and settings, and
 * makes the last resume save once no disk job is pending.
 */
#include "app/headless.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <future>
#include <unordered_map>
#include <mutex>
#include <string_view>
#include <system_error>

#include "app/client_control.h"
#include "app/client_engine.h"
#include "app/control_request.h"
#include "app/crash_reporting.h"
#include "app/language_file.h"
#include "app/desktop_integration.h"
#include "app/command_line.h"
#include "app/progress_display.h"
#include "app/resume_keeper.h"
#include "app/session_statistics.h"
#include "app/settings_lock.h"
#include "app/single_instance.h"
#include "base/asker.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text_codec.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "config/settings_folder.h"
#include "config/settings_text.h"
#include "engine/apply_settings.h"
#include "engine/add_peer.h"
#include "engine/engine_tick.h"
#include "engine/magnet_torrent.h"
#include "engine/magnet_uri.h"
#include "engine/metainfo.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "net/peer_log.h"
#include "net/rate_limiter.h"
#include "web/tracker_client.h"
#include "web/tracker_tier.h"
#include "platform/error_codes.h"
#include "platform/file.h"
#include "platform/stop_signals.h"
#include "platform/terminal.h"
#include "platform/utf.h"

namespace vx {

namespace {

// Also the stop-signal wait timeout, so queued hand-offs and control requests are picked up within
// half a second.
constexpr int kRefreshMs = 500;

// A start with the session uses the settings folder of this one.
std::vector<std::u16string> autostart_arguments() {
  // With a shared settings folder the autostart gets no extra arguments.
  if (!settings_folder().own_folder) return {};
  return {u"--settings", settings_folder().path};
}

// Monotonic milliseconds, unaffected by wall-clock changes; used for session statistics.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string narrow(std::u16string_view text) { return os::utf16_to_utf8(text); }

void print(std::FILE* stream, const std::string& line) {
  // Each line is flushed at once, so stdout and stderr lines appear in the order they were
  // printed.
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

// Paths handed to another process or kept for later must not depend on
// this process's working folder.
std::u16string absolute(std::u16string_view path) { return absolute_path(path); }

std::u16string working_folder() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::current_path(ec);
  // Falls back to "." when the current folder cannot be read.
  return ec ? u"." : os::utf8_to_utf16(p.string());
}

// Nobody is there to click: Yes where it is offered (take the trackers of a
// duplicate, use data already in the completed folder), otherwise the
// cautious answer. Every question and its answer go to stderr.
class HeadlessAsker : public Asker {
 public:
  explicit HeadlessAsker(std::FILE* err) : err_(err) {}
  int ask(std::u16string_view text, std::u16string_view, int style) override {
    // A question offering Yes gets Yes. Any other question gets cautious_answer for its style, and
    // the answer is shown in brackets unless OK is the only button. Line breaks become spaces to
    // keep each question on one line.
    const int answer = ask::offers(style, ask::answer_yes) ? ask::answer_yes : ask::cautious_answer(style);
    std::u16string flat(text);
    for (char16_t& c : flat)
      if (c == u'\r' || c == u'\n') c = u' ';
    std::string line = "vellox: " + narrow(flat);
    if ((style & ask::buttons_mask) != ask::ok) line += std::string(" [") + answer_name(answer) + "]";
    print(err_, line);
    return answer;
  }

 private:
  static const char* answer_name(int answer) {
    switch (answer) {
      case ask::answer_yes: return "Yes";
      case ask::answer_no: return "No";
      case ask::answer_retry: return "Retry";
      case ask::answer_abort: return "Abort";
      case ask::answer_ignore: return "Ignore";
      case ask::answer_ok: return "OK";
      default: return "Cancel";
    }
  }
  std::FILE* err_;
};

// Copies the log store's new lines to a stream.
class LogTail {
 public:
  // Example: the store holds A B C and last_ is B, so from is 2 and only C is printed. If B has
  // scrolled out, from stays 0 and every line is printed. The search runs from the newest line, so
  // a repeated text matches its latest copy.
  void copy_new_lines(std::FILE* out) {
    const size_t n = log_count();
    size_t from = 0;
    // The store keeps only its newest lines: find where the last copy
    // stopped (all of them when that line is gone).
    if (!last_.empty())
      for (size_t i = n; i-- > 0;)
        if (log_line(i) == last_) {
          from = i + 1;
          break;
        }
    for (size_t i = from; i < n; ++i) {
      std::optional<std::u16string> line = log_line(i);
      // A line may vanish between log_count and log_line; copying stops there and resumes on the
      // next call.
      if (!line) break;
      std::u16string safe = *line;
      for (char16_t& c : safe)
        if (c < 0x20) c = u' ';
      print(out, narrow(safe));
      last_ = *line;
    }
  }

 private:
  std::u16string last_;
};

// Torrents handed over by a second start, waiting for the main loop.
class HandOffQueue {
 public:
  void push(HandOff h) {
    std::lock_guard hold(mutex_);
    items_.push_back(std::move(h));
  }
  std::deque<HandOff> take() {
    std::lock_guard hold(mutex_);
    // The whole deque is swapped out under the lock, so the main loop works through the items
    // while the receiver keeps pushing.
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<HandOff> items_;
};

// The figures a progress row is made from, read without building any text:
// while they stay the same, so does the row.
struct RowNumbers {
  uint32_t progress = 0;
  uint32_t check_progress = 0;
  uint32_t download_rate = 0;
  uint32_t upload_rate = 0;
  uint32_t peers = 0;
  uint32_t seeds = 0;
  uint8_t state = 0;
  uint8_t flags2 = 0;
  bool complete = false;
  // Tier flags and statuses are folded in too, so a tracker state change also rebuilds the row.
  size_t texts = 0;  // the name, the error and the trackers' states, hashed
  bool operator==(const RowNumbers&) const = default;
};

// Combines two hashes so the order in which texts are mixed matters.
size_t mix(size_t seed, size_t value) { return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2)); }

RowNumbers row_numbers(const Torrent& t) {
  RowNumbers n;
  n.progress = t.progress();
  n.state = t.state;
  n.flags2 = t.flags2;
  // Read only while checking; otherwise it stays 0 and never affects the comparison.
  if (t.has_state(kStateChecking)) n.check_progress = t.check_progress();
  n.download_rate = t.download_rate;
  n.upload_rate = t.upload_rate;
  const PeerCounts counts = t.peer_counts();
  n.peers = counts.connected_peers + counts.connected_seeds;
  n.seeds = counts.connected_seeds;
  n.complete = t.has_all_wanted();
  const std::hash<std::u16string_view> text_hash;
  size_t h = text_hash(t.name());
  if (t.has_state(kStateError)) h = mix(h, text_hash(t.error_text));
  for (const auto& tier : t.tracker_tiers) {
    // Packs three tier flags into bits 0 to 2; for example, failed plus peers_reported gives 5.
    h = mix(h, size_t(tier->failed) | size_t(tier->busy) << 1 | size_t(tier->peers_reported) << 2);
    h = mix(h, text_hash(tier->status));
  }
  n.texts = h;
  return n;
}

// A torrent the client follows: its last row, and what it was told of.
struct Tracked {
  uint64_t key = 0;
  bool followed = false;  // added or continued by this client: its end is reported
  // Each flag makes its end be reported only once per torrent.
  bool complete_told = false;
  bool error_told = false;
  bool has_row = false;
  RowNumbers numbers;
  TorrentProgress row;
};

// A hand-off's folder is taken as the torrent's own folder, so each torrent
// carries what --directory means for it.
StartupOptions hand_off_for(const HeadlessOptions& o, size_t index) {
  // Magnets pass through unchanged and file paths are made absolute. An index past the end yields
  // a hand-off with no torrent, only the folder. With a torrent and --directory, the folder
  // becomes the torrent's own folder from hand_off_directory.
  StartupOptions h;
  if (index < o.torrents.size())
    h.torrent = looks_like_magnet(o.torrents[index]) ? o.torrents[index] : absolute(o.torrents[index]);
  if (o.directory) {
    h.directory = absolute(*o.directory);
    if (h.torrent) h.directory = hand_off_directory(*h.torrent, *h.directory);
  }
  return h;
}

bool hand_off_to_running_instance(const InstanceChannel& channel, const HeadlessOptions& o) {
  // The first hand-off is always sent, even with no torrents, and decides whether an instance
  // answered. The results of later hand-offs are not checked.
  if (channel.error != err::ok) return false;
  if (!find_running_instance_and_hand_off(channel.path, hand_off_for(o, 0))) return false;
  for (size_t i = 1; i < o.torrents.size(); ++i) find_running_instance_and_hand_off(channel.path, hand_off_for(o, i));
  return true;
}

class HeadlessClient : private ClientControlOwner {
 public:
  HeadlessClient(const HeadlessOptions& o, std::FILE* out, std::FILE* err)
      : o_(o), out_(out), err_(err), display_(out, o.plain ? ProgressStyle::lines : ProgressStyle::automatic) {}

  int run(const InstanceChannel& channel) {
    ClientOptions co;
    co.port = o_.port;
    co.upnp = o_.upnp;
    co.dht = o_.dht;
    co.dht_nodes = o_.dht_nodes;
    co.dht_state_file = data_file_path(u"dht.dat");
    std::string why;
    // Failure to start exits with status 1 and the reason.
    if (!client_.start(co, why)) {
      print(err_, "vellox: " + why);
      return 1;
    }
    step("engine started: disk thread, listening socket, network thread");
    display_.message("Listening on port " + std::to_string(client_.listen_port()));
    if (o_.tracker_server)
      display_.message("Tracker at http://127.0.0.1:" + std::to_string(client_.listen_port()) + "/announce");
    if (o_.verbose) {
      // Connection events, not every block.
      using namespace peer_log_bit;
      set_peer_log_mask(connection | connecting | incoming | send_choke | got_choke | send_interest |
                        got_interest | bad_request | piece_unrequested | bad_have | cancel_unrequested |
                        piece_complete);
    }

    // A torrent that completes or fails is told (and --exit-when-done acts)
    // at once, not at the next refresh.
    const os::StopWaitThread main_thread = os::this_stop_wait_thread();
    client_.with([&] {
      // A torrent event wakes the main thread's signal wait, so refresh runs at once instead of
      // after up to 500 ms.
      client_.services().torrent_hooks.notify_window = [main_thread](Torrent&, int) {
        os::wake_stop_signal_wait(main_thread);
      };
      return 0;
    });

    // Nobody answers the save-location question here: the working folder
    // (or --directory) is the answer.
    const std::u16string fallback = o_.directory ? absolute(*o_.directory) : working_folder();
    client_.services().ops_hooks.choose_location = [fallback](const SaveLocationQuestion& q) {
      return unattended_save_location(q, fallback);
    };

    InstanceReceiver receiver;
    if (channel.error == err::ok) {
      auto on_request = [this, main_thread](uint32_t tag, std::span<const uint8_t> payload) {
        // Each request is queued for the main loop, which is woken to answer it.
        return queue_control_request(controls_, tag, payload, [main_thread] { os::wake_stop_signal_wait(main_thread); });
      };
      // Failure to listen is printed, but the client keeps running without hand-offs.
      if (int e = receiver.start(
              channel.path, [this](HandOff h) { hand_offs_.push(std::move(h)); }, on_request);
          e != err::ok)
        print(err_, "vellox: cannot listen for other starts at " + narrow(channel.path) + " (error " +
                        std::to_string(e) + ")");
      else
        step("listening for hand-offs and control requests");
    }

    // The torrents of the last run come back first, with their progress.
    ResumeKeeperOptions keep;
    keep.path = data_file_path(u"resume.dat");
    keep.fallback_folder = fallback;
    // A save period below one second is raised to one.
    keep.period = std::chrono::seconds(std::max(1, o_.save_every));
    ResumeKeeper resume(client_, std::move(keep));
    const ResumeLoad loaded = resume.load();
    step("resume.dat loaded: " + std::to_string(loaded.listed.size()) + " torrent(s)");
    if (loaded.refused > 0)
      print(err_, "vellox: " + std::to_string(loaded.refused) + " torrent(s) had damaged resume data and will be checked");
    // Torrents from the last run are followed, so their completion or error is reported and counts
    // toward --exit-when-done.
    for (Torrent* t : loaded.listed) track(*t, "Continued");

    for (const std::u16string& path : o_.torrents) {
      const std::u16string source = looks_like_magnet(path) ? path : absolute(path);
      if (o_.directory)
        add(source, absolute(*o_.directory), kAddChosenFolder);
      else
        add(source, std::nullopt, 0);
    }
    // An immediate save only when torrents were named or a resume file already existed; otherwise
    // the first save waits for its due time.
    if (!o_.torrents.empty() || loaded.file_found) report_save(resume.save_now());

    for (;;) {
      bool resized = false;
      // Returns the signal number when one arrives and 0 on timeout; resized is set when the
      // terminal size changes.
      const int sig = os::wait_for_stop_signal_for(kRefreshMs, &resized);
      if (resized)
        if (const std::optional<os::TerminalSize> size = os::terminal_size(out_)) display_.set_columns(size->columns);
      if (sig != 0) {
        refresh();
        display_.message("Stopping (signal " + std::to_string(sig) + ")");
        break;
      }
      bool added = false;
      for (HandOff& h : hand_offs_.take())
        if (h.torrent) added |= add(*h.torrent, h.directory, 0);
      const DesktopSettings desktop = client_.with([] { return desktop_settings_of(settings().general); });
      for (Torrent* t : desktop_.poll(desktop)) added |= track(*t, "Added", "auto-load folder");
      // Each control request is run here on the main loop and answered through its promise.
      for (auto& item : controls_.take()) item->result.set_value(run_control_request(item->record, control_));
      if (exit_requested_) {
        display_.message("Stopping (control request)");
        break;
      }
      if (added) resume.save_soon();
      // Shown before the save, which waits for the disk.
      const bool done = refresh();
      if (const std::optional<bool> saved = resume.save_if_due()) report_save(*saved);
      // --exit-when-done stops the loop only after the refresh that saw every torrent complete or
      // failed.
      if (done && o_.exit_when_done) break;
    }

    receiver.stop();
    // Requests that came in after the loop ended get kControlUnknown, so their senders still get
    // an answer.
    for (auto& item : controls_.take()) item->result.set_value(kControlUnknown);
    step("hand-offs and control requests closed");
    display_.finish();
    {
      const RateLimiter& l = client_.engine().network().limiter();
      statistics_.store(settings().general, l.total_uploaded(), l.total_downloaded(), steady_ms());
    }
    save_settings();
    step("settings saved");
    // The last save waits until no disk job is pending any more.
    client_.shutdown(kShutdownTries, kShutdownPauseMs, [&] {
      step("torrents stopped, no disk job pending");
      report_save(resume.save_at_exit());
      step("resume.dat saved");
    });
    step("threads ended");
    // 1 when any add failed or any followed torrent reported an error.
    return failed_ ? 1 : 0;
  }

 private:
  // `flags`: kAddChosenFolder for --directory; a hand-off's folder is the
  // torrent's own folder as it stands.
  bool add(const std::u16string& path, const std::optional<std::u16string>& directory, int flags) {
    Torrent* t = nullptr;
    {
      std::optional<std::u16string_view> folder;
      if (directory) folder = *directory;
      // Without a folder of its own a magnet goes to the working folder, as
      // a file's torrent would.
      if (looks_like_magnet(path) && !folder) return add(path, absolute(u"."), kAddChosenFolder);
      t = add_file_or_magnet(path, flags, folder);
    }
    if (!t) {
      failed_ = true;
      return false;
    }
    return track(*t, "Added", looks_like_magnet(path) ? "magnet link" : narrow(path));
  }

  // A .torrent file or a magnet link; null (with the reason printed) when
  // nothing was added.
  Torrent* add_file_or_magnet(const std::u16string& source, int flags, std::optional<std::u16string_view> folder) {
    if (!looks_like_magnet(source)) return vx::add_torrent(client_.services(), source, flags, folder);
    const MagnetParse parsed = parse_magnet(narrow(source));
    if (!parsed.ok) {
      print(err_, "vellox: unusable magnet link: " + parsed.reason);
      return nullptr;
    }
    // kAddSilent is added for magnets; duplicates are reported here instead, through merged.
    const MagnetAddResult r = add_magnet(client_.services(), parsed.link, flags | kAddSilent, folder);
    // The name is read under the engine lock.
    if (r.merged) display_.message("Trackers of the magnet link merged into " + narrow(client_.with([&] { return r.torrent->name(); })));
    return r.torrent;
  }

  // Connects the --peer peers and follows the torrent; false when it was
  // followed already.
  bool track(Torrent& t, const std::string& verb, const std::string& from = {}) {
    std::string name;
    bool known = false;
    client_.with([&] {
      // --peer peers are connected on every call, even for a torrent already followed.
      for (const HeadlessPeer& p : o_.peers) add_peer(t, p.address, p.port);
      name = narrow(t.name());
      Tracked& k = tracked(t);
      known = k.followed;
      k.followed = true;
      return 0;
    });
    // A torrent already followed returns false, so a duplicate hand-off does not count as added.
    if (known) return false;
    display_.message(verb + " " + name + (from.empty() ? "" : " (" + from + ")"));
    return true;
  }

  // ---- control requests (main loop) ----
  void exit_requested() override { exit_requested_ = true; }
  void torrent_added(Torrent& t, const std::u16string& path) override { track(t, "Added", narrow(path)); }
  // Dropping the record means a torrent added again later is reported afresh.
  void torrent_removing(Torrent& t) override { tracked_.erase(&t); }

  // The start-up and exit steps, for --verbose.
  void step(const std::string& what) {
    if (o_.verbose) print(err_, "vellox: step: " + what);
  }

  void report_save(bool saved) {
    if (!saved) print(err_, "vellox: Unable to save the resume file. Some data may be lost.");
  }

  // This client's record of a torrent, made on first sight. Under the engine lock.
  Tracked& tracked(const Torrent& t) {
    auto [it, fresh] = tracked_.try_emplace(&t);
    // Keys start at 1 and are never reused within a run.
    if (fresh) it->second.key = next_key_++;
    return it->second;
  }

  // The row of a torrent as it is now, made again only when its figures
  // changed (or, while it downloads, its time left may have).
  const TorrentProgress& row_of(const Torrent& t, Tracked& k) {
    const RowNumbers n = row_numbers(t);
    // The cached row is reused only when the figures are unchanged and the torrent is complete or
    // not downloading. For example, at 50% with a nonzero rate, time left may shift, so the row is
    // rebuilt on every refresh.
    if (k.has_row && n == k.numbers && (n.complete || n.download_rate == 0)) return k.row;
    k.has_row = true;
    k.numbers = n;
    TorrentProgress& p = k.row;
    p.key = k.key;
    // A new revision on every rebuild lets the display tell which rows changed.
    p.revision = next_revision_++;
    p.name = t.name();
    p.progress = n.progress;
    p.download_rate = n.download_rate;
    p.upload_rate = n.upload_rate;
    p.peers = n.peers;
    p.seeds = n.seeds;
    // -1 marks a complete torrent, which has no time left.
    p.time_left = n.complete ? -1 : time_left(t);
    p.status = torrent_status_text(t);
    p.tracker = tracker_summary(t);
    return p;
  }

  // Redraws and reports; true when every torrent is complete or failed.
  bool refresh() {
    struct Event {
      bool error;
      std::string text;
    };
    std::vector<Event> events;
    bool all_done = true;
    client_.with([&] {
      const TorrentVector& list = client_.services().torrents;
      rows_.clear();
      rows_.reserve(list.size());
      for (const auto& owned : list) {
        const Torrent& t = *owned;
        Tracked& k = tracked(t);
        rows_.push_back(&row_of(t, k));
        const bool error = t.has_state(kStateError);
        // A torrent being checked is never treated as complete, even if its pieces look done.
        const bool complete = k.numbers.complete && !t.has_state(kStateChecking);
        if (k.followed && error && !k.error_told) {
          k.error_told = true;
          failed_ = true;
          events.push_back({true, narrow(t.name()) + ": Error: " + narrow(t.error_text)});
        }
        if (k.followed && complete && !error && !k.complete_told) {
          k.complete_told = true;
          events.push_back({false, narrow(t.name()) + ": complete"});
        }
        // With no torrents at all, all_done stays true, so --exit-when-done stops at the first
        // refresh.
        if (!error && !complete) all_done = false;
      }
      // Torrents removed by any means are forgotten.
      if (tracked_.size() > list.size()) {
        std::unordered_map<const Torrent*, Tracked> kept;
        for (const auto& owned : list)
          if (auto it = tracked_.find(owned.get()); it != tracked_.end()) kept.insert(std::move(*it));
        tracked_ = std::move(kept);
        rows_.clear();
        for (const auto& owned : list) rows_.push_back(&tracked_.at(owned.get()).row);
      }
      return 0;
    });
    if (o_.verbose) log_.copy_new_lines(err_);
    // The UPnP state is shown only when the mapped port changes.
    if (const uint16_t mapped = client_.upnp_mapped_port(); mapped != upnp_shown_) {
      upnp_shown_ = mapped;
      display_.message(mapped ? "UPnP: the router forwards external port " + std::to_string(mapped)
                              : std::string("UPnP: no port mapped"));
    }
    if (client_.dht()) {
      // The DHT status is read under the lock and shown only when its text changes.
      std::string dht = client_.with([this] { return client_.dht()->status_text(); });
      if (dht != dht_status_) {
        dht_status_ = dht;
        display_.message(dht);
      }
    }
    // Events are printed after the lock is released: errors to stderr, completions to the display.
    for (const Event& e : events) {
      if (e.error)
        print(err_, "vellox: " + e.text);
      else
        display_.message(e.text);
    }
    display_.show(std::span<const TorrentProgress* const>(rows_));
    return all_done;
  }

  const HeadlessOptions& o_;
  std::FILE* out_;
  std::FILE* err_;
  ProgressDisplay display_;
  ClientEngine client_;
  HandOffQueue hand_offs_;
  // By torrent, with its row; rows_ lists them in the torrents' order.
  std::unordered_map<const Torrent*, Tracked> tracked_;
  std::vector<const TorrentProgress*> rows_;
  uint64_t next_key_ = 1;
  uint64_t next_revision_ = 1;
  uint16_t upnp_shown_ = 0;
  LogTail log_;
  std::string dht_status_;
  bool failed_ = false;
  ControlQueue controls_;
  ClientControl control_{client_, *this};
  SessionStatistics statistics_{settings().general, steady_ms()};
  DesktopPresence desktop_{client_.services(), autostart_arguments()};
  bool exit_requested_ = false;
};

struct OptionText {
  const char* name;
  const char* usage;
};

constexpr OptionText kOptions[] = {
    {"--directory DIR", "download into DIR (default: the working folder); a multi-file torrent named NAME "
                        "goes to DIR/NAME unless DIR already is that folder or holds its data"},
    {"--port N", "listen for peers on port N (0: any free port; default: the bind_port setting)"},
    {"--peer IP:PORT", "connect to this peer for every torrent (repeatable)"},
    {"--dht", "run the DHT node (finds peers without a tracker; keeps dht.dat in the settings folder)"},
    {"--dht-node HOST:PORT", "DHT bootstrap contact instead of the dht.bootstrap setting (repeatable; "
                             "\"none\": only the saved table); implies --dht"},
    {"--settings DIR", "keep settings and kept .torrent copies in DIR; instances with different DIRs run "
                       "side by side"},
    {"--save-every N", "save the torrents' progress (resume.dat) every N seconds (default 30)"},
    {"--exit-when-done", "exit once every torrent is complete (default: keep seeding until SIGINT/SIGTERM)"},
    {"--tracker-server", "answer tracker announces and scrapes on the listening port (/announce, /scrape)"},
    {"--plain", "plain progress lines even on a terminal"},
    {"--verbose", "copy the log to stderr"},
    {"--upnp", "map the listening port on the router with UPnP while the upnp setting is on"},
    {"--help", "show this text"},
};

}  // namespace

std::string headless_usage() {
  std::string text = "Usage: vellox --headless [OPTIONS] [TORRENT-FILE...]\n";
  for (const OptionText& o : kOptions) {
    std::string name = o.name;
    // Option names are padded to 18 columns so the usage texts line up.
    name.resize(std::max<size_t>(name.size(), 18), ' ');
    text += "  " + name + " " + o.usage + "\n";
  }
  text += "Exit status: 0, or 1 when a torrent could not be added or ended in an error, 2 for an unknown "
          "option or a torrent file that does not exist.\n";
  return text;
}

HeadlessParse parse_headless_options(std::span<const std::u16string> args) {
  HeadlessParse r;
  HeadlessOptions& o = r.options;
  auto value = [&](size_t& i, const char* what) -> std::optional<std::u16string> {
    // A missing or empty next argument sets the error, and the loop stops.
    if (i + 1 >= args.size() || args[i + 1].empty()) {
      r.error = std::string(what) + " needs a value";
      return std::nullopt;
    }
    return args[++i];
  };
  bool options_end = false;
  for (size_t i = 0; i < args.size() && r.error.empty(); ++i) {
    const std::u16string& a = args[i];
    // Arguments after "--" or not starting with '-' are torrents; empty arguments are skipped.
    if (options_end || a.empty() || a[0] != u'-') {
      if (!a.empty()) o.torrents.push_back(a);
      continue;
    }
    if (a == u"--") {
      options_end = true;
    } else if (a == u"--headless") {
    } else if (a == u"--directory") {
      if (auto v = value(i, "--directory")) o.directory = *v;
    } else if (a == u"--settings") {
      if (auto v = value(i, "--settings")) o.settings_folder = *v;
    } else if (a == u"--port") {
      auto v = value(i, "--port");
      if (!v) break;
      uint32_t port = 0;
      // At most five digits, so the sum cannot overflow; "70000" passes the digit test and fails
      // the range test. 0 is accepted.
      bool ok = v->size() <= 5;
      for (char16_t c : *v) {
        ok = ok && c >= u'0' && c <= u'9';
        port = port * 10 + uint32_t(c - u'0');
      }
      if (!ok || port > 65535)
        r.error = "--port needs a number from 0 to 65535";
      else
        o.port = uint16_t(port);
    } else if (a == u"--save-every") {
      auto v = value(i, "--save-every");
      if (!v) break;
      int n = 0;
      bool ok = !v->empty() && v->size() <= 5;
      for (char16_t c : *v) {
        ok = ok && c >= u'0' && c <= u'9';
        n = n * 10 + int(c - u'0');
      }
      // "0" and "86401" are both refused; the value must lie from 1 to 86400.
      if (!ok || n < 1 || n > 86400)
        r.error = "--save-every needs a number of seconds from 1 to 86400";
      else
        o.save_every = n;
    } else if (a == u"--peer") {
      auto v = value(i, "--peer");
      if (!v) break;
      const TypedPeer p = parse_typed_peer(*v);
      // An address or port of 0 means the text did not parse.
      if (p.address == 0 || p.port == 0)
        r.error = "--peer needs IP:PORT, e.g. 127.0.0.1:6881";
      else
        o.peers.push_back({p.address, p.port});
    } else if (a == u"--dht") {
      o.dht = true;
    } else if (a == u"--dht-node") {
      auto v = value(i, "--dht-node");
      if (!v) break;
      o.dht = true;
      // The list is created even for "none", so an empty list means using only the saved table,
      // not the dht.bootstrap setting.
      if (!o.dht_nodes) o.dht_nodes.emplace();
      if (*v == u"none") continue;
      const std::vector<DhtHostPort> c = parse_dht_contacts(narrow(*v));
      if (c.size() != 1)
        r.error = "--dht-node needs HOST:PORT, e.g. 127.0.0.10:6881";
      else
        o.dht_nodes->push_back(c[0]);
    } else if (a == u"--exit-when-done") {
      o.exit_when_done = true;
    } else if (a == u"--tracker-server") {
      o.tracker_server = true;
    } else if (a == u"--plain") {
      o.plain = true;
    } else if (a == u"--verbose") {
      o.verbose = true;
    } else if (a == u"--upnp") {
      o.upnp = true;
    } else if (a == u"--help" || a == u"-h") {
      o.help = true;
    } else {
      r.error = "unknown option " + narrow(a);
    }
  }
  return r;
}

int run_headless(const HeadlessOptions& o, std::FILE* out, std::FILE* err) {
  // Blocked before any thread starts, so stop signals reach only the main thread's wait.
  os::block_stop_signals();  // before any thread starts, so they inherit it
  log_start_clock();

  SettingsFolderChoice choice = choose_settings_folder(o.settings_folder);
  if (choice.error != err::ok) {
    print(err, "vellox: cannot use the settings folder (error " + std::to_string(choice.error) + ")");
    return 1;
  }
  set_settings_folder(std::move(choice.folder));
  const InstanceChannel channel = instance_channel(settings_folder());
  // Held until the client ends: no other start loads or saves these files.
  const SettingsClaim claim =
      claim_settings_folder(settings_folder(), channel, [&] { return hand_off_to_running_instance(channel, o); });
  if (claim.result == SettingsClaim::Result::handed_off) {
    print(out, "Handed over to the instance already running with " + narrow(settings_folder().path));
    return 0;
  }
  if (claim.result == SettingsClaim::Result::refused) {
    print(err, "vellox: " + claim.message);
    return 1;
  }

  std::optional<CrashReportOfLastRun> last_crash;
  // crash_restart_argv is filled by headless_main, so crash reporting runs only on that path.
  if (!o.crash_restart_argv.empty()) {
    std::vector<char*> argv;
    for (const std::string& a : o.crash_restart_argv) argv.push_back(const_cast<char*>(a.c_str()));
    install_crash_reporting(int(argv.size()), argv.data(), false);
    last_crash.emplace();
    if (last_crash->path()) {
      std::u16string text = last_crash->message();
      for (char16_t& c : text)
        if (c == u'\n') c = u' ';
      print(err, "vellox: " + narrow(text));
    }
  }

  HeadlessAsker asker(err);
  ScopedAsker asker_scope(asker);
  // An aborted settings load ends the run with status 1.
  if (load_settings() == FileLoadOutcome::aborted) return 1;
  if (const std::u16string warning = load_language(settings().general.language); !warning.empty())
    print(err, "vellox: " + narrow(warning));
  if (o.tracker_server) settings().engine.bt_enable_tracker = true;
  GeneralSettings& g = settings().general;
  // A random port only when --port was not given; tick % 7000 + 3000 falls between 3000 and 9999.
  if (g.rand_port_on_start && !o.port) {
    const uint64_t tick = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    g.bind_port = int32_t(uint32_t(tick * 0xDEADBEEFu) % 7000 + 3000);
  }
  if (o.verbose) print(err, "vellox: step: settings loaded");
  HeadlessClient client(o, out, err);
  return client.run(channel);
}

std::optional<std::u16string> unattended_save_location(const SaveLocationQuestion& q, std::u16string_view folder) {
  // A folder question gets the folder itself, and a file question gets the folder joined with the
  // proposed name.
  if (q.folder) return std::u16string(folder);
  return path_join(folder, q.proposed_name);
}

std::u16string hand_off_directory(std::u16string_view torrent, std::u16string_view folder) {
  std::optional<Metainfo> m = load_metainfo_file(torrent);
  Torrent t;
  // When the file cannot be loaded or holds a single file, the folder is returned unchanged.
  if (!m || !t.load_metainfo(*m) || !t.storage->multi_file()) return std::u16string(folder);
  t.storage->choose_save_path(folder);
  return t.storage->base_path();
}

int headless_main(int argc, char** argv) {
  std::vector<std::u16string> args;
  // argv[0] is skipped and parsing stops at the first null entry.
  for (int i = 1; i < argc && argv && argv[i]; ++i) args.push_back(os::utf8_to_utf16(argv[i]));
  HeadlessParse parsed = parse_headless_options(args);
  if (!parsed.error.empty()) {
    print(stderr, "vellox: " + parsed.error);
    std::fputs(headless_usage().c_str(), stderr);
    return 2;
  }
  if (parsed.options.help) {
    std::fputs(headless_usage().c_str(), stdout);
    return 0;
  }
  for (const std::u16string& torrent : parsed.options.torrents)
    if (!looks_like_magnet(torrent) && !os::file_exists(torrent)) {
      print(stderr, "vellox: no such file: " + narrow(torrent));
      return 2;
    }
  // argv[0] is included here, so a crash restart can run the same command again.
  for (int i = 0; i < argc && argv && argv[i]; ++i) parsed.options.crash_restart_argv.push_back(argv[i]);
  return run_headless(parsed.options, stdout, stderr);
}

}  // namespace vx
