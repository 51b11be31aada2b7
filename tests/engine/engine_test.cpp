#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <unistd.h>

#include "engine/engine.h"
#include "engine/torrent.h"
#include "net/peer_wire.h"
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

// What the accessors return on the calling thread.
struct Seen {
  TorrentVector* list;
  DiskThread* disk;
  EngineLock* lock;
  Sha1Digest id;
};
Seen seen_here() { return {&torrent_list(), &disk_thread(), &engine_lock(), wire::local_peer_id()}; }

TEST(Engine, TwoEnginesKeepTheirOwnPartsOnTheirThreads) {
  Engine a, b;
  ASSERT_TRUE(a.start(loopback()));
  ASSERT_TRUE(b.start(loopback()));
  EXPECT_NE(a.listen_port(), 0);
  EXPECT_NE(b.listen_port(), 0);
  EXPECT_NE(a.listen_port(), b.listen_port());
  EXPECT_NE(a.peer_id(), b.peer_id());
  // The extension handshake announces the bound port, not the setting.
  EXPECT_EQ(a.context().listen_port, a.listen_port());
  EXPECT_EQ(b.context().listen_port, b.listen_port());

  for (Engine* e : {&a, &b}) {
    // On the engine's own network thread.
    std::promise<Seen> promise;
    auto future = promise.get_future();
    e->network().post([&] { promise.set_value(seen_here()); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Seen on_thread = future.get();
    EXPECT_EQ(on_thread.list, &e->torrents());
    EXPECT_EQ(on_thread.disk, &e->disk());
    EXPECT_EQ(on_thread.lock, &e->lock());
    EXPECT_EQ(on_thread.id, e->peer_id());

    // On the calling thread inside with().
    Seen inside = e->with([] { return seen_here(); });
    EXPECT_EQ(inside.list, &e->torrents());
    EXPECT_EQ(inside.disk, &e->disk());
    EXPECT_TRUE(e->with([&] { return e->lock().held_by_this_thread(); }));
  }

  // Outside any engine the process-wide parts answer.
  Seen outside = seen_here();
  EXPECT_NE(outside.list, &a.torrents());
  EXPECT_NE(outside.list, &b.torrents());
  EXPECT_NE(outside.disk, &a.disk());

  a.stop();
  b.stop();
  EXPECT_FALSE(a.running());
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
