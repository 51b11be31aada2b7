#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "engine/engine.h"
#include "engine/torrent.h"
#include "net/peer_wire.h"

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

}  // namespace
}  // namespace vx
