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

struct TorrentHooks {
  // ---- peer connections ----
  // Whether the connection completed its handshake (unset: false).
  std::function<bool(const PeerConnection&)> handshake_completed;
  // close_peer: detaches the connection from its entry and torrent.
  std::function<void(PeerConnection&)> close_peer;
  std::function<void(PeerConnection&, uint32_t piece)> send_have;
  // Withdraws an end-game duplicate request for the block.
  std::function<void(PeerConnection&, uint32_t piece, uint32_t block)> cancel_request;
  // The PeerLogMask (unset: 0).
  std::function<uint32_t()> peer_log_mask;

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
