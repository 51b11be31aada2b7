#pragma once
// One engine's peer connection counts (kept in its EngineServices), read
// by the status bar and the debug information dialog (the listener counts accepted connections itself).
// Changed on the network thread under the engine lock; atomics so that a
// reader without the lock still sees whole values.
#include <atomic>
#include <cstdint>

namespace vx {

struct PeerCounters {
  std::atomic<int32_t> connections{0};           // PeerConnection objects in existence
  std::atomic<int32_t> half_open{0};             // outgoing connections still connecting
  std::atomic<uint64_t> outgoing_handshakes{0};  // outgoing handshakes completed
};

}  // namespace vx
