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
#include "engine/piece_invariant.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "storage/disk_job.h"

namespace vx::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vellox-torrent-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::u16string wide() const { return std::u16string(path_.begin(), path_.end()); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::u16string wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Byte `i` of a torrent's stream: varied enough that pieces differ.
inline uint8_t content_byte(uint64_t i) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  return uint8_t(x >> 56);
}

inline std::vector<uint8_t> content(uint64_t offset, uint64_t length) {
  std::vector<uint8_t> out(length);
  for (uint64_t k = 0; k < length; ++k) out[k] = content_byte(offset + k);
  return out;
}

struct FileSpec {
  std::string path;
  uint64_t size;
};

// A metainfo whose piece hashes describe content().
// Without real hashes every piece hash is a filler (for layout-only tests).
inline Metainfo make_metainfo(const std::vector<FileSpec>& files, uint32_t piece_length,
                              std::string name = "set", bool real_hashes = true) {
  Metainfo m;
  m.piece_length = piece_length;
  m.multi_file = files.size() != 1;
  m.name = wide(files.size() == 1 ? files[0].path : name);
  m.folder_name = m.name;
  uint64_t offset = 0;
  for (const FileSpec& f : files) {
    MetainfoFile mf;
    mf.path = wide(f.path);
    mf.components.push_back(mf.path);
    mf.length = f.size;
    mf.offset = offset;
    offset += f.size;
    m.files.push_back(mf);
  }
  m.total_size = offset;
  m.piece_count = uint32_t((offset + piece_length - 1) / piece_length);
  if (!real_hashes) m.piece_hashes.assign(size_t(m.piece_count) * 20, 'x');
  for (uint32_t p = 0; real_hashes && p < m.piece_count; ++p) {
    const uint64_t start = uint64_t(p) * piece_length;
    const uint64_t len = std::min<uint64_t>(piece_length, offset - start);
    const std::vector<uint8_t> bytes = content(start, len);
    m.piece_hashes += std::string(sha1_hash(bytes.data(), bytes.size()).view());
  }
  m.info_hash.bytes[0] = 0x42;
  m.tracker_tiers = {{u"http://a.example/announce", u"http://b.example/announce"}, {}, {u"udp://c.example"}};
  return m;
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

// Runs the torrent's disk jobs on the test's thread, on command.
class FakeDisk {
 public:
  FakeDisk() {
    torrent_hooks().queue_job = [this](std::unique_ptr<DiskJob> job) { jobs_.push_back(std::move(job)); };
  }
  ~FakeDisk() {
    // Whatever is left is delivered as cancelled so the storage counts drop.
    for (auto& j : jobs_)
      if (j->storage) j->storage->pending_jobs.fetch_sub(1);
    torrent_hooks().queue_job = nullptr;
  }

  size_t queued() const { return jobs_.size(); }
  size_t queued(DiskJobKind kind) const {
    size_t n = 0;
    for (const auto& j : jobs_) n += j->kind == kind;
    return n;
  }
  const std::vector<std::unique_ptr<DiskJob>>& jobs() const { return jobs_; }

  // The next job of `kind` completes with `code` without touching the disk.
  void fail_next(DiskJobKind kind, int code) { failures_[kind].push_back(code); }

  // Runs the oldest job; false when none is queued.
  bool run_one() {
    if (jobs_.empty()) return false;
    std::unique_ptr<DiskJob> job = std::move(jobs_.front());
    jobs_.erase(jobs_.begin());
    execute(*job);
    if (job->storage) job->storage->pending_jobs.fetch_sub(1);
    if (!job->cancelled() && job->callback) job->callback(*job);
    for (const Torrent* t : watched_) EXPECT_EQ(check_invariant(*t), "") << "after a disk job";
    return true;
  }

  // Checks the piece progress of `t` after every job this disk runs. `t`
  // outlives the disk.
  void watch(const Torrent& t) { watched_.push_back(&t); }

  // Runs jobs (and the jobs their completions queue) until none is left.
  size_t run_all(size_t limit = 100000) {
    size_t n = 0;
    while (n < limit && run_one()) ++n;
    return n;
  }

 private:
  void execute(DiskJob& job) {
    auto& f = failures_[job.kind];
    if (!f.empty()) {
      job.result = f.front();
      f.erase(f.begin());
      return;
    }
    TorrentStorage* s = job.storage;
    switch (job.kind) {
      case DiskJobKind::write:
        job.result = s->io(IoKind::write, job.buffer->data(), job.offset, job.length);
        break;
      case DiskJobKind::read:
        if (!job.buffer) job.buffer = make_disk_block(job.length);
        job.result = s->io(IoKind::read, job.buffer->data(), job.offset, job.length);
        break;
      case DiskJobKind::hash:
        job.result = s->io(IoKind::hash, &job.sha1, job.offset, job.length);
        break;
      case DiskJobKind::check:
        job.result = s->io(IoKind::check, &job.sha1, job.offset, job.length);
        break;
      case DiskJobKind::move:
        job.result = s->move_to(job.new_base_path);
        break;
      case DiskJobKind::close:
        s->close_file(job.file_index);
        job.result = 0;
        break;
      case DiskJobKind::allocate:
        job.result = s->allocate_files();
        break;
      case DiskJobKind::part_file_upkeep:
        job.result = s->part_file_upkeep();
        break;
      default:
        job.result = 0;
    }
  }

  std::vector<std::unique_ptr<DiskJob>> jobs_;
  std::map<DiskJobKind, std::vector<int>> failures_;
  std::vector<const Torrent*> watched_;
};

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

// Installs connection hooks over FakeConnections for one torrent.
inline void install_fake_connection_hooks(Torrent& t, uint32_t log_mask = 0) {
  TorrentHooks& h = torrent_hooks();
  h.handshake_completed = [](const PeerConnection& c) { return fake(c).handshake; };
  h.send_have = [](PeerConnection& c, uint32_t piece) { fake(c).haves.push_back(piece); };
  h.cancel_request = [](PeerConnection& c, uint32_t piece, uint32_t block) {
    fake(c).cancels.emplace_back(piece, block);
  };
  h.peer_log_mask = [log_mask] { return log_mask; };
  h.close_peer = [&t](PeerConnection& c) {
    fake(c).closed = true;
    for (auto& e : t.peer_entries)
      if (e->connection == &c) {
        e->connection = nullptr;
        --e->references;
      }
    std::erase(t.connections, &c);
  };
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

// Every hook reset and both lists empty again, whatever a test left behind.
class TorrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    torrent_hooks() = TorrentHooks{};
    log_clear();
  }
  void TearDown() override {
    torrent_list().clear();
    removed_torrents().clear();
    torrent_hooks() = TorrentHooks{};
  }

  // A torrent over content() with its storage in a fresh folder.
  std::unique_ptr<Torrent> make_torrent(const std::vector<FileSpec>& files, uint32_t piece_length) {
    auto t = std::make_unique<Torrent>();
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

  TempDir dir;
};

}  // namespace vx::test
