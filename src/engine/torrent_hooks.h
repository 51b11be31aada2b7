#pragma once
// What torrent and piece state needs from the parts built on top of it (peer
// connections, torrent operations, the queue, the window, the resume file).
// Each engine keeps its own set (in its EngineServices); those parts install
// their functions there before the engine's threads start, tests install
// fakes. An unset hook does nothing, except where noted.
#include <cstdint>
#include <functional>
#include <memory>

namespace vx {

class PeerConnection;
struct DiskJob;
class Torrent;

// Torrent events posted to the window.
inline constexpr int kTorrentEventFinished = 1;
inline constexpr int kTorrentEventError = 2;

// PeerLogMask bit that enables "%s: Piece %d complete".
inline constexpr uint32_t kLogPieceComplete = 1u << 23;

// What a torrent needs from its peer connections: the connections
// themselves in an engine (ConnectionPeers, peer_connection.h), stand-ins in
// tests. Each engine owns one (EngineServices::peers); without one a torrent
// has no connection to tell anything.
class TorrentPeers {
 public:
  virtual ~TorrentPeers() = default;
  // Whether the connection completed its handshake.
  virtual bool handshake_completed(const PeerConnection& c) = 0;
  // Detaches the connection from its entry and torrent.
  virtual void close_peer(PeerConnection& c) = 0;
  virtual void send_have(PeerConnection& c, uint32_t piece) = 0;
  // Withdraws an end-game duplicate request for the block.
  virtual void cancel_request(PeerConnection& c, uint32_t piece, uint32_t block) = 0;
  // The PeerLogMask.
  virtual uint32_t peer_log_mask() = 0;
};

struct TorrentHooks {
  // ---- operations, queue, window, resume ----
  // Starts running a torrent whose check ended with "start when the check
  // ends" set (unset: the torrent only becomes checked).
  std::function<void(Torrent&)> run;
  // Stops a torrent (unset: clears running, checking, start-after-check,
  // paused and queued).
  std::function<void(Torrent&)> stop;
  std::function<void()> renumber_queue;
  std::function<void(Torrent&, int event)> notify_window;
  std::function<void()> save_resume;

  // ---- disk ----
  // Where the torrent's disk jobs go (unset: the disk thread).
  std::function<void(std::unique_ptr<DiskJob>)> queue_job;
};

}  // namespace vx
