#pragma once
// Fixtures for the queue and tick tests: small torrents with filler piece
// hashes, queue actions that only flip state flags and record what they did,
// seeded random sources, and peer connections in a socket table that never
// touches the network.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_services.h"
#include "engine/network_thread.h"
#include "engine/peer_connection.h"
#include "engine/queue.h"
#include "engine/torrent.h"
#include "small_torrent.h"
#include "support/fake_random.h"

namespace vx::test {

// What Start does to a checked torrent: under the queue's control.
inline void queue_up(Torrent& t) { t.state |= kStateQueued; }

// Queue actions that only flip flags, as running and stopping do, and
// remember the order of what happened.
struct ActionLog {
  std::vector<const Torrent*> started;
  std::vector<const Torrent*> stopped;
  TrackerCounts reported;
  int64_t now = 0;

  QueueActions actions() {
    QueueActions a;
    a.start = [this](Torrent& t) {
      started.push_back(&t);
      t.state = uint8_t((t.state & kStateQueued) | kStateRunning | kStateChecked);
      t.start_time = now;
    };
    a.stop = [this](Torrent& t) {
      stopped.push_back(&t);
      t.state &= uint8_t(~(kStateRunning | kStateChecking | kStateStartAfterCheck | kStatePaused | kStateQueued));
    };
    a.tracker_counts = [this](const Torrent&) { return reported; };
    return a;
  }
};

// Peer connections for a torrent in a network thread's table that never
// runs: no socket, the handshake marked complete so choking takes effect.
// They work for the torrent's engine, or for one of their own when the
// torrent has none.
class ConnectionSet {
 public:
  explicit ConnectionSet(Torrent& t) : torrent_(t), engine_(t.has_services() ? t.services() : own_engine_) {}
  ~ConnectionSet() {
    for (PeerConnection* c : made_)
      if (c->torrent) c->close_peer();
  }

  PeerConnection& add(bool interested, uint32_t rate = 0) {
    auto* c = net_.table().create<PeerConnection>(engine_);
    c->attach_torrent(torrent_);
    c->handshake_completed = true;
    c->peer_interested = interested;
    c->rate.download_average = rate;
    c->rate.upload_average = rate;
    made_.push_back(c);
    return *c;
  }

  NetworkThread& net() { return net_; }

 private:
  EngineServices own_engine_;
  Torrent& torrent_;
  EngineServices& engine_;
  NetworkThread net_;
  std::vector<PeerConnection*> made_;
};

}  // namespace vx::test
