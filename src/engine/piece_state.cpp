// Blocks arriving, their writes finishing, and the verdict of a piece's hash.
#include <algorithm>

#include "base/log.h"
#include "engine/torrent.h"

namespace vx {

bool Torrent::block_received(uint32_t piece, uint32_t block, DiskBlock data, PeerEntry* sender) {
  PartialPiece* p = find_partial(piece);
  if (!p || block >= p->blocks) return false;
  uint8_t& st = p->block_states[block];
  if (st & (kBlockReceived | kBlockWriting)) return false;
  const uint32_t length = block_length(piece, block);
  if (!data || data->size() < length) return false;

  bytes_had += length;
  downloaded += length;
  drop_sender(*p, block);
  if (sender && sender != restored_block_sender()) ++sender->references;
  p->senders[block] = sender;
  st |= kBlockWriting;
  if (st & kBlockRequestedTwice) {
    st &= uint8_t(~(kBlockRequestedTwice | kBlockInPass));
    if (TorrentPeers* tell = peers()) {
      // Cancelling may close a connection and shrink the list.
      const std::vector<PeerConnection*> list = connections;
      for (PeerConnection* c : list)
        if (c && tell->handshake_completed(*c)) tell->cancel_request(*c, piece, block);
    }
  }
  flags2 &= uint8_t(~kFlag2Untouched);

  auto job = new_disk_job(
      DiskJobKind::write, storage.get(),
      [](DiskJob& j) { static_cast<Torrent*>(j.context.load())->on_write_complete(j); }, this);
  job->offset = uint64_t(piece) * piece_length + uint64_t(block) * block_size;
  job->length = length;
  job->buffer = std::move(data);
  bytes_writing += length;
  // The piece's last missing block: its writes go out now rather than after
  // the quiet countdown, since its hash waits for them.
  job->flush_writes = std::all_of(p->block_states.begin(), p->block_states.end(),
                                  [](uint8_t s) { return (s & (kBlockReceived | kBlockWriting)) != 0; });
  queue_job(std::move(job));
  return true;
}

void Torrent::on_write_complete(DiskJob& job) {
  bytes_writing -= std::min<uint64_t>(bytes_writing, job.length);
  if (piece_length == 0 || block_size == 0) return;
  const uint32_t piece = uint32_t(job.offset / piece_length);
  const uint32_t block = uint32_t((job.offset - uint64_t(piece) * piece_length) / block_size);
  PartialPiece* p = find_partial(piece);
  if (!p || block >= p->blocks) return;
  uint8_t& st = p->block_states[block];
  if (!(st & kBlockWriting)) return;
  st &= uint8_t(~kBlockWriting);

  if (job.result != 0) {
    bytes_had -= std::min<uint64_t>(bytes_had, job.length);
    drop_sender(*p, block);
    make_block_requestable(*p, block);
    disk_error(job.result);
    return;
  }
  st |= kBlockReceived;
  if (p->not_received > 0) --p->not_received;
  if (p->not_received != 0) return;
  set_requestable(piece, false);
  auto hash = new_disk_job(
      DiskJobKind::hash, storage.get(),
      [](DiskJob& j) { static_cast<Torrent*>(j.context.load())->on_hash_complete(j); }, this);
  hash->offset = uint64_t(piece) * piece_length;
  hash->length = piece_size(piece);
  queue_job(std::move(hash));
}

void Torrent::reset_piece(PartialPiece& p) {
  const uint32_t size = piece_size(p.piece);
  bytes_had -= std::min<uint64_t>(bytes_had, size);
  wasted_bytes += size;
  set_requestable(p.piece, true);
  flags2 &= uint8_t(~kFlag2EndGame);
  std::fill(p.block_states.begin(), p.block_states.end(), uint8_t{0});
  p.not_requested = p.blocks;
  p.not_received = p.blocks;
  for (uint32_t b = 0; b < p.blocks; ++b) drop_sender(p, b);
}

void Torrent::on_hash_complete(DiskJob& job) {
  if (piece_length == 0) return;
  const uint32_t piece = uint32_t(job.offset / piece_length);
  PartialPiece* p = find_partial(piece);
  // Only a piece whose every block is on disk was sent to be hashed.
  if (!p || p->not_received != 0) return;
  TorrentHooks& hooks = this->hooks();

  if (job.result != 0) {
    disk_error(job.result);
    reset_piece(*p);
    return;
  }

  Sha1Digest digest;
  job.sha1.final(digest);
  if (piece < piece_count && digest.matches(piece_hashes.data() + size_t(piece) * Sha1Digest::size_bytes)) {
    remove_partial(piece);
    // Its bytes were counted block by block as they arrived.
    if (have.set(piece)) ++pieces_had;
    unstarted.clear(piece);
    set_requestable(piece, false);
    TorrentPeers* tell = peers();
    if (tell && (tell->peer_log_mask() & kLogPieceComplete))
      log_format(u"%s: Piece %d complete", name(), piece);
    if (has_all_wanted()) {
      if (hooks.notify_window) hooks.notify_window(*this, kTorrentEventFinished);
      if (hooks.renumber_queue) hooks.renumber_queue();
      // Two seeds have nothing to exchange.
      std::vector<PeerConnection*> seeds;
      for (const auto& e : peer_entries)
        if (e->connection && e->is_seed) seeds.push_back(e->connection);
      for (PeerConnection* c : seeds) close_connection(c);
    }
    if (!(flags2 & kFlag2SuperSeeding) && tell) {
      const std::vector<PeerConnection*> list = connections;
      for (PeerConnection* c : list)
        if (c && tell->handshake_completed(*c)) tell->send_have(*c, piece);
    }
    storage->close_completed_files(have.bytes(), piece_length);
    judge_passed_piece(*this, piece);
    return;
  }

  log_format(u"*** %s: PIECE %d FAILED HASH CHECK", name(), piece);
  ++hash_failures;
  std::vector<PeerEntry*> senders;
  for (PeerEntry* sender : p->senders)
    if (sender && sender != restored_block_sender() &&
        std::find(senders.begin(), senders.end(), sender) == senders.end())
      senders.push_back(sender);
  // A peer that sent the whole piece alone is surely to blame, and counted;
  // where several shared it, the blocks are judged once the piece passes
  // (smart_ban.h), so an honest peer is never banned beside a liar.
  PeerConnection* to_close = nullptr;
  if (senders.size() == 1) {
    PeerEntry& e = *senders[0];
    if (e.hash_failures < UINT16_MAX) ++e.hash_failures;
    if (e.hash_failures > kMaxPeerHashFailures && !e.banned) {
      e.banned = true;
      log_ban(*this, e, piece);
      to_close = e.connection;
    }
  }
  // Read back first: the piece is reset once its blocks are recorded.
  if (!record_failed_piece(*this, piece)) reset_piece(*p);
  if (to_close) close_connection(to_close);
}

}  // namespace vx
