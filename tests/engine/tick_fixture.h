#pragma once
// Fixtures for the queue, choker and tick tests: small torrents with filler
// piece hashes, queue actions that only flip state flags and record what
// they did, a seeded random source, and peer connections in a socket table
// that never touches the network.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/random.h"
#include "engine/metainfo.h"
#include "engine/network_thread.h"
#include "engine/peer_connection.h"
#include "engine/queue.h"
#include "engine/torrent.h"
#include "support/torrent_builder.h"

namespace vx::test {

inline constexpr uint32_t kTestPieceLength = 32768;

// A single-file torrent of `pieces` full pieces, not started; `id` makes its
// info hash unique.
inline std::unique_ptr<Torrent> make_torrent(uint32_t pieces, uint8_t id = 1, bool complete = false) {
  Sha1Digest hash{};
  hash.bytes[0] = id;
  const Metainfo m = TorrentBuilder()
                         .file("t" + std::string(1, char('0' + id % 10)), uint64_t(pieces) * kTestPieceLength)
                         .piece_length(kTestPieceLength)
                         .filler_hashes('x')
                         .info_hash(hash)
                         .metainfo();
  auto t = std::make_unique<Torrent>();
  EXPECT_TRUE(t->load_metainfo(m));
  if (complete)
    for (uint32_t p = 0; p < pieces; ++p) t->mark_had(p);
  t->state |= kStateChecked;
  return t;
}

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

// Deterministic random numbers for a test.
struct SeededRandom {
  explicit SeededRandom(uint32_t seed = 12345) : mt(seed) {}
  Mt19937 mt;
  std::function<uint32_t()> source() {
    return [this] { return mt.next(); };
  }
};

// A random source that plays back fixed numbers (then repeats the last).
struct ScriptedRandom {
  std::vector<uint32_t> values;
  size_t next = 0;
  std::function<uint32_t()> source() {
    return [this] {
      if (values.empty()) return uint32_t(0);
      const uint32_t v = values[std::min(next, values.size() - 1)];
      ++next;
      return v;
    };
  }
};

// Peer connections for a torrent in a network thread's table that never
// runs: no socket, the handshake marked complete so choking takes effect.
class ConnectionSet {
 public:
  explicit ConnectionSet(Torrent& t) : torrent_(t) {}
  ~ConnectionSet() {
    for (PeerConnection* c : made_)
      if (c->torrent) c->close_peer();
  }

  PeerConnection& add(bool interested, uint32_t rate = 0) {
    auto* c = net_.table().create<PeerConnection>();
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
  Torrent& torrent_;
  NetworkThread net_;
  std::vector<PeerConnection*> made_;
};

}  // namespace vx::test
