#pragma once
// The engine's record of one torrent: metainfo copy, storage, what it has and
// wants piece by piece, the pieces being downloaded, the peers it knows and
// is connected to, statistics and state flags. Everything here is touched
// only under the engine lock; disk completions arrive on the engine's thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "engine/bitfield.h"
#include "engine/partial_piece.h"
#include "engine/peer_entry.h"
#include "engine/smart_ban.h"
#include "engine/torrent_hooks.h"
#include "net/rate_limiter.h"
#include "storage/disk_job.h"
#include "storage/torrent_storage.h"

namespace vx {

struct Metainfo;
struct EngineFolders;
struct EngineServices;
struct TrackerTier;
struct MetadataFetch;

inline constexpr uint32_t kDefaultBlockSize = 16384;
inline constexpr uint8_t kMaxCheckJobs = 32;

// State flags.
inline constexpr uint8_t kStateRunning = 0x01;
inline constexpr uint8_t kStateChecking = 0x02;
inline constexpr uint8_t kStateStartAfterCheck = 0x04;  // set by force start
inline constexpr uint8_t kStateChecked = 0x08;          // the have bits match the data
inline constexpr uint8_t kStateError = 0x10;
inline constexpr uint8_t kStatePaused = 0x20;
inline constexpr uint8_t kStateQueued = 0x40;  // started normally; without it a running torrent is forced

// Flags 2.
inline constexpr uint8_t kFlag2CompletionDone = 0x01;
inline constexpr uint8_t kFlag2EndGame = 0x02;
inline constexpr uint8_t kFlag2Untouched = 0x04;  // no block received since checked or loaded
inline constexpr uint8_t kFlag2SeedGoalPending = 0x08;
inline constexpr uint8_t kFlag2SuperSeeding = 0x10;
inline constexpr uint8_t kFlag2OwnSeedGoals = 0x20;

// DHT flags.
inline constexpr uint8_t kDhtAllowed = 0x01;
inline constexpr uint8_t kDhtPrivate = 0x02;

// Tracker mode.
inline constexpr uint8_t kTrackerStartedAcked = 0x01;
inline constexpr uint8_t kTrackerCompletedAcked = 0x02;

// Piece keys: class in bits 12-15 (16 - priority, 15 when unwanted),
// availability in bits 0-11. A lower key is more urgent.
inline constexpr uint16_t kInitialPieceKey = 0x8000;
inline constexpr uint16_t kAvailabilityMask = 0x0FFF;
inline constexpr uint16_t kMaxAvailability = 0x0FFF;  // saturates here
inline constexpr uint8_t kUnwantedClass = 15;

inline uint8_t key_class(uint16_t key) { return uint8_t(key >> 12); }
inline uint16_t key_availability(uint16_t key) { return key & kAvailabilityMask; }

// Peer counts for the interface.
struct PeerCounts {
  uint32_t connected_seeds = 0;
  uint32_t connected_peers = 0;  // connected, not seeds
  uint32_t known_seeds = 0;
  uint32_t known_peers = 0;  // known, not seeds
};

class Torrent {
 public:
  // Empty: counters zero, a new storage, no seeding goals of its own and
  // no engine yet.
  Torrent();
  // The owner waits until storage->pending_jobs is 0 first: completions
  // call back into this object.
  ~Torrent();
  Torrent(const Torrent&) = delete;
  Torrent& operator=(const Torrent&) = delete;

  // ---- fields, in the record's order ----
  std::unique_ptr<TorrentStorage> storage;
  uint32_t piece_length = 0;
  uint32_t piece_count = 0;
  uint32_t pieces_had = 0;
  uint32_t block_size = kDefaultBlockSize;
  std::string piece_hashes;  // 20 bytes per piece
  std::string info_dict;     // the bencoded info dictionary, for peers fetching it
  // Added from a magnet link and still without its info dictionary: no
  // pieces, no files (magnet_torrent.h). Null otherwise.
  std::unique_ptr<MetadataFetch> metadata_fetch;
  Bitfield have;
  Bitfield requestable;  // wanted, not had, a block not yet requested (or not started)
  Bitfield unstarted;    // wanted, not had, no partial record
  std::vector<uint16_t> piece_keys;
  bool requestable_changed = false;
  uint8_t choke_counter = 0;
  uint8_t optimistic_counter = 0;
  uint8_t check_jobs_in_flight = 0;
  uint8_t state = 0;
  uint8_t unchoke_slots = 0;
  uint8_t extra_upload_slots = 0;
  uint8_t flags2 = kFlag2Untouched | kFlag2SeedGoalPending;
  uint8_t dht_flags = kDhtAllowed;
  uint8_t tracker_mode = 0;
  uint8_t bandwidth_priority = 1;  // 0 low, 1 normal, 2 high
  uint32_t seed_key = 0;
  int32_t queue_order = -1;
  std::vector<std::unique_ptr<PeerEntry>> peer_entries;
  std::vector<std::unique_ptr<PartialPiece>> partial_pieces;
  // Failed pieces whose blocks wait to be judged (smart_ban.h).
  std::vector<SuspectPiece> suspect_pieces;
  std::vector<PeerConnection*> connections;  // each knows its own index here
  // The tiers of announce URLs from the metainfo or the resume data, and
  // the tracker client's live records made from them (shared: a record
  // may outlive the torrent while a request is in flight).
  std::vector<std::vector<std::u16string>> tracker_urls;
  std::vector<std::shared_ptr<TrackerTier>> tracker_tiers;
  uint32_t current_tier = 0;
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint64_t bytes_had = 0;  // had pieces plus received blocks of partial pieces
  uint64_t downloaded_at_start = 0;
  uint64_t uploaded_at_start = 0;
  uint32_t unwanted_pieces = 0;  // neither had nor wanted
  uint64_t unwanted_bytes = 0;
  uint64_t wasted_bytes = 0;
  uint64_t bytes_writing = 0;  // received blocks queued for the disk, not yet written
  // A connection left its requests unsent because of bytes_writing.
  bool requests_held_back = false;
  int64_t start_time = 0;
  int64_t attempts_round = 0;  // when connection attempts last had their turn
  bool retry_soon = false;     // an entry waits for its prompt retry (PeerEntry::retry_soon)
  uint32_t hash_failures = 0;
  uint32_t creation_date = 0;
  uint32_t check_cursor = 0;
  std::u16string torrent_path;
  std::u16string error_text;
  std::optional<std::u16string> label;
  uint32_t half_open = 0;
  uint32_t dht_countdown = 0;
  uint32_t dht_peers = 0;
  bool dht_lookup_running = false;
  int64_t slow_since = 0;  // 0 when not slow
  Sha1Digest info_hash;
  uint32_t running_time = 0;
  uint32_t seeding_time = 0;
  RateGroup rate_group;
  std::u16string comment;
  uint32_t download_rate = 0;
  uint32_t upload_rate = 0;
  uint32_t wanted_seeding_time = 0;  // seconds
  uint32_t wanted_ratio = 0;         // thousandths
  uint32_t upload_slots = 0;         // 0: the global number

  // ---- engine ----
  // The engine the torrent works for: set when it is created for an engine
  // or listed in one. Asking a torrent that has none is a fault.
  void set_services(EngineServices& engine) { services_ = &engine; }
  bool has_services() const { return services_ != nullptr; }
  EngineServices& services() const;
  TorrentHooks& hooks() const;
  // The engine's connections as the torrent sees them; null when it has none.
  TorrentPeers* peers() const;

  // ---- loading ----
  // Copies the metainfo into the torrent and a fresh storage, then computes
  // priorities quietly. False (and nothing kept) for a value that breaks
  // the reader's limits.
  bool load_metainfo(const Metainfo& m);

  // ---- layout ----
  const std::u16string& name() const { return storage->name(); }
  uint64_t total_size() const { return storage->total_size(); }
  uint32_t piece_size(uint32_t piece) const;
  uint32_t block_count(uint32_t piece) const;
  uint32_t block_length(uint32_t piece, uint32_t block) const;
  bool has_state(uint8_t bits) const { return (state & bits) != 0; }
  // Every wanted piece is had (never before the metadata is known).
  bool has_all_wanted() const { return piece_count > 0 && uint64_t(pieces_had) + unwanted_pieces >= piece_count; }

  // ---- availability (saturating at 4095 and at 0) ----
  void add_availability(uint32_t piece);
  void remove_availability(uint32_t piece);
  void add_availability(const Bitfield& peer);
  void subtract_availability(const Bitfield& peer);
  void set_piece_class(uint32_t piece, uint8_t piece_class);

  // ---- piece bookkeeping ----
  // Changing requestable always raises requestable_changed.
  void set_requestable(uint32_t piece, bool value);
  PartialPiece* find_partial(uint32_t piece);
  const PartialPiece* find_partial(uint32_t piece) const;
  PartialPiece& start_partial(uint32_t piece);
  // A piece verified (or found by a check): have set, requestable and
  // unstarted cleared, counted. Nothing when already had.
  void mark_had(uint32_t piece);
  // The reverse for a piece whose data is gone; it becomes unstarted.
  void mark_not_had(uint32_t piece);
  // Gives a block back to the picker: clears its requested bit and the
  // end-game mode; the piece becomes requestable again.
  void make_block_requestable(PartialPiece& p, uint32_t block);
  // Drops every partial piece: the pieces become unstarted again and their
  // received bytes leave bytes_had.
  void drop_partial_pieces();

  // ---- blocks and pieces ----
  // A block has arrived from `sender` (may be null). Counts it, stores the
  // sender and queues its write. False (and nothing done) when the piece is
  // not partial, the block is out of range, or it already arrived.
  bool block_received(uint32_t piece, uint32_t block, DiskBlock data, PeerEntry* sender);
  void on_write_complete(DiskJob& job);
  void on_hash_complete(DiskJob& job);
  // Every block of the piece back to nobody's: it is downloaded again.
  void reset_piece(PartialPiece& p);
  void close_connection(PeerConnection* connection);

  // ---- priorities ----
  // level 0 (skip) to 3; stored as level x 4. Run recompute_priorities after.
  void set_file_priority(size_t file, int level);
  // Quiet (resume loading) skips the part-file upkeep and the queue.
  void recompute_priorities(bool quiet);

  // ---- errors ----
  void disk_error(int code);
  void set_error(std::u16string text);

  // ---- data check ----
  // Queues check jobs until 32 are in flight or every piece is queued.
  void feed_check();
  void on_check_complete(DiskJob& job);
  // (cursor - in flight) x 1000 / piece count.
  uint32_t check_progress() const;

  // ---- completion actions ----
  // Moves the data and the .torrent file to the folders for finished
  // downloads; marks them done. Returns whether anything was started.
  bool run_completion_actions(const EngineFolders& folders, bool add_label);
  void on_move_complete(DiskJob& job);

  // ---- statistics ----
  uint32_t progress() const;     // thousandths, see the 999 rule
  uint32_t share_ratio() const;  // thousandths
  uint32_t availability() const;  // distributed copies, 16.16 fixed point
  // Per piece: availability plus 1 if had, at most 255.
  std::vector<uint8_t> piece_availability_bytes() const;
  PeerCounts peer_counts() const;

 private:
  EngineServices* services_ = nullptr;

  void queue_job(std::unique_ptr<DiskJob> job);
  void drop_sender(PartialPiece& p, uint32_t block);
  void remove_partial(uint32_t piece);
  void finish_check();
};

// "Error: %s", "Checked %:.1d%%", "Seeding [F]", "Finished", ...: the status
// of a torrent as the torrent list shows it.
std::u16string torrent_status_text(const Torrent& t);

// Starts a data check: partial pieces go, the cursor returns to 0, the
// state keeps only queued and start-after-check and gains checking. Feeding
// begins at once when no other torrent is checking. The caller made sure
// no disk job of the torrent is pending.
void begin_data_check(Torrent& t);

}  // namespace vx
