/*
 * Keeps one torrent's piece bookkeeping consistent: it loads checked metainfo into a fresh
 * storage, works out piece and block sizes, and keeps a 16-bit key per piece that holds an urgency
 * class and an availability count. It also tracks partial-piece records and turns file priority
 * levels into piece classes and requestable/unstarted bits. mark_had, mark_not_had and the
 * partial-piece functions update pieces_had, bytes_had and the bitfields together. Disk work goes
 * through services().queue_job, and the storage's close callback is installed again each time
 * storage is replaced.
 */
#include "engine/torrent.h"
#include "engine/magnet_torrent.h"

#include <algorithm>

#include "base/check.h"
#include "engine/engine_services.h"
#include "engine/metainfo.h"
#include "platform/error_codes.h"
#include "platform/socket.h"
#include "storage/safe_path.h"

namespace vx {

EngineServices& Torrent::services() const {
  // Any use of the engine before set_services has run fails here.
  VX_ASSERT(services_ != nullptr);
  return *services_;
}

TorrentHooks& Torrent::hooks() const { return services().torrent_hooks; }

TorrentPeers* Torrent::peers() const { return services().peers.get(); }

// drop_sender compares senders against this address and does not lower a reference count for it.
PeerEntry* restored_block_sender() {
  // Only its address is used.
  static PeerEntry marker;
  return &marker;
}

namespace {

void install_close_hook(Torrent& t) {
  TorrentStorage* storage = t.storage.get();
  // The closure holds this storage's raw pointer, so it must be installed again on any new
  // storage.
  storage->queue_close = [&t, storage](int file_index) {
    auto job = new_disk_job(DiskJobKind::close, storage, nullptr, nullptr);
    job->file_index = file_index;
    t.services().queue_job(std::move(job));
  };
}

}  // namespace

Torrent::Torrent() : storage(std::make_unique<TorrentStorage>()) {
  install_close_hook(*this);
}

Torrent::~Torrent() = default;

void Torrent::queue_job(std::unique_ptr<DiskJob> job) { services().queue_job(std::move(job)); }

// ---------------------------------------------------------------- loading

bool Torrent::load_metainfo(const Metainfo& m) {
  // The reader already enforces these; a value built by other code is
  // checked again because every piece computation relies on them.
  if (m.piece_count == 0 || m.piece_count > kMaxPieceCount || m.piece_length == 0 || m.files.empty() ||
      m.piece_hashes.size() != size_t(m.piece_count) * Sha1Digest::size_bytes)
    return false;
  // Pieces must exactly cover the total: 100000 bytes in 32768-byte pieces rounds up to 4, so
  // piece_count must be 4.
  uint64_t total = 0;
  for (const MetainfoFile& f : m.files) total += f.length;
  if (total == 0 || (total + m.piece_length - 1) / m.piece_length != m.piece_count) return false;

  auto s = std::make_unique<TorrentStorage>();
  // Two entries for one file on disk would write both into it: each gets a
  // file of its own, as other clients name them.
  std::vector<std::u16string> paths;
  for (const MetainfoFile& f : m.files) paths.push_back(f.path);
  // Paths are made distinct only for multi-file torrents; paths keeps one entry per file, in the
  // same order as m.files.
  if (m.multi_file) paths = unique_file_paths(paths);
  for (size_t i = 0; i < m.files.size(); ++i) s->add_file(std::move(paths[i]), m.files[i].length);
  if (m.multi_file)
    s->set_multi_file_name(m.name);
  else
    s->set_single_file_name();
  s->piece_count = m.piece_count;
  s->piece_length = m.piece_length;
  storage = std::move(s);
  // The old storage and its close hook were dropped by the move above, so the hook is attached to
  // the new one.
  install_close_hook(*this);

  piece_length = m.piece_length;
  piece_count = m.piece_count;
  pieces_had = 0;
  bytes_had = 0;
  piece_hashes = m.piece_hashes;
  info_dict = m.info_bytes;
  have.reset(piece_count);
  requestable.reset(piece_count);
  unstarted.reset(piece_count);
  // Each key starts at class 8 with availability 0.
  piece_keys.assign(piece_count, kInitialPieceKey);
  partial_pieces.clear();
  info_hash = m.info_hash;
  creation_date = m.creation_date;
  comment = m.comment.value_or(std::u16string());
  torrent_path = m.torrent_path;
  if (m.is_private)
    dht_flags |= kDhtPrivate;
  else
    dht_flags &= uint8_t(~kDhtPrivate);
  tracker_urls.clear();
  for (const auto& tier : m.tracker_tiers)
    if (!tier.empty()) tracker_urls.push_back(tier);
  // Quiet mode sets classes and bits only; it queues no disk job and does not renumber the queue.
  recompute_priorities(true);
  return true;
}

// ---------------------------------------------------------------- layout

uint32_t Torrent::piece_size(uint32_t piece) const {
  if (piece >= piece_count) return 0;
  if (piece + 1 < piece_count) return piece_length;
  // The last piece takes the remainder: 100000 bytes, 32768-byte pieces, 4 pieces gives 100000 −
  // 3×32768 = 1696.
  return uint32_t(total_size() - uint64_t(piece_count - 1) * piece_length);
}

uint32_t Torrent::block_count(uint32_t piece) const {
  const uint32_t size = piece_size(piece);
  // Rounds up, so 1696 bytes in 16384-byte blocks is 1 block; a zero block_size gives 0 blocks.
  return block_size ? (size + block_size - 1) / block_size : 0;
}

uint32_t Torrent::block_length(uint32_t piece, uint32_t block) const {
  const uint64_t start = uint64_t(block) * block_size;
  const uint32_t size = piece_size(piece);
  if (start >= size) return 0;
  // Only the last block can be short: block 0 of a 1696-byte piece has length 1696, and block 1
  // has length 0.
  return uint32_t(std::min<uint64_t>(block_size, size - start));
}

// ---------------------------------------------------------------- availability

void Torrent::add_availability(uint32_t piece) {
  if (piece >= piece_keys.size()) return;
  uint16_t& key = piece_keys[piece];
  // Availability stops at 4095, so the increment never carries into the class bits.
  if (key_availability(key) < kMaxAvailability) ++key;
}

void Torrent::remove_availability(uint32_t piece) {
  if (piece >= piece_keys.size()) return;
  uint16_t& key = piece_keys[piece];
  if (key_availability(key) > 0) --key;
}

void Torrent::add_availability(const Bitfield& peer) {
  peer.for_each_set([&](uint32_t i) { add_availability(i); });
}

void Torrent::subtract_availability(const Bitfield& peer) {
  peer.for_each_set([&](uint32_t i) { remove_availability(i); });
}

void Torrent::set_piece_class(uint32_t piece, uint8_t piece_class) {
  if (piece >= piece_keys.size()) return;
  uint16_t& key = piece_keys[piece];
  // Only the low four bits of the class are kept: class 13 with availability 5 becomes 0xD005.
  key = uint16_t(uint16_t(piece_class & 0x0F) << 12 | key_availability(key));
}

// ---------------------------------------------------------------- pieces

void Torrent::set_requestable(uint32_t piece, bool value) {
  if (requestable.assign(piece, value)) requestable_changed = true;
}

PartialPiece* Torrent::find_partial(uint32_t piece) {
  for (auto& p : partial_pieces)
    if (p->piece == piece) return p.get();
  return nullptr;
}

const PartialPiece* Torrent::find_partial(uint32_t piece) const {
  for (const auto& p : partial_pieces)
    if (p->piece == piece) return p.get();
  return nullptr;
}

PartialPiece& Torrent::start_partial(uint32_t piece) {
  VX_ASSERT(piece < piece_count);
  // A second start for the same piece returns the existing record unchanged.
  if (PartialPiece* existing = find_partial(piece)) return *existing;
  auto p = std::make_unique<PartialPiece>();
  p->piece = piece;
  p->blocks = block_count(piece);
  p->not_requested = p->blocks;
  p->not_received = p->blocks;
  p->block_states.assign(p->blocks, 0);
  p->senders.assign(p->blocks, nullptr);
  // Only unstarted is cleared; the piece stays requestable while it has unrequested blocks.
  unstarted.clear(piece);
  partial_pieces.push_back(std::move(p));
  return *partial_pieces.back();
}

void Torrent::mark_had(uint32_t piece) {
  // Returns early when the bit was already set, so the counters are never raised twice.
  if (!have.set(piece)) return;
  set_requestable(piece, false);
  unstarted.clear(piece);
  ++pieces_had;
  bytes_had += piece_size(piece);
}

void Torrent::mark_not_had(uint32_t piece) {
  if (!have.clear(piece)) return;
  set_requestable(piece, true);
  unstarted.set(piece);
  if (pieces_had) --pieces_had;
  // The subtraction is capped at bytes_had so the counter cannot wrap below zero.
  bytes_had -= std::min<uint64_t>(bytes_had, piece_size(piece));
}

void Torrent::drop_sender(PartialPiece& p, uint32_t block) {
  PeerEntry*& sender = p.senders[block];
  // Each stored sender holds one reference on its PeerEntry, which is released here.
  if (sender && sender != restored_block_sender()) --sender->references;
  sender = nullptr;
}

void Torrent::make_block_requestable(PartialPiece& p, uint32_t block) {
  if (block >= p.blocks) return;
  // End-game mode is left before the requested check, even when the block was never requested.
  flags2 &= uint8_t(~kFlag2EndGame);
  uint8_t& st = p.block_states[block];
  if (!(st & kBlockRequested)) return;
  st &= uint8_t(~(kBlockRequested | kBlockRequestedTwice | kBlockInPass));
  // Only the change from zero unrequested blocks to one makes the piece requestable again.
  if (p.not_requested++ == 0) set_requestable(p.piece, true);
}

void Torrent::remove_partial(uint32_t piece) {
  for (size_t i = 0; i < partial_pieces.size(); ++i) {
    if (partial_pieces[i]->piece != piece) continue;
    PartialPiece& p = *partial_pieces[i];
    // All block senders are released before the record is destroyed.
    for (uint32_t b = 0; b < p.blocks; ++b) drop_sender(p, b);
    // The last record takes its place.
    partial_pieces[i] = std::move(partial_pieces.back());
    partial_pieces.pop_back();
    return;
  }
}

void Torrent::drop_partial_pieces() {
  for (auto& p : partial_pieces) {
    for (uint32_t b = 0; b < p->blocks; ++b) {
      if (p->block_states[b] & kBlockReceived)
        bytes_had -= std::min<uint64_t>(bytes_had, block_length(p->piece, b));
      drop_sender(*p, b);
    }
    unstarted.set(p->piece);
    set_requestable(p->piece, true);
  }
  partial_pieces.clear();
  flags2 &= uint8_t(~kFlag2EndGame);
}

// ---------------------------------------------------------------- priorities

void Torrent::set_file_priority(size_t file, int level) {
  if (file >= storage->file_count()) return;
  // Levels are clamped to 0–3 and stored times 4: level 2 is stored as 8, and −5 is stored as 0.
  storage->file(file).priority = uint8_t(std::clamp(level, 0, 3) * 4);
}

void Torrent::recompute_priorities(bool quiet) {
  std::vector<uint8_t> wanted(piece_count, 0);
  if (piece_length > 0) {
    for (const TorrentFile& f : storage->files()) {
      const uint8_t level = uint8_t(std::min(3, f.priority.load() / 4));
      if (f.size == 0 || level == 0) continue;
      const uint64_t first = f.offset / piece_length;
      // The last piece is capped at piece_count − 1; a file at offset 40000 of 30000 bytes with
      // 32768-byte pieces spans pieces 1 to 2.
      const uint64_t last = std::min<uint64_t>((f.offset + f.size - 1) / piece_length, piece_count - 1);
      // A file that starts past the last piece marks nothing.
      if (first >= piece_count) continue;
      for (uint64_t i = first; i <= last; ++i) wanted[i] = std::max(wanted[i], level);
      // The ends of a file are one step more urgent: a player or viewer
      // needs them before the rest.
      wanted[first] = std::max<uint8_t>(wanted[first], uint8_t(level + 1));
      wanted[last] = std::max<uint8_t>(wanted[last], uint8_t(level + 1));
    }
  }
  Bitfield partial(piece_count);
  for (const auto& p : partial_pieces) partial.set(p->piece);
  unwanted_pieces = 0;
  unwanted_bytes = 0;
  for (uint32_t i = 0; i < piece_count; ++i) {
    const uint8_t q = wanted[i];
    if (q > 0) {
      // A piece gets its bits back only if it was in none of these states, which happens when it
      // was unwanted before.
      if (!requestable[i] && !unstarted[i] && !have[i] && !partial[i]) {
        unstarted.set(i);
        set_requestable(i, true);
        flags2 &= uint8_t(~kFlag2EndGame);
      }
      // The class is 16 − q, so a lower class means more urgent: an end piece of a level-3 file (q
      // 4) gets class 12.
      set_piece_class(i, uint8_t(16 - q));
    } else {
      unstarted.clear(i);
      // Pieces that are had or partial keep their bits and are not counted as unwanted.
      if (!have[i] && !partial[i]) {
        set_requestable(i, false);
        ++unwanted_pieces;
        unwanted_bytes += piece_size(i);
      }
      set_piece_class(i, kUnwantedClass);
    }
  }
  if (quiet) return;
  if (storage->multi_file()) {
    auto job = new_disk_job(
        DiskJobKind::part_file_upkeep, storage.get(),
        [](DiskJob& j) {
          // The job's context is this torrent; a nonzero result is reported as a disk error.
          if (j.result) static_cast<Torrent*>(j.context.load())->disk_error(j.result);
        },
        this);
    queue_job(std::move(job));
  }
  if (hooks().renumber_queue) hooks().renumber_queue();
}

// ---------------------------------------------------------------- errors

void Torrent::disk_error(int code) {
  // Invalid data also clears checked, since the have bits may no longer match the data.
  if (code == err::invalid_data) state &= uint8_t(~kStateChecked);
  set_error(os::socket_error_text(code));
}

void Torrent::set_error(std::u16string text) {
  TorrentHooks& hooks = this->hooks();
  // With a stop hook the stopping is left to it; without one, the run-related state bits are
  // cleared directly.
  if (hooks.stop)
    hooks.stop(*this);
  else
    state &= uint8_t(~(kStateRunning | kStateChecking | kStateStartAfterCheck | kStatePaused | kStateQueued));
  error_text = std::move(text);
  state |= kStateError;
  if (hooks.notify_window) hooks.notify_window(*this, kTorrentEventError);
}

void Torrent::close_connection(PeerConnection* connection) {
  // Does nothing when the connection is null or the engine has no peer set.
  if (TorrentPeers* p = peers(); connection && p) p->close_peer(*connection);
}

}  // namespace vx
