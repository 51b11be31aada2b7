#pragma once
// Fixtures for the torrent tests: torrents over deterministic content in a
// temporary folder, a disk that runs jobs when the test says so (and can
// fail them), and fake peer connections behind the torrent's hooks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/sha1.h"
#include "engine/metainfo.h"
#include "engine/torrent.h"
#include "engine/engine_services.h"
#include "storage/disk_job.h"
#include "support/fake_disk.h"
#include "support/temp_folder.h"
#include "support/text.h"
#include "support/torrent_builder.h"

namespace vx::test {

// A metainfo whose piece hashes describe content(), with three tracker tiers
// (one of them empty). Without real hashes every piece hash is a filler (for
// layout-only tests).
inline Metainfo make_metainfo(const std::vector<FileSpec>& files, uint32_t piece_length,
                              std::string name = "set", bool real_hashes = true) {
  TorrentBuilder b;
  b.files(files).piece_length(piece_length).name(std::move(name));
  b.trackers({{u"http://a.example/announce", u"http://b.example/announce"}, {}, {u"udp://c.example"}});
  if (!real_hashes) b.filler_hashes('x');
  Sha1Digest hash{};
  hash.bytes[0] = 0x42;
  return b.info_hash(hash).metainfo();
}

// Writes the content of every file (as the torrent lays it out) under `base`.
inline void write_content(const Torrent& t, const std::string& base) {
  for (size_t i = 0; i < t.storage->file_count(); ++i) {
    const TorrentFile& f = t.storage->files()[i];
    std::string rel(f.path.begin(), f.path.end());
    std::filesystem::path path = std::filesystem::path(base) / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::vector<uint8_t> bytes = content(f.offset, f.size);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
}

// A stand-in for a peer connection: the torrent only ever holds its address
// and hands it to the hooks, which map it back.
struct FakeConnection {
  bool handshake = true;
  bool closed = false;
  std::vector<uint32_t> haves;
  std::vector<std::pair<uint32_t, uint32_t>> cancels;
  PeerConnection* handle() { return reinterpret_cast<PeerConnection*>(this); }
};

inline FakeConnection& fake(PeerConnection& c) { return *reinterpret_cast<FakeConnection*>(&c); }
inline const FakeConnection& fake(const PeerConnection& c) {
  return *reinterpret_cast<const FakeConnection*>(&c);
}

// The torrent's connections as FakeConnections.
class FakeConnectionPeers final : public TorrentPeers {
 public:
  FakeConnectionPeers(Torrent& t, uint32_t log_mask) : t_(t), log_mask_(log_mask) {}
  bool handshake_completed(const PeerConnection& c) override { return fake(c).handshake; }
  void send_have(PeerConnection& c, uint32_t piece) override { fake(c).haves.push_back(piece); }
  void cancel_request(PeerConnection& c, uint32_t piece, uint32_t block) override {
    fake(c).cancels.emplace_back(piece, block);
  }
  uint32_t peer_log_mask() override { return log_mask_; }
  void close_peer(PeerConnection& c) override {
    fake(c).closed = true;
    for (auto& e : t_.peer_entries)
      if (e->connection == &c) {
        e->connection = nullptr;
        --e->references;
      }
    std::erase(t_.connections, &c);
  }

 private:
  Torrent& t_;
  uint32_t log_mask_;
};

// Gives the torrent's engine FakeConnections as its connections.
inline void install_fake_connection_hooks(Torrent& t, uint32_t log_mask = 0) {
  t.services().peers = std::make_unique<FakeConnectionPeers>(t, log_mask);
}

// A peer entry with an attached fake connection.
inline PeerEntry& add_peer(Torrent& t, FakeConnection& conn, uint32_t address) {
  auto e = std::make_unique<PeerEntry>();
  e->address = address;
  e->port = 6881;
  e->connection = conn.handle();
  e->references = 1;
  t.peer_entries.push_back(std::move(e));
  t.connections.push_back(conn.handle());
  return *t.peer_entries.back();
}

inline bool log_contains(const std::string& text) {
  const std::u16string needle = wide(text);
  for (size_t i = 0; i < log_count(); ++i)
    if (log_line(i)->find(needle) != std::u16string::npos) return true;
  return false;
}

inline size_t log_occurrences(const std::string& text) {
  const std::u16string needle = wide(text);
  size_t n = 0;
  for (size_t i = 0; i < log_count(); ++i) n += log_line(i)->find(needle) != std::u16string::npos;
  return n;
}

// Each test has an engine of its own (no threads: its disk is a FakeDisk
// the test makes), so no hook or list outlives it.
class TorrentTest : public ::testing::Test {
 protected:
  void SetUp() override { log_clear(); }

  // A torrent of `engine` over content() with its storage in a fresh folder.
  std::unique_ptr<Torrent> make_torrent(const std::vector<FileSpec>& files, uint32_t piece_length) {
    auto t = std::make_unique<Torrent>();
    t->set_services(engine);
    EXPECT_TRUE(t->load_metainfo(make_metainfo(files, piece_length)));
    if (t->storage->multi_file())
      t->storage->set_base_path(dir.wide() + u"/set");
    else
      t->storage->set_base_path(dir.wide() + u"/" + t->storage->files()[0].path);
    return t;
  }

  // Delivers every block of `piece` from the senders given in turn.
  void deliver_piece(Torrent& t, uint32_t piece, const std::vector<PeerEntry*>& senders,
                     bool corrupt = false) {
    PartialPiece& p = t.start_partial(piece);
    for (uint32_t b = 0; b < p.blocks; ++b) {
      const uint64_t offset = uint64_t(piece) * t.piece_length + uint64_t(b) * t.block_size;
      std::vector<uint8_t> bytes = content(offset, t.block_length(piece, b));
      if (corrupt && b == 0) bytes[0] ^= 0xFF;
      p.block_states[b] |= kBlockRequested;
      if (p.not_requested) --p.not_requested;
      ASSERT_TRUE(t.block_received(piece, b, make_disk_block(std::move(bytes)),
                                   senders.empty() ? nullptr : senders[b % senders.size()]));
      EXPECT_EQ(check_invariant(t), "") << "after block " << b;
    }
  }

  TempFolder dir;
  EngineServices engine;
};

}  // namespace vx::test
