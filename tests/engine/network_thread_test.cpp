// The loop's periods and hooks, driven with a manual clock, and the thread
// itself with start, post and stop.
#include "engine/network_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <algorithm>
#include <vector>

#include "support/net_fixture.h"

namespace vx {
namespace {

using test::Client;
using test::pump;
using test::Record;
using test::Server;

TEST(SecondTimer, FiresOncePerPassAndCatchesUpAtMostTwoSeconds) {
  struct Step {
    uint64_t after;
    bool fires;
    uint64_t base;
  };
  const Step steps[] = {
      {999, false, 0},     {1000, true, 1000},  {1500, false, 1000}, {2600, true, 2000},
      // 2.5 s late: two passes in a row catch up.
      {4500, true, 3000},  {4510, true, 4000},  {4520, false, 4000},
      // More than three seconds: one tick, and the base jumps to now.
      {9000, true, 9000},  {9100, false, 9000}, {10000, true, 10000},
  };
  SecondTimer timer;
  timer.reset(0);
  for (const Step& s : steps) {
    EXPECT_EQ(timer.step(s.after), s.fires) << s.after;
    EXPECT_EQ(timer.base(), s.base) << s.after;
  }
}

struct ManualNet {
  BufferPool pool;
  ManualClock clock;
  std::unique_ptr<NetworkThread> thread;
  ManualNet() {
    NetworkThread::Options o;
    o.pool = &pool;
    o.clock = &clock;
    thread = std::make_unique<NetworkThread>(o);
  }
  ~ManualNet() { thread.reset(); }
};

TEST(NetworkThread, EngineTickGetsThePassLengthAndTheSecondFlag) {
  ManualNet net;
  struct Call {
    uint32_t elapsed;
    bool one_second;
  };
  std::vector<Call> calls;
  int resolver = 0, disk = 0;
  net.thread->hooks.engine_tick = [&](uint32_t ms, bool one) {
    EXPECT_TRUE(net.thread->lock().held_by_this_thread());
    calls.push_back({ms, one});
  };
  net.thread->hooks.resolver_results = [&] { ++resolver; };
  net.thread->hooks.disk_completions = [&] { ++disk; };

  net.thread->run_once(0);
  for (uint64_t ms : {400, 700, 50, 3500}) {
    net.clock.advance_ms(ms);
    net.thread->run_once(0);
  }
  ASSERT_EQ(calls.size(), 5u);
  const Call expected[] = {{0, false}, {400, false}, {700, true}, {50, false}, {3500, true}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(calls[i].elapsed, expected[i].elapsed) << i;
    EXPECT_EQ(calls[i].one_second, expected[i].one_second) << i;
  }
  EXPECT_EQ(resolver, 5);
  EXPECT_EQ(disk, 5);
  // now_seconds follows the clock after every wait.
  EXPECT_EQ(now_seconds(), net.clock.unix_seconds());
}

TEST(NetworkThread, IdlePoolMemoryIsReturnedEveryThirtySeconds) {
  ManualNet net;
  {
    BufferChain chain(net.pool);
    std::vector<uint8_t> data(15000, 1);
    chain.append_copy(data.data(), data.size());
  }
  ASSERT_EQ(net.pool.stats().free_nodes, 10u);
  // A pass acts at its start on the time read at the end of the one before,
  // so the 30th rate period is seen one pass after the clock reaches it.
  net.thread->run_once(0);
  for (int second = 1; second <= 30; ++second) {
    net.clock.advance_ms(1000);
    net.thread->run_once(0);
  }
  EXPECT_EQ(net.pool.stats().free_nodes, 10u);
  net.thread->run_once(0);
  EXPECT_EQ(net.pool.stats().free_nodes, 0u);
  EXPECT_EQ(net.pool.stats().allocated, 0u);
}

TEST(NetworkThread, LimitedUploadSendsWholeSegmentsAtTheLimit) {
  ManualNet net;
  RateLimiter& limiter = net.thread->limiter();
  limiter.params.upload_limit = 14600;  // ten segments a second
  Server server;
  ASSERT_TRUE(server.open(net.thread->table(), false, 1 << 20));
  auto record = std::make_shared<Record>();
  auto* client = net.thread->table().create<Client>(record, server.port, test::pattern(1 << 20), 1u << 30);
  client->rate.upload_weight = 10;
  client->rate.upload_limited = true;  // from the first byte
  ASSERT_TRUE(pump(*net.thread, [&] { return (client->flags & handler_flag::connected) && !server.records.empty(); }));
  EXPECT_EQ(limiter.total_uploaded(), 0u);  // 512 bytes of allowance is less than a segment

  for (int pass = 0; pass < 50; ++pass) {  // ten seconds
    net.clock.advance_ms(200);
    net.thread->run_once(0);
    ASSERT_EQ(limiter.total_uploaded() % 1460, 0u) << "pass " << pass;
  }
  net.thread->run_once(0);
  uint64_t sent = limiter.total_uploaded();
  // Fifty grants of 2,920 bytes (less what is still on credit or short of a
  // whole segment), plus the 512 bytes every stream starts with.
  EXPECT_GE(sent, 14600u * 10 * 90 / 100);
  EXPECT_LE(sent, 14600u * 10 + 512);
  ASSERT_TRUE(pump(*net.thread, [&] { return server.records[0]->received.size() == sent; }, 100, 0));
}

TEST(NetworkThread, GlobalLimitOfOneMiBPerSecondHoldsWithinFivePercentOverTwentySeconds) {
  constexpr uint64_t kLimit = 1 << 20;
  ManualNet net;
  RateLimiter& limiter = net.thread->limiter();
  limiter.params.upload_limit = uint32_t(kLimit);
  Server server;
  ASSERT_TRUE(server.open(net.thread->table(), false, 1 << 20));
  auto record = std::make_shared<Record>();
  auto* client = net.thread->table().create<Client>(record, server.port, test::pattern(32 << 20), 1u << 30);
  client->rate.upload_weight = 10;
  client->rate.upload_limited = true;
  ASSERT_TRUE(pump(*net.thread, [&] { return (client->flags & handler_flag::connected) && !server.records.empty(); }));
  const uint64_t before = limiter.total_uploaded();
  for (int step = 0; step < 100; ++step) {  // twenty seconds
    net.clock.advance_ms(200);
    // Several passes per period, as the running loop makes: the reader
    // drains and the socket takes what the allowance lets out.
    for (int pass = 0; pass < 5; ++pass) net.thread->run_once(0);
  }
  const uint64_t sent = limiter.total_uploaded() - before;
  EXPECT_GE(sent, kLimit * 20 * 95 / 100);
  EXPECT_LE(sent, kLimit * 20 * 105 / 100);
  ASSERT_TRUE(pump(*net.thread, [&] { return server.records[0]->received.size() == limiter.total_uploaded(); }, 500, 0));
}

TEST(NetworkThread, LowCpuWaitsLongWhileQuietButNotWhileATransferRuns) {
  ManualNet net;
  net.thread->limiter().params.low_cpu = 1;
  Server server;
  ASSERT_TRUE(server.open(net.thread->table(), false, 1 << 20));
  net.thread->run_once(0);  // the new listener's first processing
  net.thread->run_once(50);
  EXPECT_EQ(net.thread->quiet_waits(), 1u);  // nothing moves: the long wait

  auto record = std::make_shared<Record>();
  auto* client = net.thread->table().create<Client>(record, server.port, test::pattern(8 << 20), 1u << 30);
  (void)client;
  ASSERT_TRUE(pump(*net.thread, [&] { return !server.records.empty() && server.records[0]->received.size() > (1u << 20); },
                   200, 0));
  // A send step sees the bytes of the period: the passes stop waiting long.
  net.clock.advance_ms(200);
  net.thread->run_once(0);
  const uint64_t quiet = net.thread->quiet_waits();
  for (int i = 0; i < 5; ++i) net.thread->run_once(50);
  EXPECT_EQ(net.thread->quiet_waits(), quiet);

  // Quiet again once everything arrived: the next send step, and a wait
  // that finds nothing, let it wait long again.
  ASSERT_TRUE(pump(*net.thread, [&] { return server.records[0]->received.size() == (8u << 20); }, 3000, 0));
  net.clock.advance_ms(200);
  net.thread->run_once(0);
  net.clock.advance_ms(200);
  net.thread->run_once(0);
  net.thread->run_once(50);
  net.thread->run_once(50);
  EXPECT_GT(net.thread->quiet_waits(), quiet);
}

TEST(NetworkThread, LowCpuAnswersAMessageWithoutTheLongWaitAndWaitsLongAgainOnceQuiet) {
  ManualNet net;
  net.thread->limiter().params.low_cpu = 1;
  Server server;
  ASSERT_TRUE(server.open(net.thread->table(), false, 1 << 20));
  net.thread->run_once(0);
  net.thread->run_once(20);
  ASSERT_EQ(net.thread->quiet_waits(), 1u);

  // A few bytes, far from a running transfer: the pass that read them had
  // events, so the one after waits the short time.
  auto record = std::make_shared<Record>();
  net.thread->table().create<Client>(record, server.port, test::pattern(100), 0);
  ASSERT_TRUE(pump(*net.thread, [&] { return !server.records.empty() && server.records[0]->received.size() == 100; },
                   200, 0));
  const uint64_t quiet = net.thread->quiet_waits();
  net.thread->run_once(20);
  EXPECT_EQ(net.thread->quiet_waits(), quiet);

  // Nothing more arrives: after a wait that found nothing, it is quiet again.
  for (int i = 0; i < 10 && net.thread->quiet_waits() == quiet; ++i) net.thread->run_once(20);
  EXPECT_GT(net.thread->quiet_waits(), quiet);

  // A wake-up (a disk completion, posted work) stirs it the same way.
  int ran = 0;
  net.thread->post([&] { ++ran; });
  const uint64_t before_wake = net.thread->quiet_waits();
  net.thread->run_once(20);
  ASSERT_EQ(ran, 1);
  const uint64_t after_wake = net.thread->quiet_waits();
  EXPECT_LE(after_wake, before_wake + 1);
  net.thread->run_once(20);
  EXPECT_EQ(net.thread->quiet_waits(), after_wake);
}

TEST(NetworkThread, AQuietLongWaitEndsAtTheFirstEvent) {
  // A seed idle for a while must answer a peer that connects at once, not
  // after its quiet wait: the wait itself is what the event ends.
  ManualNet net;
  net.thread->limiter().params.low_cpu = 1;
  Server server;
  ASSERT_TRUE(server.open(net.thread->table(), false, 1 << 20));
  net.thread->run_once(0);
  net.thread->run_once(20);
  const uint64_t quiet = net.thread->quiet_waits();
  ASSERT_GE(quiet, 1u);

  std::atomic<int> ran{0};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    net.thread->post([&] { ran = 1; });
  });
  // A minute's quiet wait; the post ends it. Bounded: a wait that ignored
  // the wake-up would still end after the minute, and fail below.
  auto pass = std::async(std::launch::async, [&] { net.thread->run_once(100, 60'000); });
  const bool ended = pass.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  poster.join();
  pass.wait();
  EXPECT_TRUE(ended);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(net.thread->quiet_waits(), quiet + 1);
}

TEST(NetworkThread, LimitedDownloadStopsReadingAndIsReleasedByGrants) {
  ManualNet net;
  RateLimiter& limiter = net.thread->limiter();
  limiter.params.download_limit = 14600;
  Server server;
  ASSERT_TRUE(server.open(net.thread->table(), false, 1 << 20));
  auto record = std::make_shared<Record>();
  auto* client = net.thread->table().create<Client>(record, server.port, std::vector<uint8_t>{}, 1u << 30);
  ASSERT_TRUE(pump(*net.thread, [&] { return (client->flags & handler_flag::connected) && !server.records.empty(); }));
  test::Recorder* reader = server.connections[0];
  reader->rate.download_weight = 10;
  reader->rate.download_limited = true;

  std::vector<uint8_t> payload = test::pattern(1 << 20, 5);
  client->write_bytes(payload.data(), payload.size());
  client->flags |= handler_flag::needs_processing;
  net.thread->run_once(0);
  net.thread->run_once(0);
  // Only the 512 bytes every stream starts with, then it stops reading.
  Record& r = *server.records[0];
  EXPECT_EQ(r.received.size(), 512u);
  EXPECT_TRUE(reader->flags & handler_flag::read_limited);

  for (int pass = 0; pass < 50; ++pass) {  // ten seconds
    net.clock.advance_ms(200);
    net.thread->run_once(0);
  }
  net.thread->run_once(0);
  EXPECT_GE(r.received.size(), 14600u * 10 * 85 / 100);
  EXPECT_LE(r.received.size(), 14600u * 10 + 1460);
  EXPECT_TRUE(std::equal(r.received.begin(), r.received.end(), payload.begin()));

  // Lifting the limit releases the stream at the next grant.
  limiter.params.download_limit = 0;
  net.clock.advance_ms(200);
  ASSERT_TRUE(pump(*net.thread, [&] { return r.received.size() == payload.size(); }, 200, 0));
  EXPECT_FALSE(reader->rate.download_limited);
}

TEST(NetworkThread, RunsOnItsOwnThreadPostsWorkAndStops) {
  BufferPool pool;
  EngineLock lock;
  NetworkThread::Options o;
  o.pool = &pool;
  o.lock = &lock;
  NetworkThread net(o);
  std::atomic<int> ticks{0};
  std::atomic<bool> tick_outside_lock{false};
  net.hooks.engine_tick = [&](uint32_t, bool) {
    if (!lock.held_by_this_thread()) tick_outside_lock = true;
    ++ticks;
  };
  ASSERT_TRUE(net.start());
  EXPECT_FALSE(net.start());  // already running

  Server server;
  auto record = std::make_shared<Record>();
  std::vector<uint8_t> payload = test::pattern(500 * 1000, 21);
  std::thread::id ran_on;
  net.post([&] {
    ran_on = std::this_thread::get_id();
    ASSERT_TRUE(server.open(net.table(), /*echo=*/true));
    net.table().create<Client>(record, server.port, payload, payload.size());
  });

  // The test thread plays the window thread: it looks at engine state only
  // under the lock, and never for long.
  bool done = false;
  for (int i = 0; i < 2000 && !done; ++i) {
    {
      EngineLock::Guard guard(lock);
      done = record->destroyed;
    }
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(done);
  {
    EngineLock::Guard guard(lock);
    EXPECT_EQ(record->received, payload);
    EXPECT_NE(ran_on, std::this_thread::get_id());
  }
  net.stop();
  EXPECT_FALSE(net.running());
  EXPECT_GT(ticks.load(), 0);
  EXPECT_FALSE(tick_outside_lock.load());
  EXPECT_EQ(lock.depth(), 0);
}

TEST(EngineLock, CountsItsDepthAndIsReentrant) {
  EngineLock lock;
  EXPECT_FALSE(lock.held_by_this_thread());
  lock.enter();
  lock.enter();
  EXPECT_EQ(lock.depth(), 2);
  EXPECT_TRUE(lock.held_by_this_thread());
  lock.leave();
  EXPECT_EQ(lock.depth(), 1);
  EXPECT_TRUE(lock.held_by_this_thread());
  lock.leave();
  EXPECT_EQ(lock.depth(), 0);
  EXPECT_FALSE(lock.held_by_this_thread());
  // Free for another thread once fully left.
  bool taken = false;
  std::thread other([&] {
    EngineLock::Guard guard(lock);
    taken = lock.held_by_this_thread();
  });
  other.join();
  EXPECT_TRUE(taken);
}

}  // namespace
}  // namespace vx
