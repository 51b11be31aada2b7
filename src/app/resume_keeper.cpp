/*
 * Wraps a ResumeFile with the timing of saves. The constructor fills in the file's fallback folder
 * and seeding-goal callback; load() hooks the engine so that a stop asks for a save; every save
 * goes through save(), which restamps last_save_. The destructor unhooks only if load() hooked.
 */
#include "app/resume_keeper.h"

#include <algorithm>
#include <utility>

#include "app/client_engine.h"
#include "config/settings.h"
#include "engine/torrent_hooks.h"

namespace vx {

ResumeKeeper::ResumeKeeper(ClientEngine& client, ResumeKeeperOptions options)
    : client_(client),
      file_(client, std::move(options.path)),
      period_(options.period),
      now_(std::move(options.now)),
      last_save_(now()) {
  file_.fallback_folder = std::move(options.fallback_folder);
  file_.global_goals = [](uint32_t& time, uint32_t& ratio) {
    // The goals are read from the settings each time the callback runs, and a negative setting
    // becomes 0 rather than a huge unsigned value.
    time = uint32_t(std::max(0, settings().general.seed_time));
    ratio = uint32_t(std::max(0, settings().general.seed_ratio));
  };
}

ResumeKeeper::~ResumeKeeper() {
  if (!hooked_) return;
  client_.with([this] {
    client_.services().torrent_hooks.save_resume = nullptr;
    return 0;
  });
}

std::chrono::steady_clock::time_point ResumeKeeper::now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

ResumeLoad ResumeKeeper::load() {
  client_.with([this] {
    client_.services().torrent_hooks.save_resume = [this] { save_soon(); };
    return 0;
  });
  hooked_ = true;
  return file_.load();
}

std::optional<bool> ResumeKeeper::save_if_due() {
  const bool due = now() - last_save_ >= period_;
  if (!wanted_.exchange(false) && !due) return std::nullopt;
  return save(false);
}

bool ResumeKeeper::save_now() {
  wanted_.store(false);
  return save(false);
}

bool ResumeKeeper::save_at_exit() { return save(true); }

bool ResumeKeeper::save(bool at_exit) {
  const bool ok = file_.save(at_exit);
  // Restamped after a failed save too, so a timed retry waits a whole period.
  last_save_ = now();
  return ok;
}

}  // namespace vx
