#pragma once
// What the picker and the choker see of a connected peer: its interest and
// snubbing, the averaged rates, our choke and the choker's own marks on it,
// the piece it was offered while super-seeding and whether it still waits
// for a block. PeerConnection provides it; the picker and choker tests use
// small fakes, so neither needs a socket.
//
// Runs on the network thread under the engine lock, like the connection
// behind it. A view is never owned or deleted through this interface.
#include <cstdint>
#include <span>

namespace vx {

// A block we asked a peer for.
struct OutstandingRequest {
  uint32_t piece = 0;
  uint32_t block = 0;   // index within the piece
  uint32_t begin = 0;   // block × block size
  uint32_t length = 0;
  bool operator==(const OutstandingRequest&) const = default;
};

class PeerView {
 public:
  // ---- read by the choker
  // The peer is interested in what we have.
  virtual bool is_interested() const = 0;
  virtual bool is_snubbed() const = 0;
  // Averaged bytes per second from and to the peer.
  virtual uint32_t download_average() const = 0;
  virtual uint32_t upload_average() const = 0;
  // We choke the peer.
  virtual bool is_choked() const = 0;
  // We never unchoked it: a newcomer, three times as likely for the
  // optimistic unchoke.
  virtual bool is_newcomer() const = 0;

  // ---- the choker's marks, kept with the peer
  virtual bool is_optimistic() const = 0;
  virtual void set_optimistic(bool value) = 0;
  // Had its optimistic turn in the current round.
  virtual bool had_optimistic_turn() const = 0;
  virtual void set_optimistic_turn(bool value) = 0;

  // Chokes or unchokes the peer (a no-op when nothing changes or before the
  // handshake).
  virtual void set_choke(bool choke) = 0;

  // ---- read by the picker
  // The piece offered to it while super-seeding, or -1.
  virtual int32_t offered() const = 0;
  // It has an outstanding request for this block.
  virtual bool waits_for(uint32_t piece, uint32_t block) const = 0;

 protected:
  ~PeerView() = default;
};

// A torrent's peers as the picker and choker take them: the caller's own
// list, alive and unchanged for the call (choking a peer may change the
// torrent's connection list).
using PeerViews = std::span<PeerView* const>;

}  // namespace vx
