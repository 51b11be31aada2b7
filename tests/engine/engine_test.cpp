#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <unistd.h>

#include "engine/engine.h"
#include "engine/peer_connection.h"
#include "engine/peer_entry.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "support/torrent_builder.h"
#include "platform/utf.h"
#include "storage/disk_job.h"
#include "storage/torrent_storage.h"
#include "support/temp_folder.h"

namespace vx {
namespace {

EngineOptions loopback() {
  EngineOptions o;
  o.listen_address = 0x7F000001;
  o.disk.sleep_ms = 0;
  return o;
}

// An empty torrent with that info hash; its files lie under `folder`.
std::unique_ptr<Torrent> empty_torrent(const Sha1Digest& hash, const std::string& folder) {
  const Metainfo m =
      test::TorrentBuilder().file("x.bin", 65536).piece_length(32768).filler_hashes('h').info_hash(hash).metainfo();
  auto t = std::make_unique<Torrent>();
  EXPECT_TRUE(t->load_metainfo(m));
  t->storage->set_base_path(os::utf8_to_utf16(folder + "/x.bin"));
  return t;
}

// Lists a torrent in the engine and runs it (nothing had, nothing to check).
Torrent* run_in(Engine& e, std::unique_ptr<Torrent> t) {
  return e.with([&] {
    Torrent* listed = insert_torrent(e.services(), std::move(t), false);
    listed->state |= kStateRunning | kStateQueued;
    return listed;
  });
}

// Polls the engine's state under its lock; bounded.
template <class F>
bool wait_until(Engine& e, F&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (e.with(done)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return e.with(done);
}

// Engine `c` dials `to`'s listener for its torrent's entry `e`.
void dial(Engine& c, Torrent& t, PeerEntry& e, const Engine& to) {
  c.with([&] {
    e.address = 0x7F000001;
    e.port = to.listen_port();
    open_peer_connection(c.network().table(), t, e);
    return 0;
  });
  c.network().post([] {});
}

// Three engines in one process, nothing shared between them: each sees only
// its own torrents, its torrents' disk work runs on its own disk thread, and
// its handshakes carry its own peer id.
TEST(Engine, EnginesInOneProcessKeepTheirOwnTorrentsDiskAndPeerId) {
  const std::string folder = (std::filesystem::temp_directory_path() /
                              ("vellox-engines-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(folder);
  Engine a, b, c;
  for (Engine* e : {&a, &b, &c}) apply_settings(e->services());
  ASSERT_TRUE(a.start(loopback()));
  ASSERT_TRUE(b.start(loopback()));
  EngineOptions dialler = loopback();
  dialler.listen = false;
  ASSERT_TRUE(c.start(dialler));
  EXPECT_NE(a.listen_port(), b.listen_port());
  EXPECT_NE(a.peer_id(), b.peer_id());
  // The extension handshake announces the port each engine bound.
  EXPECT_EQ(a.services().listen_port, a.listen_port());
  EXPECT_EQ(b.services().listen_port, b.listen_port());

  const Sha1Digest hash = Sha1Digest::from_raw("two-engines-hash-001");
  Torrent* in_a = run_in(a, empty_torrent(hash, folder + "/a"));
  EXPECT_EQ(find_torrent(a.services(), hash), in_a);
  EXPECT_EQ(find_torrent(b.services(), hash), nullptr);
  EXPECT_EQ(b.with([&] { return b.torrents().size(); }), 0u);
  EXPECT_TRUE(in_a->has_services() && &in_a->services() == &a.services());

  // C dials A and B for the torrent: A answers with its own id and learns
  // C's; B, which does not list the torrent, turns C away.
  Torrent* in_c = run_in(c, empty_torrent(hash, folder + "/c"));
  PeerEntry* to_a = nullptr;
  PeerEntry* to_b = nullptr;
  c.with([&] {
    to_a = in_c->peer_entries.emplace_back(std::make_unique<PeerEntry>()).get();
    to_b = in_c->peer_entries.emplace_back(std::make_unique<PeerEntry>()).get();
    return 0;
  });
  dial(c, *in_c, *to_a, a);
  dial(c, *in_c, *to_b, b);
  ASSERT_TRUE(wait_until(c, [&] { return to_a->has_peer_id; }));
  EXPECT_EQ(c.with([&] { return to_a->peer_id; }), a.peer_id());
  ASSERT_TRUE(wait_until(a, [&] { return in_a->peer_entries.size() == 1 && in_a->peer_entries[0]->has_peer_id; }));
  EXPECT_EQ(a.with([&] { return in_a->peer_entries[0]->peer_id; }), c.peer_id());
  ASSERT_TRUE(wait_until(c, [&] { return to_b->connection == nullptr; }));
  EXPECT_FALSE(c.with([&] { return to_b->has_peer_id; }));

  // Once B lists a torrent of its own with that hash, it answers with its id.
  Torrent* in_b = run_in(b, empty_torrent(hash, folder + "/b"));
  EXPECT_NE(in_b, in_a);
  dial(c, *in_c, *to_b, b);
  ASSERT_TRUE(wait_until(c, [&] { return to_b->has_peer_id; }));
  EXPECT_EQ(c.with([&] { return to_b->peer_id; }), b.peer_id());
  EXPECT_EQ(a.with([&] { return in_a->peer_entries.size(); }), 1u);  // B's connection went to B

  // A's disk work goes to A's disk thread: with B stopped, A's data check
  // still runs to its end.
  b.stop();
  a.with([&] {
    begin_data_check(*in_a);
    return 0;
  });
  EXPECT_TRUE(wait_until(a, [&] {
    return !in_a->has_state(kStateChecking) && in_a->storage->pending_jobs.load() == 0;
  }));
  EXPECT_EQ(a.with([&] { return in_a->check_cursor; }), in_a->piece_count);
  EXPECT_FALSE(b.disk().jobs_queued());

  c.stop();
  a.stop();
  EXPECT_FALSE(a.running());
  std::filesystem::remove_all(folder);
}

TEST(Engine, SecondListenerOnATakenPortFailsCleanly) {
  Engine a;
  ASSERT_TRUE(a.start(loopback()));
  EngineOptions same = loopback();
  same.listen_port = a.listen_port();
  Engine b;
  EXPECT_FALSE(b.start(same));
  EXPECT_FALSE(b.running());
  // The failed engine can still be started elsewhere.
  EXPECT_TRUE(b.start(loopback()));
}

// A finished job whose callback asks for more disk work while the engine
// stops (a written block asking for its piece's hash): that work still
// runs, and the storage counts no job that will never come back.
TEST(Engine, StopRunsTheWorkThatDeliveredJobsQueue) {
  const test::TempFolder folder("engine-stop");
  TorrentStorage storage;
  storage.add_file(u"x.bin", 32768);
  storage.set_single_file_name();
  storage.piece_count = 1;
  storage.piece_length = 32768;
  storage.set_base_path(os::utf8_to_utf16(folder / "x.bin"));

  Engine e;
  EngineOptions o = loopback();
  o.listen = false;
  ASSERT_TRUE(e.start(o));
  int marker = 0;
  int hashed = 0;
  int32_t hash_result = -1;
  e.with([&] {
    // A held write: it runs only when the stop flushes the queue.
    auto write = new_disk_job(
        DiskJobKind::write, &storage,
        [&](DiskJob& done) {
          ASSERT_EQ(done.result, 0);
          auto hash = new_disk_job(
              DiskJobKind::hash, &storage,
              [&](DiskJob& h) {
                ++hashed;
                hash_result = h.result;
              },
              &marker);
          hash->length = 32768;
          e.disk().queue_disk_job(std::move(hash));
        },
        &marker);
    write->length = 32768;
    write->buffer = make_disk_block(32768);
    e.disk().queue_disk_job(std::move(write));
    return 0;
  });
  e.stop();
  EXPECT_EQ(hashed, 1);
  EXPECT_EQ(hash_result, 0);
  EXPECT_EQ(storage.pending_jobs.load(), 0);
  EXPECT_FALSE(e.disk().jobs_queued());
  storage.close_file(-2);
}

}  // namespace
}  // namespace vx
