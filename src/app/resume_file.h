#pragma once
// resume.dat: the torrent list carried from one run to the next. Saving
// first makes the data of what it calls complete durable (every file
// written since the last save is synced by the engine's disk thread), then
// writes "<file>.new", syncs it, keeps the previous file as ".old", renames
// and syncs the folder. Loading lists every torrent whose .torrent file
// still loads and restores it from its entry.
//
// Threading: save and load run on the thread that owns the engine (the
// main loop), never on the network thread: save waits for the disk
// thread's sync jobs, which the network thread delivers. The engine lock is
// taken only around building and applying entries.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vx {

class ClientEngine;
class Torrent;

struct ResumeLoad {
  bool file_found = false;       // resume.dat or a backup was accepted
  std::vector<Torrent*> listed;  // in stored order
  size_t dropped = 0;            // entries whose .torrent no longer loads
  size_t refused = 0;            // entries with a value out of range (checked instead)
  // Damaged copies (the file, its ".new" or ".old") kept under "*.bad".
  std::vector<std::u16string> set_aside;
};

class ResumeFile {
 public:
  // `path`: the file (normally the settings folder's "resume.dat").
  ResumeFile(ClientEngine& client, std::u16string path);

  // Global seeding goals, read when an entry gives none.
  std::function<void(uint32_t& seed_time, uint32_t& seed_ratio)> global_goals;
  // The folder for a torrent whose entry gave no usable save location.
  std::optional<std::u16string> fallback_folder;
  // How long a save waits for the disk thread's syncs.
  int sync_timeout_ms = 60000;

  // Lists the torrents of the file and starts those that were running.
  ResumeLoad load();
  // False when a sync failed or the file could not be put in place; the
  // previous file and its ".old" stay as they were then.
  bool save(bool at_exit);

  const std::u16string& path() const { return path_; }

 private:
  ClientEngine& client_;
  std::u16string path_;
};

}  // namespace vx
