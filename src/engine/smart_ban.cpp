/*
 * Carries out blame by block through asynchronous disk reads. record_failed_piece queues a read
 * whose callback, failed_piece_read, stores each peer block's digest and sender in the torrent's
 * suspect_pieces and then resets the piece. judge_passed_piece queues a read whose callback
 * compares the good digests and bans mismatching senders before erasing the record.
 * bits_for_picking reserves each suspect piece for one peer when picks are made. Every PeerEntry
 * pointer kept in a record is counted in its references through hold and release.
 */
#include "engine/smart_ban.h"

#include <algorithm>

#include "base/log.h"
#include "engine/bitfield.h"
#include "engine/engine_services.h"
#include "engine/partial_piece.h"
#include "engine/peer_entry.h"
#include "engine/torrent.h"
#include "platform/socket.h"
#include "storage/disk_job.h"

namespace vx {

namespace {

// Records of one piece hold at most this many blocks: a piece that keeps
// failing is judged on what was kept.
constexpr size_t kMaxSuspectBlocks = 4096;

// A linear search. failed_piece_read adds a record only when none is found, so each piece has at
// most one.
SuspectPiece* find_suspect(Torrent& t, uint32_t piece) {
  for (auto& s : t.suspect_pieces)
    if (s.piece == piece) return &s;
  return nullptr;
}

void hold(PeerEntry* e) {
  if (e) ++e->references;
}
// Decrements only above zero and clears the pointer in every case, so releasing an already cleared
// slot does nothing.
void release(PeerEntry*& e) {
  if (e && e->references > 0) --e->references;
  e = nullptr;
}

void release_all(SuspectPiece& s) {
  for (SuspectBlock& b : s.blocks) release(b.sender);
  for (PeerEntry*& e : s.failed_alone) release(e);
  release(s.fetching_from);
}

void erase_suspect(Torrent& t, uint32_t piece) {
  auto& list = t.suspect_pieces;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].piece != piece) continue;
    release_all(list[i]);
    list.erase(list.begin() + std::ptrdiff_t(i));
    return;
  }
}

// Reads the whole piece back; `done` gets the job (result and buffer) on the
// network thread.
void read_piece(Torrent& t, uint32_t piece, void (*done)(Torrent&, uint32_t, DiskJob&)) {
  auto job = new_disk_job(
      DiskJobKind::read, t.storage.get(),
      [done](DiskJob& j) {
        // The torrent comes back from the job's context and the piece index from requester_data,
        // where read_piece stored it as a pointer-sized integer.
        Torrent& torrent = *static_cast<Torrent*>(j.context.load());
        done(torrent, uint32_t(reinterpret_cast<uintptr_t>(j.requester_data)), j);
      },
      &t);
  // The index is widened before multiplying: piece 70000 at 65536 bytes per piece lies past 2^32.
  job->offset = uint64_t(piece) * t.piece_length;
  job->length = t.piece_size(piece);
  job->requester_data = reinterpret_cast<void*>(uintptr_t(piece));
  t.services().queue_job(std::move(job));
}

std::span<const uint8_t> job_data(const Torrent& t, uint32_t piece, const DiskJob& j) {
  const uint32_t size = t.piece_size(piece);
  // An empty span means a failed read, no buffer or a short buffer; callers then judge nothing.
  if (j.result != 0 || !j.buffer || j.buffer->size() < size) return {};
  return {j.buffer->data(), size};
}

void failed_piece_read(Torrent& t, uint32_t piece, DiskJob& j) {
  PartialPiece* p = t.find_partial(piece);
  // The piece was dropped or started over meanwhile: nothing to judge.
  if (!p || p->not_received != 0) return;
  const std::span<const uint8_t> data = job_data(t, piece, j);
  if (!data.empty()) {
    // The second lookup finds the record whether it already existed or was just appended.
    if (!find_suspect(t, piece)) t.suspect_pieces.push_back(SuspectPiece{piece, {}, nullptr, {}});
    SuspectPiece& s = *find_suspect(t, piece);
    const std::vector<Sha1Digest> digests = block_digests(data, t.block_size);
    PeerEntry* only = nullptr;
    bool several = false;
    // Blank and restored senders are skipped. `only` holds the last sender seen, and `several` is
    // set as soon as two differ: senders A, A, B set it.
    for (uint32_t b = 0; b < p->blocks && b < digests.size(); ++b) {
      PeerEntry* sender = p->senders[b];
      if (!sender || sender == restored_block_sender()) continue;
      if (only && only != sender) several = true;
      only = sender;
      // Past the cap, blocks still count toward only and several but are not stored or held.
      if (s.blocks.size() >= kMaxSuspectBlocks) continue;
      hold(sender);
      s.blocks.push_back({b, sender, digests[b]});
    }
    // Alone, it is not asked for this piece again.
    if (only && !several && std::find(s.failed_alone.begin(), s.failed_alone.end(), only) == s.failed_alone.end()) {
      hold(only);
      s.failed_alone.push_back(only);
    }
    // Frees the reservation so the next peer that asks can fetch the piece. The piece is reset
    // even when the read gave no data.
    release(s.fetching_from);
  }
  t.reset_piece(*p);
}

void passed_piece_read(Torrent& t, uint32_t piece, DiskJob& j) {
  SuspectPiece* s = find_suspect(t, piece);
  if (!s) return;
  const std::span<const uint8_t> data = job_data(t, piece, j);
  // Bans happen only if the piece is still had when the read returns. A peer already banned is
  // neither logged nor disconnected again.
  if (!data.empty() && t.have.get(piece)) {
    const std::vector<Sha1Digest> good = block_digests(data, t.block_size);
    for (PeerEntry* e : senders_of_bad_blocks(*s, good)) {
      if (e->banned) continue;
      e->banned = true;
      log_ban(t, *e, piece);
      t.close_connection(e->connection);
    }
  }
  erase_suspect(t, piece);
}

}  // namespace

void log_ban(const Torrent& t, const PeerEntry& e, uint32_t piece) {
  log_format(u"*** %s: BANNED %s:%d, it sent bad data in piece %d", t.name(), os::ipv4_to_text(e.address),
             int(e.port), piece);
}

// The last block may be shorter: 40000 bytes at 16384 give three digests, the last over 7232
// bytes. A zero block size yields no digests.
std::vector<Sha1Digest> block_digests(std::span<const uint8_t> data, uint32_t block_size) {
  std::vector<Sha1Digest> out;
  if (block_size == 0) return out;
  for (size_t at = 0; at < data.size(); at += block_size) {
    Sha1Context c;
    c.init();
    c.update(data.data() + at, std::min<size_t>(block_size, data.size() - at));
    c.final(out.emplace_back());
  }
  return out;
}

std::vector<PeerEntry*> senders_of_bad_blocks(const SuspectPiece& s, std::span<const Sha1Digest> good) {
  std::vector<PeerEntry*> out;
  for (const SuspectBlock& b : s.blocks) {
    if (!b.sender || b.block >= good.size() || b.digest == good[b.block]) continue;
    if (std::find(out.begin(), out.end(), b.sender) == out.end()) out.push_back(b.sender);
  }
  return out;
}

bool record_failed_piece(Torrent& t, uint32_t piece) {
  PartialPiece* p = t.find_partial(piece);
  if (!p || !t.storage) return false;
  // Blocks restored from resume data or without a sender cannot be blamed; with none left, no read
  // is queued.
  const bool any = std::any_of(p->senders.begin(), p->senders.end(),
                               [](PeerEntry* e) { return e && e != restored_block_sender(); });
  if (!any) return false;
  read_piece(t, piece, failed_piece_read);
  return true;
}

void judge_passed_piece(Torrent& t, uint32_t piece) {
  if (!find_suspect(t, piece) || !t.storage) return;
  read_piece(t, piece, passed_piece_read);
}

// scratch is copied from peer_bits only at the first piece held back. Pieces the peer lacks or the
// torrent already has are passed over. A non-null entry that did not fail a piece alone gets it
// when it is free or already its own. Every other case clears the piece from scratch, including a
// null entry.
const Bitfield* bits_for_picking(Torrent& t, PeerEntry* entry, const Bitfield& peer_bits, Bitfield& scratch) {
  bool copied = false;
  for (SuspectPiece& s : t.suspect_pieces) {
    if (!peer_bits.get(s.piece) || t.have.get(s.piece)) continue;
    // The peer it was kept for left: the next one that asks gets it.
    if (s.fetching_from && !s.fetching_from->connection) release(s.fetching_from);
    const bool failed_alone =
        std::find(s.failed_alone.begin(), s.failed_alone.end(), entry) != s.failed_alone.end();
    if (!failed_alone && entry && (!s.fetching_from || s.fetching_from == entry)) {
      if (!s.fetching_from) {
        hold(entry);
        s.fetching_from = entry;
      }
      continue;
    }
    if (!copied) {
      scratch = peer_bits;
      copied = true;
    }
    scratch.clear(s.piece);
  }
  return copied ? &scratch : nullptr;
}

}  // namespace vx
