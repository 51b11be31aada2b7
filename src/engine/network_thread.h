#pragma once
// The network thread: owns every socket and, through the engine lock, the
// whole engine. Each pass waits at most 100 ms for socket readiness (a
// quiet one with "net.low_cpu" until the next whole second),
// dispatches it, services handlers, runs the engine tick and delivers
// resolver results and disk completions; every 200 ms it flushes sends and
// hands out bandwidth allowances, every second it measures rates, and every
// 30 seconds it returns idle buffer memory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/engine_lock.h"
#include "net/buffer_chain.h"
#include "net/net_clock.h"
#include "net/rate_limiter.h"
#include "net/socket_table.h"
#include "platform/socket.h"

namespace vx {

// Called on the network thread under the engine lock, once per pass.
struct NetworkHooks {
  std::function<void(uint32_t elapsed_ms, bool one_second)> engine_tick;
  std::function<void()> resolver_results;
  std::function<void()> disk_completions;
};

// The once-a-second flag of the loop: set at most once per pass, and after
// a long stall it does not try to catch up more than two seconds.
class SecondTimer {
 public:
  void reset(uint64_t now_ms) { base_ = now_ms; }
  bool step(uint64_t after_ms);
  uint64_t base() const { return base_; }

 private:
  uint64_t base_ = 0;
};

class NetworkThread {
 public:
  static constexpr uint32_t send_period_ms = 200;
  static constexpr uint32_t rate_period_ms = 1000;
  static constexpr uint32_t pool_release_periods = 30;  // rate periods
  static constexpr int wait_ms = 100;
  // "net.low_cpu" lets a quiet pass wait until the next whole second
  // instead of wait_ms, so an idle engine wakes about once a second. The
  // wait still ends at the first socket event or wake-up: a peer that
  // connects to a quiet seed is answered at once. It is not quiet while a
  // transfer runs (a block moved in a send period, 80 KB/s), after a wait
  // that returned events, while a connection is being opened, or while a
  // stream has bytes to send or is held by the rate limiter: those need
  // the send steps every 200 ms. A wait of the full time that finds
  // nothing makes it quiet again.
  static constexpr uint64_t busy_bytes_per_period = 16384;

  struct Options {
    NetClock* clock = nullptr;      // default: system_net_clock()
    EngineLock* lock = nullptr;     // the engine's lock; default: the thread's own
    BufferPool* pool = nullptr;     // default: BufferPool::process_pool()
  };

  NetworkThread();
  explicit NetworkThread(Options options);
  // Stops the thread; destroys every handler.
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  // Starts the loop on its own thread. False if the poller could not be set
  // up or the thread already runs.
  bool start();
  // Asks the loop to end and joins it; the loop notices within one pass.
  void stop();
  bool running() const { return thread_.joinable(); }

  // Runs fn on the network thread under the engine lock at the next pass,
  // waking the loop. Thread-safe.
  void post(std::function<void()> fn);

  // One pass of the loop on the calling thread (tests, tools), with the
  // engine lock taken around it. Not while the thread runs.
  // A quiet pass waits quiet_wait_ms (default: as long as any other).
  void run_once(int max_wait_ms = wait_ms, int quiet_wait_ms = -1);

  SocketTable& table() { return table_; }
  RateLimiter& limiter() { return limiter_; }
  EngineLock& lock() { return *lock_; }
  NetClock& clock() { return *clock_; }
  // Set before start(), or later under the engine lock.
  NetworkHooks hooks;

  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }
  // Passes that took the quiet wait of "net.low_cpu".
  uint64_t quiet_waits() const { return quiet_waits_.load(std::memory_order_relaxed); }

 private:
  void begin() REQUIRES(*lock_);
  void pass(int max_wait_ms, int quiet_wait_ms) REQUIRES(*lock_);  // lets go while it waits
  int ms_to_next_second() const REQUIRES(*lock_);
  void send_step(uint64_t now) REQUIRES(*lock_);
  void handler_pass(bool one_second) REQUIRES(*lock_);
  void run_posted();
  bool any_needs_processing() const;
  bool any_connecting() const;  // a stream waits for its connect to complete
  bool any_sending() const;     // a stream has bytes queued or is held by the rate limiter

  NetClock* clock_;
  EngineLock own_lock_;  // for a thread that works for no engine (tests, tools)
  EngineLock* lock_;
  os::Poller poller_;
  RateLimiter limiter_;
  SocketTable table_;

  // The loop's own state: the thread that holds the engine lock runs the loop.
  bool begun_ GUARDED_BY(*lock_) = false;
  uint64_t now_ GUARDED_BY(*lock_) = 0;
  uint64_t send_base_ GUARDED_BY(*lock_) = 0;
  uint64_t rate_base_ GUARDED_BY(*lock_) = 0;
  uint32_t rate_counter_ GUARDED_BY(*lock_) = 0;
  uint64_t moved_at_step_ GUARDED_BY(*lock_) = 0;  // bytes up and down at the last send step
  bool busy_ GUARDED_BY(*lock_) = false;  // the last send period moved busy_bytes_per_period
  bool stirred_ GUARDED_BY(*lock_) = false;  // the last wait returned events
  SecondTimer second_ GUARDED_BY(*lock_);
  std::vector<RateSubject> subjects_ GUARDED_BY(*lock_);
  std::vector<StreamConnection*> subject_streams_ GUARDED_BY(*lock_);

  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> passes_{0};
  std::atomic<uint64_t> quiet_waits_{0};
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace vx
