#pragma once
// resume.dat over one run of the program, the same for the window and the
// headless client: loaded at the start (after the engine started), saved
// soon after a torrent is added or stops, every `period`, and once more at
// the exit when no disk job is pending. The save itself (syncing the data
// first) is ResumeFile's.
//
// Threading: made, loaded, polled and saved on the program's main thread.
// save_soon() may be called from any thread (the engine's stop and move
// hook calls it on the network thread under the engine lock).
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/resume_file.h"

namespace vx {

class ClientEngine;

struct ResumeKeeperOptions {
  std::u16string path;             // the file, normally the settings folder's resume.dat
  // For an entry whose save location is unusable; none: it keeps none.
  std::optional<std::u16string> fallback_folder;
  std::chrono::milliseconds period{30000};
  // Monotonic time; unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class ResumeKeeper {
 public:
  ResumeKeeper(ClientEngine& client, ResumeKeeperOptions options);
  // Takes the engine's save hook back.
  ~ResumeKeeper();
  ResumeKeeper(const ResumeKeeper&) = delete;
  ResumeKeeper& operator=(const ResumeKeeper&) = delete;

  // Has the engine ask for a save when a torrent stops or moves its data,
  // then lists the file's torrents and starts those that were running.
  ResumeLoad load();
  // A save is wanted at the next poll.
  void save_soon() { wanted_.store(true); }
  // Saves when one was wanted or the period ran out since the last save;
  // nothing when neither. The result is the save's.
  std::optional<bool> save_if_due();
  bool save_now();
  // The exit's save (from ClientEngine::shutdown's disk-idle step).
  bool save_at_exit();

  ResumeFile& file() { return file_; }

 private:
  std::chrono::steady_clock::time_point now() const;
  bool save(bool at_exit);

  ClientEngine& client_;
  ResumeFile file_;
  std::chrono::milliseconds period_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::steady_clock::time_point last_save_;
  std::atomic<bool> wanted_{false};
  bool hooked_ = false;
};

}  // namespace vx
