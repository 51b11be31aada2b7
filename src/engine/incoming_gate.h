#pragma once
// Bounds on incoming connections that have not finished their handshake, so
// a flood of idle sockets (thousands from one host, or from many) never
// locks out an honest peer: at most a few per address and a bounded number
// in all. A new connection that would pass a bound closes the oldest one
// that has sent nothing yet, else the oldest still in its handshake.
//
// Runs on the network thread under the engine lock (the listener's accept).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vx {

class PeerConnection;
class SocketTable;

struct IncomingLimits {
  size_t per_address = 16;
  size_t total = 128;
};

// One incoming connection still in its handshake, oldest first in a list.
struct PendingIncoming {
  uint32_t address = 0;
  bool silent = false;  // nothing received yet
};

// Which pending connection to close before one more from `address` is
// taken, or -1 when it fits within `limits`.
int incoming_to_close(std::span<const PendingIncoming> pending, uint32_t address, IncomingLimits limits);

class IncomingGate {
 public:
  explicit IncomingGate(IncomingLimits limits = {}) : limits_(limits) {}

  // Before a connection from `address` is taken: closes pending ones until
  // it fits.
  void make_room(SocketTable& table, uint32_t address);
  // A connection just accepted from `address`.
  void add(const PeerConnection& c, uint32_t address);
  size_t pending() const { return pending_.size(); }

 private:
  struct Pending {
    uint64_t id = 0;
    uint32_t address = 0;
  };
  // Forgets connections that are gone or past their handshake.
  void refresh(SocketTable& table);

  IncomingLimits limits_;
  std::vector<Pending> pending_;  // oldest first
};

}  // namespace vx
