/*
 * Each test owns a PeerWorld, which sets up the engine, a socket table and one running torrent,
 * with the log cleared and every peer log category turned on. Connections come from `connected`
 * (already past the handshake) or `accepted` (before any bytes), or are opened against an entry
 * from `add_entry`. `feed` pushes bytes in and runs one `process` pass, and `take_output` drains
 * what the connection queued, so a test alternates the two. The free helpers build wire bytes
 * (frames, messages, handshake IDs) and read back log lines by their endings.
 */
#pragma once
// A torrent and peer connections without a network: bytes are fed straight
// into a connection's receive chain and what it queued is read from its send
// chain. Disk jobs are captured instead of run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/log.h"
#include "config/settings.h"
#include "engine/apply_settings.h"
#include "engine/metainfo.h"
#include "engine/peer_connection.h"
#include "engine/peer_entry.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "engine/engine_services.h"
#include "engine/torrent_list.h"
#include "net/peer_counters.h"
#include "net/socket_table.h"
#include "storage/disk_job.h"
#include "support/torrent_builder.h"

namespace vx::test {

inline constexpr uint32_t kLoopbackAddress = 0x7F000001;

// Linear congruential steps, each byte taken from bits 16–23 of the new seed, so equal seeds
// always give equal bytes.
inline std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (auto& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

inline uint16_t key_availability_of(const Torrent& t, uint32_t piece) {
  return key_availability(t.piece_keys.at(piece));
}

// Copies at most 20 bytes of text, so a 20-character label such as "info-hash-of-test-01" fills
// the digest exactly and longer text is cut off.
inline Sha1Digest id_of(std::string_view text) {
  Sha1Digest d;
  std::memcpy(d.data(), text.data(), std::min<size_t>(text.size(), 20));
  return d;
}

// pieces × piece_length, except a last piece of last_piece bytes.
inline std::unique_ptr<Torrent> make_torrent(uint32_t pieces, uint32_t piece_length, uint32_t last_piece,
                                             const Sha1Digest& info_hash) {
  // The file length puts the short piece last: make_torrent(4, 16384, 16384, …) gives 3 × 16384 +
  // 16384 = 65536 bytes, and the PeerWorld defaults give 9 × 32768 + 20000 = 314912.
  const Metainfo m = TorrentBuilder()
                         .file("data.bin", uint64_t(pieces - 1) * piece_length + last_piece)
                         .piece_length(piece_length)
                         .filler_hashes('h')
                         .info_hash(info_hash)
                         .metainfo();
  auto t = std::make_unique<Torrent>();
  EXPECT_TRUE(t->load_metainfo(m));
  // Running and queued, so connections can be attached; tests set `state` to 0 to stop the
  // torrent.
  t->state = kStateRunning | kStateQueued;
  return t;
}

// Message bytes.
inline std::vector<uint8_t> frame(uint32_t length, std::vector<uint8_t> body = {}) {
  // The length prefix is written as given, not taken from the body, so a test can send a length
  // that disagrees with what follows.
  std::vector<uint8_t> out(4);
  write_be32(out.data(), length);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// The length counts the id byte: message(msg::bitfield, {0xC0, 0x00}) is 00 00 00 03, the id, C0
// 00.
inline std::vector<uint8_t> message(uint8_t id, std::vector<uint8_t> payload = {}) {
  std::vector<uint8_t> body{id};
  body.insert(body.end(), payload.begin(), payload.end());
  return frame(uint32_t(body.size()), body);
}
inline std::vector<uint8_t> be32s(std::initializer_list<uint32_t> values) {
  std::vector<uint8_t> out;
  for (uint32_t v : values) {
    uint8_t b[4];
    write_be32(b, v);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}
inline std::vector<uint8_t> extended(std::string_view bencoded, uint8_t ext_id = 0) {
  // The first payload byte is the extension id, 0 for the extension handshake itself.
  std::vector<uint8_t> payload{ext_id};
  payload.insert(payload.end(), bencoded.begin(), bencoded.end());
  return message(msg::extended, payload);
}
inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Log lines without their "[hh:mm:ss]  " stamps.
inline std::vector<std::u16string> log_lines() {
  std::vector<std::u16string> out;
  for (size_t i = 0; i < log_count(); ++i) {
    std::u16string line = *log_line(i);
    // Only the text after the first "]  " is kept; a line without that marker is kept whole.
    size_t at = line.find(u"]  ");
    out.push_back(at == std::u16string::npos ? line : line.substr(at + 3));
  }
  return out;
}
inline bool logged(std::u16string_view ending) {
  // Matches endings only, so the given text must be the tail of a line.
  for (const auto& line : log_lines())
    if (line.size() >= ending.size() && line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
      return true;
  return false;
}

struct PeerWorld {
  EngineServices engine;  // first in, last out: connections count in it
  os::Poller poller;
  RateLimiter limiter;
  BufferPool pool;
  std::unique_ptr<SocketTable> table;
  std::vector<std::unique_ptr<DiskJob>> jobs;
  Torrent* t = nullptr;

  explicit PeerWorld(uint32_t pieces = 10, uint32_t piece_length = 32768, uint32_t last_piece = 20000) {
    install_peer_torrent_hooks(engine);
    // Disk jobs are queued into `jobs` for the test to inspect or complete instead of being run.
    engine.torrent_hooks.queue_job = [this](std::unique_ptr<DiskJob> job) { jobs.push_back(std::move(job)); };
    // Settings are reset before they are applied, so nothing left by an earlier test carries over.
    settings() = Settings();
    apply_settings(engine);
    table = std::make_unique<SocketTable>(poller, limiter, pool);
    t = add_to_torrent_list(engine, make_torrent(pieces, piece_length, last_piece, id_of("info-hash-of-test-01")));
    // Cleared after setup so that lines logged while building the world cannot satisfy `logged`.
    log_clear();
    set_peer_log_filter(0);
    set_peer_log_mask(0xFFFFFFFF);
  }
  ~PeerWorld() {
    engine.peer_hooks = {};  // the test's fakes may capture its locals, gone by now
    table.reset();           // connections detach from the torrent first
    take_from_torrent_list(engine.torrents, t);
    set_peer_log_mask(0);
    settings() = Settings();
    log_clear();
  }

  PeerEntry& add_entry(uint32_t address, uint16_t port = 6881) {
    // Each entry is held by a unique_ptr, so the returned reference stays valid when
    // `peer_entries` grows.
    auto e = std::make_unique<PeerEntry>();
    e->address = address;
    e->port = port;
    t->peer_entries.push_back(std::move(e));
    return *t->peer_entries.back();
  }

  // A connection past its handshake, waiting for a message length.
  PeerConnection* connected(uint32_t address = 0x0A000001, std::string_view peer_id = "-XX0001-peer-id-0001") {
    PeerEntry& e = add_entry(address);
    e.peer_id = id_of(peer_id);
    e.has_peer_id = true;
    // Attaches torrent and entry directly, skipping any handshake, and marks the peer id as known.
    auto* c = table->create<PeerConnection>(engine);
    c->remote_address = address;
    c->attach_torrent(*t);
    c->attach_entry(e);
    c->handshake_completed = true;
    c->protocol_state = peer_state::length;
    c->error_state = peer_state::failed;
    return c;
  }

  // An accepted connection before its first bytes.
  PeerConnection* accepted(uint32_t address = 0x0A000009) {
    // No torrent or entry is attached here: the first bytes received decide which torrent the
    // connection joins.
    auto* c = table->create<PeerConnection>(engine);
    c->remote_address = address;
    c->protocol_state = peer_state::accepted;
    c->error_state = peer_state::failed;
    return c;
  }

  bool alive(uint64_t id) const { return table->find(id) != nullptr; }

  // Feeds bytes and processes; false when the connection went away.
  bool feed(PeerConnection* c, const std::vector<uint8_t>& bytes) {
    // The id is read before `process`, which may destroy `c`; after that only the id is looked up.
    const uint64_t id = c->id();
    c->receive_chain.append_copy(bytes.data(), bytes.size());
    c->process();
    return alive(id);
  }

  // Everything the connection queued, consumed.
  static std::vector<uint8_t> take_output(PeerConnection* c) {
    // Cleared after the copy so the next call returns only bytes queued since this one.
    std::vector<uint8_t> out = c->send_chain.snapshot();
    c->send_chain.clear();
    return out;
  }

  std::vector<uint16_t> availability() const {
    std::vector<uint16_t> out;
    for (uint16_t key : t->piece_keys) out.push_back(key_availability(key));
    return out;
  }

  void have_pieces(uint32_t first, uint32_t end) {
    // Half-open range: have_pieces(0, 1) marks piece 0 only.
    for (uint32_t i = first; i < end; ++i) t->mark_had(i);
  }
};

}  // namespace vx::test
