#pragma once
// The General pane's copy of one torrent (taken under the engine lock at a
// refresh) and the texts of its fields, its tracker and DHT status lines.
// Pure values; any thread.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sha1.h"

namespace vx::ui {

struct GeneralInfo {
  uint32_t elapsed = 0;    // seconds active
  uint32_t time_left = 0;  // 0: none
  uint64_t downloaded = 0;
  uint64_t uploaded = 0;
  uint64_t completed = 0;
  uint64_t unwanted_bytes = 0;
  uint64_t total_size = 0;
  uint32_t connected_seeds = 0;
  uint32_t known_seeds = 0;
  uint32_t swarm_seeds = 0;
  uint32_t connected_peers = 0;
  uint32_t known_peers = 0;
  uint32_t swarm_peers = 0;
  uint32_t download_rate = 0;
  uint32_t upload_rate = 0;
  uint32_t download_limit = 0;
  uint32_t upload_limit = 0;
  uint32_t hash_failures = 0;
  uint64_t wasted = 0;
  uint32_t progress = 0;      // thousandths
  uint32_t availability = 0;  // 16.16 copies
  uint32_t piece_count = 0;
  uint32_t piece_length = 0;
  std::u16string save_as;      // display-safe
  std::u16string tracker_url;  // display-safe
  std::u16string tracker_status;
  int32_t update_in = -1;  // seconds to the next announce; -1 not started
  std::u16string dht_status;
  int64_t created = 0;
  std::u16string comment;  // display-safe
  Sha1Digest info_hash{};
  std::vector<uint8_t> have;          // one byte per piece: 1 had
  std::vector<uint8_t> availability_counts;  // per piece, at most 255
};

enum GeneralField : int {
  kGenElapsed = 0,
  kGenDownloaded,
  kGenUploaded,
  kGenSeeds,
  kGenRemaining,
  kGenDownSpeed,
  kGenUpSpeed,
  kGenPeers,
  kGenRatio,
  kGenDownLimit,
  kGenUpLimit,
  kGenWasted,
  kGenTrackerUrl,
  kGenTrackerStatus,
  kGenUpdateIn,
  kGenDhtStatus,
  kGenSaveAs,
  kGenTotalSize,
  kGenPieces,
  kGenCreated,
  kGenHash,
  kGenComment,
  kGeneralFieldCount
};

struct GeneralFieldSpec {
  std::u16string_view label;
  int group;   // 0 Transfer, 1 Tracker, 2 General
  int row;     // within the group
  int column;  // of `columns`
  int columns;
};

const std::array<GeneralFieldSpec, kGeneralFieldCount>& general_fields();
std::u16string general_field_text(const GeneralInfo& info, int field);

// What the torrent's DHT is doing, for the "DHT Status:" line.
struct DhtTorrentState {
  bool setting_on = false;  // the "dht" setting
  bool is_private = false;
  bool allowed = true;      // per torrent
  bool started = false;
  bool announcing = false;
  uint32_t next_announce = 0;  // seconds
  uint32_t peers_found = 0;    // by the last announce
};
std::u16string dht_status_text(const DhtTorrentState& s);

// The scrape state's text for a torrent that is not started.
std::u16string scrape_status_text(int scrape_state, bool scraping, bool has_counts);

}  // namespace vx::ui
