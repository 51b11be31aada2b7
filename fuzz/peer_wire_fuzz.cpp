// Arbitrary bytes from a peer that completed its handshake. The first byte
// chooses the set-up (incoming handshake first, we unchoke, requests
// outstanding, super-seeding, logging, the peer's tick, arrivals through a
// socket, where piece bodies are received straight into blocks by a guessed
// layout), the second how the input is split into arrivals. Whatever arrives, the connection either goes on or closes,
// and afterwards the torrent holds no trace of it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.h"
#include "engine/apply_settings.h"
#include "engine/engine_services.h"
#include "engine/metainfo.h"
#include "engine/peer_connection.h"
#include "engine/peer_entry.h"
#include "engine/piece_invariant.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "engine/torrent_list.h"
#include "net/peer_log.h"
#include "net/socket_table.h"
#include "platform/socket.h"
#include "storage/disk_job.h"

namespace {

using namespace vx;

constexpr uint32_t kPieces = 10;
constexpr uint32_t kPieceLength = 32768;

struct World {
  EngineServices engine;
  os::Poller poller;
  RateLimiter limiter;
  BufferPool pool;
  SocketTable table{poller, limiter, pool};
  Torrent* t = nullptr;
  // Disk jobs are parked, never run: a real disk thread always hands a job
  // back, so requesters may keep pointers to their jobs until then.
  std::vector<std::unique_ptr<DiskJob>> parked;

  World() {
    install_peer_torrent_hooks(engine);
    engine.torrent_hooks.queue_job = [this](std::unique_ptr<DiskJob> job) { parked.push_back(std::move(job)); };
    apply_settings(engine);
    Metainfo m;
    std::memcpy(m.info_hash.data(), "fuzz-info-hash-00001", 20);
    m.piece_length = kPieceLength;
    m.piece_count = kPieces;
    m.name = u"f";
    MetainfoFile f;
    f.path = u"f";
    f.components = {u"f"};
    f.length = uint64_t(kPieces - 1) * kPieceLength + 20000;
    m.files.push_back(f);
    m.total_size = f.length;
    m.piece_hashes.assign(kPieces * 20, 'h');
    auto owned = std::make_unique<Torrent>();
    if (!owned->load_metainfo(m)) std::abort();
    owned->state = kStateRunning | kStateQueued;
    for (uint32_t i = 0; i < 7; ++i) owned->mark_had(i);
    t = add_to_torrent_list(engine, std::move(owned));
  }
};

World& world() {
  static World* w = new World;
  return *w;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// The torrent's piece progress agrees with itself and with the one peer.
void check_progress(const Torrent& t, const Bitfield* peer) {
  const std::string broken = check_invariant(t, {&peer, 1});
  if (broken.empty()) return;
  std::fprintf(stderr, "piece progress: %s\n", broken.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  World& w = world();
  Torrent& t = *w.t;
  const uint8_t mode = data[0];
  const size_t chunk = size_t(data[1]) * 37 + 1;
  data += 2;
  size -= 2;

  set_peer_log_mask((mode & 0x10) ? 0xFFFFFFFF : 0);
  if (mode & 0x08)
    t.flags2 |= kFlag2SuperSeeding;
  else
    t.flags2 &= uint8_t(~kFlag2SuperSeeding);

  auto* c = w.table.create<PeerConnection>(w.engine);
  const uint64_t id = c->id();
  c->remote_address = 0x0A000001;
  std::vector<uint8_t> input;
  if (mode & 0x01) {
    // Incoming: a valid handshake first, then the fuzzer's bytes.
    c->protocol_state = peer_state::accepted;
    c->error_state = peer_state::failed;
    wire::Handshake h = wire::build_handshake(t.info_hash, Sha1Digest::from_raw("-XX0001-fuzzed-peer-"));
    input.assign(h.begin(), h.end());
  } else {
    auto e = std::make_unique<PeerEntry>();
    e->address = c->remote_address;
    t.peer_entries.push_back(std::move(e));
    c->attach_torrent(t);
    c->attach_entry(*t.peer_entries.back());
    c->handshake_completed = true;
    c->protocol_state = peer_state::length;
    c->error_state = peer_state::failed;
  }
  input.insert(input.end(), data, data + size);
  // Through a socket, the connection's own receives lay the bytes out.
  os::SocketPair pair;
  if (mode & 0x40) {
    int error = 0;
    pair = os::open_stream_pair(&error);
    check(pair.first != os::invalid_socket);
    c->attach_socket(pair.second);
  }

  size_t at = 0;
  bool prepared = false;
  bool full_before = false;
  while (at < input.size() && w.table.find(id)) {
    if (!prepared && c->handshake_completed) {
      prepared = true;
      if (mode & 0x02) c->set_choke(false);
      if (mode & 0x04) {
        // Two blocks of piece 7 asked for: matching pieces reach the torrent.
        PartialPiece& p = t.start_partial(7);
        for (uint32_t b = 0; b < 2; ++b) {
          p.block_states[b] |= kBlockRequested;
          c->requests.push_back({7, b, b * 16384, 16384});
        }
        p.not_requested = 0;
      }
      c->offered_piece = 2;
    }
    size_t n = std::min(chunk, input.size() - at);
    if (mode & 0x40) {
      os::ConstIoSlice slice{input.data() + at, n};
      const os::IoResult sent = os::send_vector(pair.first, &slice, 1);
      // A full socket is drained by the processing below; a closed one, or
      // one still full after that, ends the input.
      n = sent.error == 0 ? sent.bytes : 0;
      if (sent.error != 0 && (sent.error != os::sock_err::would_block || full_before)) break;
      full_before = n == 0;
      c->flags |= handler_flag::readable;
    } else {
      c->receive_chain.append_copy(input.data() + at, n);
    }
    at += n;
    c->process();
    if (!w.table.find(id)) break;
    // While it lives, its view of the peer stays within the torrent's.
    check(c->peer_bits.size() == kPieces || !c->torrent);
    check(c->peer_bits.count() == c->peer_pieces || !c->torrent);
    check(c->uploads.size() <= kMaxQueuedUploads);
    check_progress(t, c->torrent ? &c->peer_bits : nullptr);
    if (c->torrent && (mode & 0x20)) c->peer_tick();
  }
  if (SocketHandler* h = w.table.find(id)) w.table.destroy_handler(h);
  if (pair.first != os::invalid_socket) os::close_socket(pair.first);

  // Nothing of the connection is left behind.
  check(t.connections.empty());
  check_progress(t, nullptr);
  for (uint16_t key : t.piece_keys) check(key_availability(key) == 0);
  // Blocks it delivered keep its entry referenced until their piece goes.
  t.drop_partial_pieces();
  for (auto& e : t.peer_entries) check(e->references == 0 && e->connection == nullptr);
  t.peer_entries.clear();
  t.wasted_bytes = 0;
  w.parked.clear();
  return 0;
}
