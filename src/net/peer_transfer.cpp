// Block transfer over a connection: the request pipeline, matching arriving
// pieces, the peer's requests and cancels, rate weights and the per-second
// tick. The picker chooses blocks and the disk layer reads uploads.
#include <algorithm>

#include "engine/peer_entry.h"
#include "engine/torrent.h"
#include "net/net_clock.h"
#include "net/peer_connection.h"
#include "storage/disk_job.h"

namespace vx {

// Refills only after the outstanding count drops to half the target or below, so requests go out
// in batches: with a target of 8, a refill happens at 4 or fewer.
bool PeerConnection::may_request_more() const {
  return we_interested && !peer_chokes && requests.size() <= request_target / 2u;
}

// Asks the pick_blocks hook for at most request_target minus outstanding blocks and sends one
// request per block it fills, its count clamped to the slots given; nothing happens before the
// handshake or when the pipeline is full.
void PeerConnection::fill_requests() {
  if (!torrent || !handshake_completed || requests.size() >= request_target) return;
  // In end game a connection with requests outstanding waits for them.
  if ((torrent->flags2 & kFlag2EndGame) && !requests.empty()) return;
  auto& pick = peer_hooks().pick_blocks;
  if (!pick) return;
  std::vector<OutstandingRequest> got(request_target - requests.size());
  const size_t n = std::min(pick(*torrent, peer_bits, got), got.size());
  const int64_t now = now_seconds();
  for (size_t i = 0; i < n; ++i) {
    const OutstandingRequest& r = got[i];
    requests.push_back(r);
    // wait_start is set only when a wait begins, so a refill with requests still outstanding keeps
    // the older start that handle_piece checks against its 45-second snub window.
    if (wait_start == 0) wait_start = now;
    last_activity = now;
    log(peer_log_bit::requesting, u"Requesting %d: %d->%d", r.piece, r.begin, r.length);
    send_message(msg::request, wire::block_payload(r.piece, r.begin, r.length));
  }
}

int PeerConnection::find_request(uint32_t piece, uint32_t block) const {
  for (size_t i = 0; i < requests.size(); ++i)
    if (requests[i].piece == piece && requests[i].block == block) return static_cast<int>(i);
  return -1;
}

void PeerConnection::cancel_request(uint32_t piece, uint32_t block) {
  const int i = find_request(piece, block);
  if (i < 0) return;
  const OutstandingRequest r = requests[static_cast<size_t>(i)];
  log(peer_log_bit::cancelling, u"Cancelling %d: %d->%d", r.piece, r.begin, r.length);
  send_message(msg::cancel, wire::block_payload(r.piece, r.begin, r.length));
  // Removal swaps the last request into the slot, so the pipeline's order is not kept.
  requests[static_cast<size_t>(i)] = requests.back();
  requests.pop_back();
}

// Each outstanding block goes back through the return_request hook when set, or else is made
// requestable in its partial piece; the list is cleared even without a torrent.
void PeerConnection::return_all_requests() {
  if (torrent) {
    auto& give_back = peer_hooks().return_request;
    for (size_t i = requests.size(); i-- > 0;) {
      const OutstandingRequest& r = requests[i];
      if (give_back) {
        give_back(*torrent, r.piece, r.block);
      } else if (PartialPiece* p = torrent->find_partial(r.piece)) {
        torrent->make_block_requestable(*p, r.block);
      }
    }
  }
  requests.clear();
}

uint32_t PeerConnection::count_common_pieces() const {
  if (!torrent) return 0;
  uint32_t n = 0;
  peer_bits.for_each_set([&](uint32_t i) {
    if (torrent->requestable.get(i)) ++n;
  });
  return n;
}

void PeerConnection::update_weights() {
  uint32_t base = we_interested ? 3 : 1;
  if (torrent) {
    base *= torrent->bandwidth_priority >= 2 ? 9 : torrent->bandwidth_priority == 1 ? 3 : 1;
    rate.group = &torrent->rate_group;
  }
  const uint32_t down = rate.download_average;
  // Upload weight grows with what the peer sends us: interested, priority 1 and a 30000 B/s
  // download average give base 3 × 3 = 9 and factor 3, so download weight 9 and upload weight 27;
  // the largest, 27 × 4 = 108, fits the 8-bit weights.
  const uint32_t factor = down > 50000 ? 4 : down > 25000 ? 3 : down > 12500 ? 2 : 1;
  rate.download_weight = static_cast<uint8_t>(base);
  rate.upload_weight = static_cast<uint8_t>(base * factor);
}

void PeerConnection::peer_tick() {
  if (!torrent) return;
  if (may_request_more()) fill_requests();
  update_weights();
  if (now_seconds() - last_sent >= kKeepaliveInterval) send_keepalive();
  // Held output is released once hold_seconds counts down to zero, or at once if it already was
  // zero, by marking the connection for processing.
  if (flags & handler_flag::send_hold) {
    if (hold_seconds > 0) --hold_seconds;
    if (hold_seconds == 0) {
      log(peer_log_bit::aggregated, u"Sending %d bytes of aggregated data", send_chain.size());
      flags &= static_cast<uint8_t>(~handler_flag::send_hold);
      flags |= handler_flag::needs_processing;
    }
  }
}

bool PeerConnection::handle_request(uint32_t index, uint32_t begin, uint32_t length) {
  if (!torrent || index >= piece_count || length == 0 || length > kMaxRequestLength) return false;
  const uint32_t size = torrent->piece_size(index);
  // The 64-bit sum keeps begin plus length from wrapping; with a 262144-byte piece, begin 262000
  // and length 16384 reach 278384 and are refused.
  if (begin >= size || uint64_t{begin} + length > size) return false;
  if (!torrent->have.get(index)) {
    log(peer_log_bit::bad_request, u"Got PieceRequest i don't have: %d:%d->%d", index, begin, length);
    return false;
  }
  if ((torrent->flags2 & kFlag2SuperSeeding) && static_cast<int64_t>(index) != offered_piece) {
    log(peer_log_bit::bad_request, u"Got Bad Request in SS mode: %d:%d->%d", index, begin, length);
    return false;
  }
  // A request while we choke the peer is logged and dropped but still returns true, unlike the
  // refusals above.
  if (we_choke) {
    log(peer_log_bit::bad_request, u"Got Request while choked: %d:%d->%d", index, begin, length);
    return true;
  }
  // A peer may not queue without bound.
  if (uploads.size() >= kMaxQueuedUploads) return false;
  log(peer_log_bit::got_request, u"Got Request: %d:%d->%d", index, begin, length);
  auto u = std::make_unique<UploadRequest>();
  u->piece = index;
  u->begin = begin;
  u->length = length;
  uploads.push_back(std::move(u));
  return true;
}

bool PeerConnection::handle_piece(uint32_t index, uint32_t begin, uint32_t length) {
  for (size_t i = 0; i < requests.size(); ++i) {
    // r is a copy because the swap below overwrites this slot before block_received uses r.
    const OutstandingRequest r = requests[i];
    // A piece matches only if index, begin and length all equal an outstanding request.
    if (r.piece != index || r.begin != begin || r.length != length) continue;
    if (entry) entry->downloaded_from += length;
    log(peer_log_bit::got_piece, u"Got Piece: %d:%d->%d", index, begin, length);
    DiskBlock data = make_disk_block(length);
    receive_chain.read_into(data->data(), length);
    requests[i] = requests.back();
    requests.pop_back();
    torrent->block_received(r.piece, r.block, std::move(data), entry);
    const int64_t now = now_seconds();
    // Data arriving within 45 seconds of the wait's start lifts snubbing; the wait then restarts
    // now, or resets to 0 when nothing is outstanding.
    if (snubbed && now - wait_start < 45) snubbed = false;
    update_interest();
    wait_start = requests.empty() ? 0 : now;
    if (may_request_more()) fill_requests();
    return true;
  }
  // An unrequested block is still consumed from the receive chain so the stream stays at the next
  // message, and is counted as wasted.
  receive_chain.discard(length);
  if (torrent) torrent->wasted_bytes += length;
  log(peer_log_bit::piece_unrequested, u"Got Piece Unrequested: %d:%d->%d", index, begin, length);
  return true;
}

bool PeerConnection::handle_cancel(uint32_t index, uint32_t begin, uint32_t length) {
  for (auto it = uploads.begin(); it != uploads.end(); ++it) {
    UploadRequest& u = **it;
    if (u.piece != index || u.begin != begin || u.length != length) continue;
    log(peer_log_bit::got_cancel, u"Got Cancel: %d:%d->%d", index, begin, length);
    // A disk read already started for this upload is cancelled before the entry is freed.
    if (u.read) u.read->cancel();
    uploads.erase(it);
    return true;
  }
  log(peer_log_bit::cancel_unrequested, u"Got Cancel Unrequested: %d:%d->%d", index, begin, length);
  return true;
}

void PeerConnection::drop_upload_queue() {
  for (auto& u : uploads)
    if (u->read) u->read->cancel();
  uploads.clear();
}

}  // namespace vx
