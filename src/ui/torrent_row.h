#pragma once
// One row of the torrent list: a snapshot of a torrent taken under the
// engine lock at each refresh, and everything the list derives from it
// without the engine: the cell texts of the nineteen columns, the status
// icon and the sort orders. Building a row needs the engine lock; the rest
// works on plain values on any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/sha1.h"
#include "ui/column_state.h"

namespace vx {
class Torrent;
struct QueueConfig;
}  // namespace vx

namespace vx::ui {

enum TorrentColumn : int {
  kColName = 0,
  kColQueue,
  kColSize,
  kColCompleted,
  kColDownloaded,
  kColRemaining,
  kColDone,
  kColStatus,
  kColSeeds,
  kColPeers,
  kColDownSpeed,
  kColUpSpeed,
  kColEta,
  kColUploaded,
  kColRatio,
  kColAvailability,
  kColLabel,
  kColTracker,
  kColDebug,
  kTorrentColumnCount
};

std::span<const ColumnInfo> torrent_columns();

// State bits copied from the torrent.
inline constexpr uint8_t kRowStarted = 0x01;
inline constexpr uint8_t kRowChecking = 0x02;
inline constexpr uint8_t kRowError = 0x10;
inline constexpr uint8_t kRowPaused = 0x20;
inline constexpr uint8_t kRowQueued = 0x40;

struct TorrentRow {
  Sha1Digest id{};  // the info hash: the row's identity across refreshes
  std::u16string name;
  std::u16string name_key;  // case-folded name for sorting
  uint64_t total_size = 0;
  uint64_t completed = 0;
  uint64_t downloaded = 0;
  uint64_t uploaded = 0;
  uint64_t remaining = 0;
  uint32_t progress = 0;  // thousandths
  uint32_t connected_seeds = 0;
  uint32_t connected_peers = 0;
  uint32_t swarm_seeds = 0;
  uint32_t swarm_peers = 0;
  uint32_t download_rate = 0;
  uint32_t upload_rate = 0;
  uint32_t time_left = 0;  // seconds; 0 none
  uint32_t ratio = 0;      // thousandths
  int64_t availability = -1;  // 16.16 copies, -1 when not computed
  std::u16string status;
  int status_icon = 0;
  int32_t queue_number = 0;
  bool below_seed_goal = false;
  std::u16string label;  // empty: none
  std::u16string tracker_url;
  bool trackers_failing = false;
  uint8_t state = 0;  // kRow* bits
  bool super_seeding = false;
  int bandwidth_priority = 1;
  std::u16string save_path;
  uint32_t debug_counter = 0;
};

// Builds the row of a listed torrent. Takes no lock: the caller holds the
// engine lock. `with_availability` only when that column is shown.
TorrentRow make_torrent_row(const Torrent& t, const QueueConfig& queue, bool with_availability);

// The status icon's index (into the status images) from the row's state and
// progress.
int row_status_icon(uint8_t state, uint32_t progress, bool trackers_failing);

// (queue order - 6) / 2, rounded towards minus infinity.
int32_t queue_number_of(int32_t queue_order);

// The host part of a tracker URL as the "Tracker" column shows it.
std::u16string tracker_host(std::u16string_view url);

std::u16string cell_text(const TorrentRow& row, int column);

// Negative, 0 or positive for `column` in the first-click order; ties fall
// back to the names. `descending` negates the whole result.
int compare_rows(const TorrentRow& a, const TorrentRow& b, int column, bool descending = false);

// A case-insensitive key (case folding).
std::u16string fold_case(std::u16string_view text);

}  // namespace vx::ui
