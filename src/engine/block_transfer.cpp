// Block transfer over a PeerConnection: requests and pieces (downloading),
// requests, reads and cancels (uploading), weights and the per-second tick.
#include "engine/block_transfer.h"

#include <algorithm>
#include <array>

#include "config/settings.h"
#include "engine/peer_connection.h"
#include "engine/peer_entry.h"
#include "engine/picker.h"
#include "engine/smart_ban.h"
#include "engine/torrent.h"
#include "engine/engine_services.h"
#include "net/net_clock.h"
#include "platform/error_codes.h"
#include "storage/disk_job.h"
#include "storage/disk_thread.h"

namespace vx {

// Block picking and request return go through hooks. The span length is capped to 32 bits for
// pick_blocks, and returned requests are handed the torrent's peer views.
void install_block_transfer_hooks(EngineServices& engine) {
  PeerHooks& h = engine.peer_hooks;
  h.pick_blocks = [](Torrent& t, const Bitfield& peer, std::span<OutstandingRequest> out) -> size_t {
    return pick_blocks(t, peer, out.data(), uint32_t(std::min<size_t>(out.size(), UINT32_MAX)));
  };
  h.return_request = [](Torrent& t, uint32_t piece, uint32_t block) {
    return_request(t, peer_views(t), piece, block);
  };
}

// ---------------------------------------------------------------- rules

bool disk_writes_behind(const EngineServices& engine) {
  // Without a disk thread, the disk never counts as behind.
  return engine.disk && engine.disk->pending_write_bytes() >= kMaxPendingWriteBytes;
}

// The target is the number of blocks that cover download_average * factor bytes. For 163840 B/s,
// factor 2 and 16384-byte blocks that is 20 before clamping. A snubbed peer always gets 1.
uint8_t request_queue_target(uint32_t download_average, uint32_t factor, uint32_t block_size, bool snubbed) {
  if (snubbed) return 1;
  if (block_size == 0) block_size = kDefaultBlockSize;
  const uint64_t n = uint64_t(download_average) * factor / block_size;
  return uint8_t(std::clamp<uint64_t>(n, kMinRequestTarget, kMaxRequestTarget));
}

// The wanted bytes are factor times the upload rate, but at least kMinReadAheadRate, less what
// already waits in the send queue. When nothing is left the budget is 0, and otherwise it is
// clamped to kMinReadAhead to kMaxReadAhead.
int64_t read_ahead_budget(uint32_t upload_average, uint32_t factor, size_t send_queued) {
  const int64_t wanted = std::max<int64_t>(int64_t(factor) * upload_average, kMinReadAheadRate);
  const int64_t budget = wanted - int64_t(std::min<size_t>(send_queued, size_t(INT64_MAX)));
  if (budget <= 0) return 0;
  return std::clamp(budget, kMinReadAhead, kMaxReadAhead);
}

// Weights are 1 or 3 (interested) times 1, 3 or 9 by bandwidth priority, with priority capped at
// 2. The upload weight further scales by 1 to 4 with the download rate. Interested at priority 2
// above the top step gives download 27 and upload 108.
TransferWeights transfer_weights(bool interested, uint8_t bandwidth_priority, uint32_t download_average) {
  static constexpr uint8_t priority_factor[3] = {1, 3, 9};
  const uint8_t base = uint8_t((interested ? 3 : 1) * priority_factor[std::min<uint8_t>(bandwidth_priority, 2)]);
  uint8_t rate_factor = 1;
  if (download_average > kWeightRateSteps[2])
    rate_factor = 4;
  else if (download_average > kWeightRateSteps[1])
    rate_factor = 3;
  else if (download_average > kWeightRateSteps[0])
    rate_factor = 2;
  return {base, uint8_t(base * rate_factor)};
}

// ---------------------------------------------------------------- downloading

namespace {

void log_block(const PeerConnection& c, uint32_t category, std::u16string_view fmt, uint32_t piece,
               uint32_t begin, uint32_t length) {
  c.log(category, fmt, piece, begin, length);
}

}  // namespace

uint32_t PeerConnection::pipeline_target() const {
  return slow_start ? std::max(request_target, slow_start_target) : request_target;
}

// Only for a peer with no measured download rate that is not snubbed. The growing target starts at
// the current one.
void PeerConnection::begin_slow_start() {
  if (rate.download_average != 0 || snubbed) return;
  slow_start = true;
  slow_start_target = request_target;
  slow_start_seconds = 0;
}

bool PeerConnection::may_request_more() const {
  // Refills only once the outstanding requests drop to half the target or fewer. With a target of
  // 10, a refill happens at 5 or below, so requests go out in batches.
  return we_interested && !peer_chokes && requests.size() * 2 <= pipeline_target();
}

void PeerConnection::fill_requests() {
  if (!torrent || !handshake_completed || peer_chokes || torrent->has_state(kStatePaused)) return;
  const uint32_t target = pipeline_target();
  if (requests.size() >= target) return;
  // In end game a connection gets a duplicate only once its own are answered.
  if ((torrent->flags2 & kFlag2EndGame) && !requests.empty()) return;
  // A disk that falls behind holds every block in memory: ask for more only
  // once the backlog shrinks, the torrent's own and the disk thread's for
  // all torrents (the next block or tick tries again).
  if (torrent->bytes_writing >= kMaxBytesWriting || disk_writes_behind(engine())) {
    // The tick asks again once the backlog shrinks below the mark.
    torrent->requests_held_back = true;
    return;
  }
  const auto& pick = hooks().pick_blocks;
  if (!pick) return;
  std::array<OutstandingRequest, kMaxRequestTarget> picked;
  // A batch is bounded by the local array as well as by the free room in the pipeline.
  const size_t want = std::min<size_t>(target - requests.size(), picked.size());
  requests.reserve(target);
  // Pieces that failed their hash check are fetched again from one peer.
  Bitfield scratch;
  // While some pieces are suspect, a filtered copy of the peer's bits built in scratch is offered
  // to the picker instead.
  const Bitfield* bits = torrent->suspect_pieces.empty() ? nullptr
                                                         : bits_for_picking(*torrent, entry, peer_bits, scratch);
  // The min guards against a hook reporting more blocks than it was given room for.
  const size_t got = std::min(pick(*torrent, bits ? *bits : peer_bits, std::span(picked.data(), want)), want);
  const int64_t now = now_seconds();
  for (size_t i = 0; i < got; ++i) {
    const OutstandingRequest& r = picked[i];
    requests.push_back(r);
    // wait_start marks the oldest unanswered wait. It is only set when it was 0, so new requests
    // do not push it back.
    if (wait_start == 0) wait_start = now;
    last_activity = now;
    log_block(*this, peer_log_bit::requesting, u"Requesting %d: %d->%d", r.piece, r.begin, r.length);
    send_message(msg::request, wire::block_payload(r.piece, r.begin, r.length));
  }
}

int PeerConnection::find_request(uint32_t piece, uint32_t block) const {
  for (size_t i = 0; i < requests.size(); ++i)
    if (requests[i].piece == piece && requests[i].block == block) return int(i);
  return -1;
}

void PeerConnection::cancel_request(uint32_t piece, uint32_t block) {
  const int i = find_request(piece, block);
  if (i < 0) return;
  const OutstandingRequest r = requests[size_t(i)];
  log_block(*this, peer_log_bit::cancelling, u"Cancelling %d: %d->%d", r.piece, r.begin, r.length);
  send_message(msg::cancel, wire::block_payload(r.piece, r.begin, r.length));
  // The last request is swapped in, so the order of requests is not kept.
  requests[size_t(i)] = requests.back();
  requests.pop_back();
  // Nothing left to wait for: an idle peer must not turn snubbed.
  if (requests.empty()) wait_start = 0;
}

void PeerConnection::return_all_requests() {
  // Taken off the list first, so that this connection no longer counts as
  // waiting for any of them.
  std::vector<OutstandingRequest> given_back;
  given_back.swap(requests);
  wait_start = 0;
  if (!torrent) return;
  const auto& give_back = hooks().return_request;
  // Requests are given back last to first. Without the hook, a block is made requestable again
  // only if its piece is still partial.
  for (auto it = given_back.rbegin(); it != given_back.rend(); ++it) {
    if (give_back) {
      give_back(*torrent, it->piece, it->block);
    } else if (PartialPiece* p = torrent->find_partial(it->piece)) {
      torrent->make_block_requestable(*p, it->block);
    }
  }
}

uint32_t PeerConnection::count_common_pieces() const {
  if (!torrent) return 0;
  const auto theirs = peer_bits.bytes();
  const auto wanted = torrent->requestable.bytes();
  const size_t n = std::min(theirs.size(), wanted.size());
  uint32_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t v = uint8_t(theirs[i] & wanted[i]);
    // The last byte may hold spare bits past the piece count.
    if ((i + 1) * 8 > piece_count && piece_count % 8) v &= uint8_t((1u << (piece_count % 8)) - 1);
    count += uint32_t(__builtin_popcount(v));
  }
  return count;
}

bool PeerConnection::handle_piece(uint32_t index, uint32_t begin, uint32_t length) {
  size_t match = requests.size();
  for (size_t i = 0; i < requests.size(); ++i) {
    const OutstandingRequest& r = requests[i];
    // A block only matches a request with the same piece, begin and length. Anything else is
    // drained from the receive chain, counted as wasted, and still returns true, keeping the
    // connection.
    if (r.piece == index && r.begin == begin && r.length == length) {
      match = i;
      break;
    }
  }
  if (!torrent || match == requests.size()) {
    receive_chain.discard(length);
    if (torrent) torrent->wasted_bytes += length;
    log_block(*this, peer_log_bit::piece_unrequested, u"Got Piece Unrequested: %d:%d->%d", index, begin, length);
    return true;
  }

  Torrent& t = *torrent;
  const OutstandingRequest r = requests[match];
  if (entry) entry->downloaded_from += length;
  log_block(*this, peer_log_bit::got_piece, u"Got Piece: %d:%d->%d", index, begin, length);
  // A body received straight into its own block goes on as it is.
  DiskBlock data = receive_chain.take_block(length);
  size_t copied = length;
  if (!data) {
    data = make_disk_block(length);
    copied = receive_chain.read_into(data->data(), length);
  }
  requests[match] = requests.back();
  requests.pop_back();
  // Each answered block grows the slow-start target by one, up to kMaxRequestTarget.
  if (slow_start && !snubbed && slow_start_target < kMaxRequestTarget) ++slow_start_target;
  if (copied != length || !t.block_received(r.piece, r.block, std::move(data), entry)) {
    // The piece was reset or the block already came: the data is not used.
    t.wasted_bytes += length;
  }

  const int64_t now = now_seconds();
  // wait_start here still holds the previous wait. A block arriving within kUnsnubSeconds of it
  // lifts the snub.
  if (snubbed && now - wait_start < kUnsnubSeconds) snubbed = false;
  update_interest();
  // The wait restarts from this block when requests remain, and stops when none do.
  wait_start = requests.empty() ? 0 : now;
  if (may_request_more()) fill_requests();
  return true;
}

// ---------------------------------------------------------------- uploading

bool PeerConnection::handle_request(uint32_t index, uint32_t begin, uint32_t length) {
  if (!torrent) return true;
  Torrent& t = *torrent;
  // Out-of-range, empty or oversized requests, unowned pieces, and in super seeding any piece
  // other than the one offered, all return false. A request while choked, or one over the queue
  // bound, returns true after only logging.
  if (index >= t.piece_count || length == 0 || length > kMaxRequestLength) return false;
  const uint32_t size = t.piece_size(index);
  // The sum is done in 64 bits, so begin plus length cannot wrap past the piece size.
  if (begin >= size || uint64_t(begin) + length > size) return false;
  if (!t.have.get(index)) {
    log_block(*this, peer_log_bit::bad_request, u"Got PieceRequest i don't have: %d:%d->%d", index, begin, length);
    return false;
  }
  if ((t.flags2 & kFlag2SuperSeeding) && int64_t(index) != offered_piece) {
    log_block(*this, peer_log_bit::bad_request, u"Got Bad Request in SS mode: %d:%d->%d", index, begin, length);
    return false;
  }
  if (we_choke) {
    log_block(*this, peer_log_bit::bad_request, u"Got Request while choked: %d:%d->%d", index, begin, length);
    return true;
  }
  // Requests past the queue's bound are dropped, never queued without bound;
  // the connection stays (a client that ignores "reqq" is no enemy).
  if (uploads.size() >= kMaxQueuedUploads) {
    log_block(*this, peer_log_bit::bad_request, u"Dropped Request over queue bound: %d:%d->%d", index, begin, length);
    return true;
  }
  log_block(*this, peer_log_bit::got_request, u"Got Request: %d:%d->%d", index, begin, length);
  auto u = std::make_unique<UploadRequest>();
  u->piece = index;
  u->begin = begin;
  u->length = length;
  uploads.push_back(std::move(u));
  run_read_ahead(*this);
  return true;
}

bool PeerConnection::handle_cancel(uint32_t index, uint32_t begin, uint32_t length) {
  // Only the first exact match is removed. erase keeps the rest of the queue in order for
  // read-ahead.
  for (size_t i = 0; i < uploads.size(); ++i) {
    UploadRequest& u = *uploads[i];
    if (u.piece != index || u.begin != begin || u.length != length) continue;
    log_block(*this, peer_log_bit::got_cancel, u"Got Cancel: %d:%d->%d", index, begin, length);
    // A read in flight completes into nothing: its buffer goes with the job.
    if (u.read) u.read->cancel();
    uploads.erase(uploads.begin() + std::ptrdiff_t(i));
    run_read_ahead(*this);
    return true;
  }
  log_block(*this, peer_log_bit::cancel_unrequested, u"Got Cancel Unrequested: %d:%d->%d", index, begin, length);
  return true;
}

void PeerConnection::drop_upload_queue() {
  for (auto& u : uploads)
    if (u->read) {
      u->read->cancel();
      u->read = nullptr;
    }
  uploads.clear();
}


// Walks the queue in order, starting a read for each request without one. Every request's length
// is charged to the budget, including requests already reading, and the walk stops once the budget
// is spent. With any positive budget, at least the first request is being read.
void run_read_ahead(PeerConnection& c) {
  if (!c.torrent || c.uploads.empty()) return;
  Torrent& t = *c.torrent;
  int64_t budget = read_ahead_budget(c.rate.upload_average, settings().engine.bt_ul_queue_factor, c.send_chain.size());
  if (budget <= 0) return;
  for (auto& u : c.uploads) {
    if (!u->read) {
      auto job = new_disk_job(
          DiskJobKind::read, t.storage.get(),
          [](DiskJob& j) { complete_upload_read(*static_cast<PeerConnection*>(j.context.load()), j); }, &c);
      // The offset is computed in 64 bits: piece index times piece length plus begin.
      job->offset = uint64_t(u->piece) * t.piece_length + u->begin;
      job->length = u->length;
      job->requester_data = u.get();
      u->read = job.get();
      c.engine().queue_job(std::move(job));
    }
    budget -= u->length;
    if (budget <= 0) break;
  }
}

void complete_upload_read(PeerConnection& c, DiskJob& job) {
  auto* request = static_cast<UploadRequest*>(job.requester_data);
  // The request is found by pointer, since earlier entries may have been erased since the read
  // started.
  auto it = std::find_if(c.uploads.begin(), c.uploads.end(),
                         [&](const std::unique_ptr<UploadRequest>& u) { return u.get() == request; });
  if (it == c.uploads.end()) return;  // dropped meanwhile; the job frees the buffer
  UploadRequest& u = **it;
  u.read = nullptr;
  if (!c.torrent) {
    c.uploads.erase(it);
    return;
  }
  Torrent& t = *c.torrent;
  const uint32_t length = u.length;
  // A failed read, a missing buffer or a short buffer is a disk error. A zero result with bad data
  // reports err::not_found.
  if (job.result != 0 || !job.buffer || job.buffer->size() < length) {
    const int code = job.result != 0 ? job.result : err::not_found;
    c.uploads.erase(it);
    // May stop the torrent and close this connection: nothing follows.
    t.disk_error(code);
    return;
  }

  const int64_t now = now_seconds();
  if (c.entry) c.entry->uploaded_to += length;
  c.last_activity = now;
  c.set_hold(0);
  c.log(peer_log_bit::sending_piece, u"Sending Piece %d:%d->%d", u.piece, u.begin, length);
  // The header by copy, the block straight from the read buffer.
  std::array<uint8_t, 13> header;
  const auto head = wire::message_header(msg::piece, length + 8);
  std::copy(head.begin(), head.end(), header.begin());
  const auto ref = wire::u32_payload(u.piece);
  std::copy(ref.begin(), ref.end(), header.begin() + 5);
  const auto off = wire::u32_payload(u.begin);
  std::copy(off.begin(), off.end(), header.begin() + 9);
  c.write_bytes(header.data(), header.size());
  const DiskBlock& block = job.buffer;
  c.write_block(block, block->data(), length);
  t.uploaded += length;
  // Only after the write is the request removed, and then read-ahead runs again to use the freed
  // budget.
  c.uploads.erase(it);
  c.last_sent = now;
  run_read_ahead(c);
}

// ---------------------------------------------------------------- tick

void PeerConnection::update_weights() {
  // Without a torrent, priority 1 is assumed.
  const TransferWeights w = transfer_weights(we_interested, torrent ? torrent->bandwidth_priority : 1,
                                             rate.download_average);
  rate.download_weight = w.download;
  rate.upload_weight = w.upload;
  rate.group = torrent ? &torrent->rate_group : nullptr;
}

void PeerConnection::peer_tick() {
  if (!torrent) return;
  const int64_t now = now_seconds();
  if (may_request_more()) fill_requests();
  update_weights();
  if (now - last_sent >= kKeepaliveInterval) send_keepalive();
  // A peer turns snubbed after kSnubSeconds with requests unanswered. The interest hook may close
  // the connection, which clears torrent, so nothing runs after that.
  if (!snubbed && wait_start != 0 && now - wait_start >= kSnubSeconds) {
    snubbed = true;
    if (peer_interested && hooks().interest_changed) hooks().interest_changed(*torrent, *this);
    if (!torrent) return;  // the choker closed us
  }
  if (!uploads.empty()) run_read_ahead(*this);
  // The target is recomputed after the snub check, so a peer that has just been snubbed drops to 1
  // at once.
  request_target = request_queue_target(rate.download_average, settings().engine.bt_dl_queue_factor,
                                        torrent->block_size, snubbed);
  // The slow start ends when the measured rate asks for as many, when the
  // peer turns snubbed, or after a few seconds of measured rate.
  if (slow_start && rate.download_average > 0) {
    // Seconds only count while a rate is measured.
    ++slow_start_seconds;
    if (request_target >= slow_start_target || slow_start_seconds >= kSlowStartSeconds) slow_start = false;
  }
  if (snubbed) slow_start = false;

  // A send hold counts down one second per tick. When it reaches 0 the aggregated data is flagged
  // for processing.
  if (flags & handler_flag::send_hold) {
    if (hold_seconds > 0) --hold_seconds;
    if (hold_seconds == 0) {
      log(peer_log_bit::aggregated, u"Sending %d bytes of aggregated data", send_chain.size());
      flags &= uint8_t(~handler_flag::send_hold);
      flags |= handler_flag::needs_processing;
    }
  }

  if (!torrent || !(torrent->flags2 & kFlag2SuperSeeding)) return;

  bool choose = false;
  // With nothing offered yet, a new offer is made with a chance of kSuperSeedOfferChance out of
  // 256. Otherwise a new piece is offered once the peer holds the offered one and some other peer
  // has it too (availability above 1).
  if (offered_piece < 0)
    choose = (picker_random() & 0xFF) < kSuperSeedOfferChance;
  else
    choose = peer_bits.get(uint32_t(offered_piece)) && size_t(offered_piece) < torrent->piece_keys.size() &&
             key_availability(torrent->piece_keys[size_t(offered_piece)]) > 1;
  if (!choose) return;
  const int32_t piece = super_seed_choice(*torrent, peer_views(*torrent), peer_bits);
  // A negative choice means there is no piece to offer, and the old offer stays.
  if (piece < 0) return;
  offered_piece = piece;
  send_have(uint32_t(piece));
  set_hold(1);
}

}  // namespace vx
