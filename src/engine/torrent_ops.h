#pragma once
// What the user, the command line, the control request, the watched folder
// and the torrent maker do to torrents: add a .torrent file, start, force
// start, stop, pause, resume, re-check, remove, move in the queue, set the
// bandwidth priority, re-announce, and the engine's shut-down step.
//
// Each operation works on the engine it is given, or on the one the torrent
// belongs to, and takes that engine's lock around its access to torrent
// state; the caller may already hold it. add_torrent asks its questions without the lock, so
// call it without holding the lock when a person may be asked. Operations
// that wait for a torrent's disk jobs (recheck, remove) let go of the lock
// between looks so that the network thread can deliver completions.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha1.h"
#include "engine/torrent_list.h"

namespace vx {

class Torrent;
struct DiskParams;
struct EngineServices;
struct StorageConfig;

// Add flags.
inline constexpr int kAddAskLocation = 1;   // ask even when a default folder is set
inline constexpr int kAddDataComplete = 2;  // every piece is had without a check (torrent maker)
inline constexpr int kAddSilent = 4;        // no questions: failures go to the log
// The given folder is one the user chose to put downloads in (the command
// line's --directory): applied with choose_save_path, so a multi-file
// torrent gets its own folder inside it, instead of being the base path.
inline constexpr int kAddChosenFolder = 8;

// Delete flags of remove().
inline constexpr int kDeleteTorrentFile = 1;
inline constexpr int kDeleteData = 2;

// Bits of shutdown_step(); the exit proceeds at 0.
inline constexpr int kShutdownTrackers = 1;  // some tracker has not been told "stopped"
inline constexpr int kShutdownDiskJobs = 2;  // some storage has pending disk jobs
inline constexpr int kShutdownRemoved = 4;   // removed torrents still wait to be freed
inline constexpr int kShutdownUpnp = 8;      // the port-mapping work still runs

inline constexpr std::u16string_view kFilesMissingText = u"Files missing from job. Please recheck.";
inline constexpr std::u16string_view kAlreadyListedText =
    u"The torrent you are trying to add is already in the list of torrents. Do you want to load the "
    u"trackers from it?";
inline constexpr std::u16string_view kUseCompletedDataText =
    u"It looks like the file you are about to download already exists in the folder for completed "
    u"downloads.\r\nDo you want to use the data in that directory instead?\r\n\r\nYes - Use the data in "
    u"the complete folder.\r\nNo - Download the torrent from scratch.";
inline constexpr std::u16string_view kUnableToSaveTorrentText = u"Unable to save .torrent to '%s'.";
inline constexpr std::u16string_view kInvalidLocationText =
    u"The selected location is not valid. Please try again.";

// The set-location dialog's question: a folder for a multi-file torrent, a
// file path for a single-file one.
struct SaveLocationQuestion {
  bool folder = true;
  std::u16string title;          // "Choose where to download '%s' to:" / "Choose where to save %s"
  std::u16string start_folder;   // the current base path, else dir_last
  std::u16string proposed_name;  // file dialogs: the file's name
  // File dialogs: (label, pattern) pairs in order, e.g. ("mkv-files", "*.mkv").
  std::vector<std::pair<std::u16string, std::u16string>> filters;
};

// What the operations need from parts built elsewhere, per engine (in its
// services). Set before the engine's threads start; tests install fakes. An unset hook does what its comment says.
struct TorrentOpsHooks {
  // Shows the set-location dialog and returns the chosen folder or file
  // path, or nothing for Cancel (unset: Cancel).
  std::function<std::optional<std::u16string>(const SaveLocationQuestion&)> choose_location;
  // The torrent's tracker tiers gained URLs (tracker_urls already holds them).
  std::function<void(Torrent&)> trackers_changed;
  // Update Tracker: announce at the next visit of each tier, and scrape
  // too when `running` is false (unset: only the DHT countdown is reset).
  std::function<void(Torrent&, bool running)> update_tracker;
  // Shut-down: remove the port mapping if one is in place.
  std::function<void()> upnp_remove;
  // The pause between two looks at a storage's pending jobs, taken without
  // the engine lock (unset: 20 ms).
  std::function<void()> disk_wait;
};
// Points the engine's torrent hooks for running and stopping (the queue and
// the end of a check use them) at run_torrent and stop. Once per engine.
void install_torrent_ops_hooks(EngineServices& engine);

// ---- adding ----

// Loads the .torrent at `path`, chooses its save folder (`folder` when
// given: the storage's base path as it is), keeps a copy of the file and
// starts it unless torrents start stopped. Returns the new torrent, the one
// already listed with the same info hash, or null.
Torrent* add_torrent(EngineServices& engine, std::u16string_view path, int flags,
                     std::optional<std::u16string_view> folder = {});

// The set-location dialog for a torrent (also the Set Location command):
// applies the chosen place; false on Cancel.
bool ask_save_location(Torrent& t);

// Lists a torrent (adding and resume loading): appended to the list; with
// `data_complete` every piece becomes had and it is checked, otherwise it
// is checked when none of its files exists. Its storage takes the applied
// file settings. Registers its rate group with the engine's limiter.
Torrent* insert_torrent(EngineServices& engine, std::unique_ptr<Torrent> t, bool data_complete);

// The file settings a storage keeps its own copy of, from the applied
// "diskio." settings and compact allocation.
StorageConfig storage_config_from(const DiskParams& disk);
// Gives every torrent of `torrents` those settings (each application of the
// settings). Under the engine lock.
void apply_storage_settings(const DiskParams& disk, TorrentVector& torrents);

// For every URL of `tiers` that no tier of `t` has yet, in tier order: adds
// it to a tier created for its source tier. Returns how many URLs came in.
size_t merge_tracker_urls(Torrent& t, const std::vector<std::vector<std::u16string>>& tiers);

// The name the kept copy of `file_name` gets in `folder`: the name itself,
// else "<name without .torrent>.1.torrent", ".2.torrent", ... whichever does
// not exist yet (`exists` decides). Empty when every try is taken.
std::u16string kept_copy_path(std::u16string_view folder, std::u16string_view file_name,
                              const std::function<bool(std::u16string_view)>& exists);

// ---- finding ----

// The listed torrent with that info hash, or null.
Torrent* find_torrent(EngineServices& engine, const Sha1Digest& info_hash);
// Whether a handle still names a torrent listed in the engine.
bool is_listed(EngineServices& engine, const Torrent* t);

// ---- state changes ----

void start(Torrent& t);        // Start: under the queue
void force_start(Torrent& t);  // Force Start: outside the queue
void stop(Torrent& t);
void pause(Torrent& t);
void resume(Torrent& t);
void recheck(Torrent& t);      // Force Re-Check
// Takes the torrent out of the list, stops it, waits for its disk jobs,
// deletes what the flags say, tells its trackers and leaves it on the
// removed list until they answered. `t` is not to be used afterwards; a
// handle of no torrent listed in the engine is ignored.
void remove(EngineServices& engine, Torrent* t, int delete_flags);
// Runs a torrent now (the queue, force_start, the end of a check).
void run_torrent(Torrent& t);

// Moves each torrent three places up or down in queue order, then renumbers
// once: each passes exactly one neighbour.
void queue_move(EngineServices& engine, std::span<Torrent* const> selected, bool up);
// 0 low, 1 normal, 2 high (others are limited to that range).
void set_bandwidth_priority(Torrent& t, int priority);
void update_tracker(Torrent& t);
void set_label(Torrent& t, std::optional<std::u16string> label);
void pause_all(EngineServices& engine);
void resume_all(EngineServices& engine);

// One step of the exit: the first call marks the engine as shutting down,
// removes the port mapping, closes every connection, ends every check and
// forces held writes out. Every call returns the kShutdown* bits still
// pending (and sends the "stopped" announces still owed).
int shutdown_step(EngineServices& engine);

// Waits, letting go of the engine lock between looks, until the storage has
// no pending disk job.
void wait_for_disk_jobs(const Torrent& t);

}  // namespace vx
