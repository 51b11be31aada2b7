// Two engines in one process, each with its own network thread, disk thread
// and engine lock, transfer a multi-file torrent over loopback: the
// downloader skips one file, the last piece is short, and what arrives must
// pass its hash checks and match the seeder's files byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/random.h"
#include "base/sha1.h"
#include "base/text_codec.h"
#include "config/settings.h"
#include "engine/apply_settings.h"
#include "engine/block_transfer.h"
#include "engine/choker.h"
#include "engine/engine.h"
#include "engine/metainfo.h"
#include "engine/network_thread.h"
#include "engine/peer_connection.h"
#include "engine/peer_entry.h"
#include "engine/picker.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "engine/torrent_list.h"
#include "net/listen_socket.h"
#include "storage/disk_thread.h"
#include "storage/torrent_storage.h"
#include "support/temp_folder.h"
#include "support/text.h"
#include "support/torrent_builder.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kPieceLength = 65536;
constexpr auto kWaitLimit = std::chrono::seconds(60);

struct FileSpec {
  std::string path;
  uint64_t size;
  bool wanted;  // by the downloader
};

// 600,001 bytes in 10 pieces: piece 3 lies wholly inside the skipped file,
// pieces 2 and 4 are shared with its neighbours, the last piece holds
// 10,177 bytes.
const std::vector<FileSpec> kFiles = {
    {"a.bin", 150000, true},
    {"skip/b.bin", 140000, false},
    {"c/d.bin", 250000, true},
    {"e.bin", 60001, true},
};
constexpr uint32_t kPieces = 10;
constexpr uint32_t kSkippedPiece = 3;

std::vector<uint8_t> stream_bytes(uint64_t total) {
  std::vector<uint8_t> out(total);
  Mt19937 gen(77);
  for (auto& b : out) b = uint8_t(gen.next() >> 24);
  return out;
}

using test::TempFolder;
using test::wide;

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The engine tick's part that a transfer needs: interest follows the
// requestable pieces, and once a second every handshook connection ticks,
// the choker runs and held writes count down. Runs on the engine's network
// thread.
void transfer_tick(Engine& e, bool one_second) {
  for (auto& owned : e.services().torrents) {
    Torrent& t = *owned;
    if (t.requestable_changed) {
      t.requestable_changed = false;
      for (PeerConnection* c : std::vector<PeerConnection*>(t.connections))
        if (c->handshake_completed) c->update_interest();
    }
    if (!one_second) continue;
    for (PeerConnection* c : std::vector<PeerConnection*>(t.connections))
      if (c->handshake_completed) c->peer_tick();
    choker_second(t, peer_views(t), current_choker_config(e.services()), random_u32);
  }
  if (one_second) e.disk().disk_tick(false);
}

// The engine's settings, its picker behind the connections, and the
// choker's event form for interest changes.
void wire_engine(Engine& e) {
  EngineServices& services = e.services();
  apply_settings(services);
  install_block_transfer_hooks(services);
  services.peer_hooks.interest_changed = [&services](Torrent& t, PeerConnection& c) {
    rechoke(t, peer_views(t), &c, current_choker_config(services), random_u32);
  };
  e.tick = [&e](uint32_t, bool one_second) { transfer_tick(e, one_second); };
}

class TransferE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    settings() = Settings();
    log_clear();
    set_peer_log_filter(0);
    set_peer_log_mask(0xFFFFFFFF);
  }
  void TearDown() override {
    set_peer_log_mask(0);
    log_clear();
  }
};

TEST_F(TransferE2E, MultiFileTorrentWithSkippedFileAndShortLastPiece) {
  TempFolder seed_dir, down_dir;
  ASSERT_FALSE(seed_dir.path().empty());
  ASSERT_FALSE(down_dir.path().empty());

  uint64_t total = 0;
  for (const FileSpec& f : kFiles) total += f.size;
  const std::vector<uint8_t> data = stream_bytes(total);

  test::TorrentBuilder builder;
  for (const FileSpec& f : kFiles) builder.file(f.path, f.size);
  builder.piece_length(kPieceLength).name("set").content_bytes(data);
  builder.info_hash(Sha1Digest::from_raw("transfer-e2e-hash-01"));
  const Metainfo m = builder.metainfo();
  ASSERT_EQ(m.piece_count, kPieces);

  Engine seed, down;
  for (Engine* e : {&seed, &down}) wire_engine(*e);
  EngineOptions options;
  options.listen_address = kLoopback;
  options.disk.sleep_ms = 0;
  ASSERT_TRUE(seed.start(options));
  options.listen = false;
  ASSERT_TRUE(down.start(options));

  // The seeder holds every file and every piece.
  auto seeded = std::make_unique<Torrent>();
  ASSERT_TRUE(seeded->load_metainfo(m));
  seeded->storage->set_base_path(wide(seed_dir.path() + "/set"));
  copy_storage_settings(options.disk, seeded->storage->config);
  builder.write_data(seed_dir.path());
  for (uint32_t p = 0; p < m.piece_count; ++p) seeded->mark_had(p);
  seeded->state = kStateRunning | kStateQueued | kStateChecked;
  Torrent* seeding = seed.with([&] {
    Torrent* t = add_to_torrent_list(seed.services(), std::move(seeded));
    // A started torrent's first rechoke opens its upload slots.
    rechoke(*t, peer_views(*t), nullptr, current_choker_config(seed.services()), random_u32);
    return t;
  });

  // The downloader starts empty and skips the second file; what it gets of
  // that file goes to the part file. It connects to the seeder.
  auto loading = std::make_unique<Torrent>();
  ASSERT_TRUE(loading->load_metainfo(m));
  loading->storage->set_base_path(wide(down_dir.path() + "/set"));
  copy_storage_settings(options.disk, loading->storage->config);
  loading->set_file_priority(1, 0);
  loading->recompute_priorities(true);
  ASSERT_EQ(loading->unwanted_pieces, 1u);
  loading->state = kStateRunning | kStateQueued | kStateChecked;
  const uint16_t port = seed.listen_port();
  Torrent* t = down.with([&] {
    Torrent* added = add_to_torrent_list(down.services(), std::move(loading));
    added->recompute_priorities(false);
    auto e = std::make_unique<PeerEntry>();
    e->address = kLoopback;
    e->port = port;
    PeerEntry& entry = *added->peer_entries.emplace_back(std::move(e));
    open_peer_connection(down.network().table(), *added, entry);
    down.network().post([] {});
    return added;
  });

  // Bounded wait for every wanted piece to be verified.
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  bool complete = false;
  while (!complete && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    complete = down.with([&] { return t->has_all_wanted(); });
  }
  const uint32_t had = down.with([&] { return t->pieces_had; });
  if (!complete) {
    for (size_t i = 0; i < log_count(); ++i) ADD_FAILURE() << wide_to_utf8(*log_line(i));
  }
  ASSERT_TRUE(complete) << "pieces had after 60 s: " << had;

  // Held writes reach the files; the connections go.
  seed.stop();
  down.stop();

  down.with([&] {
    EXPECT_EQ(t->pieces_had, kPieces - 1);
    EXPECT_EQ(t->hash_failures, 0u);
    EXPECT_EQ(t->wasted_bytes, 0u);
    EXPECT_FALSE(t->has_state(kStateError)) << wide_to_utf8(t->error_text);
    for (uint32_t p = 0; p < t->piece_count; ++p) EXPECT_EQ(t->have.get(p), p != kSkippedPiece) << p;
    EXPECT_TRUE(t->partial_pieces.empty());
    // Every wanted byte crossed once, the skipped piece never.
    EXPECT_EQ(t->downloaded, total - kPieceLength);
    return 0;
  });
  const uint64_t sent = seed.with([&] { return seeding->uploaded; });
  EXPECT_EQ(sent, total - kPieceLength);

  for (size_t i = 0; i < kFiles.size(); ++i) {
    if (!kFiles[i].wanted) continue;
    SCOPED_TRACE(kFiles[i].path);
    const std::vector<uint8_t> got = read_file(down_dir.path() + "/set/" + kFiles[i].path);
    const std::vector<uint8_t> want(data.begin() + std::ptrdiff_t(m.files[i].offset),
                                    data.begin() + std::ptrdiff_t(m.files[i].offset + kFiles[i].size));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
  }
  // What came of the skipped file went to the part file.
  EXPECT_FALSE(fs::exists(down_dir.path() + "/set/skip/b.bin"));
}

}  // namespace
}  // namespace vx
