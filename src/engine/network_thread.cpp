/*
 * Runs the engine's event loop: each pass flushes sends and grants bandwidth once 200 ms have
 * passed, waits on the poller with the engine lock released, then retakes the lock to dispatch
 * socket events, run posted tasks, service handlers and call the engine hooks. The loop runs
 * either on its own thread from start() or one pass at a time through run_once(), and both call
 * begin() before the first pass. now_ holds the tick at the end of the previous wait, so send_step
 * and the elapsed time given to engine_tick are measured from it. post() is the only entry from
 * other threads: it queues under its own mutex and wakes the poller.
 */
#include "engine/network_thread.h"

#include <algorithm>

#include "net/stream_connection.h"
#include "platform/clock.h"

namespace vx {

namespace {
constexpr int kEventCapacity = 256;
// Rounds of zero-time polls after a full batch, before handlers get a turn.
constexpr int kMaxDispatchRounds = 16;
}  // namespace

// Moves the base by one second per call even when more has passed; if it then still lags two
// seconds or more, it jumps to now. Example: base 0, after 5300 gives base 1000, a lag of 4300, so
// base becomes 5300 and only one tick fires.
bool SecondTimer::step(uint64_t after_ms) {
  if (after_ms < base_ || after_ms - base_ < 1000) return false;
  base_ += 1000;
  if (after_ms - base_ >= 2000) base_ = after_ms;
  return true;
}

NetworkThread::NetworkThread() : NetworkThread(Options{}) {}

NetworkThread::NetworkThread(Options options)
    : clock_(options.clock ? options.clock : &system_net_clock()),
      lock_(options.lock ? options.lock : &own_lock_),
      table_(poller_, limiter_, options.pool ? *options.pool : BufferPool::process_pool()) {
  // A write to a closed socket then fails with an error instead of ending the process.
  os::ignore_sigpipe();
  set_now_seconds(clock_->unix_seconds());
}

NetworkThread::~NetworkThread() { stop(); }

bool NetworkThread::start() {
  if (thread_.joinable() || !poller_.is_open()) return false;
  stop_ = false;
  thread_ = std::thread([this] {
    // The thread holds the engine lock for its whole life except inside pass, which lets go of it
    // only around the poll.
    lock_->enter();
    if (!begun_) begin();
    while (!stop_.load()) pass(wait_ms, ms_to_next_second());
    lock_->leave();
  });
  return true;
}

void NetworkThread::stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  // Ends a wait in progress, so the flag is seen at once rather than after up to a second of quiet
  // wait.
  poller_.wake();
  thread_.join();
}

void NetworkThread::post(std::function<void()> fn) {
  {
    std::lock_guard guard(posted_mutex_);
    posted_.push_back(std::move(fn));
  }
  // The wake comes after the push, so a pass never sleeps with work already queued.
  poller_.wake();
}

void NetworkThread::run_once(int max_wait_ms, int quiet_wait_ms) {
  EngineLock::Guard guard(*lock_);
  if (!begun_) begin();
  pass(max_wait_ms, quiet_wait_ms < 0 ? max_wait_ms : quiet_wait_ms);
}

// Time until second_ next steps, at most 1000 ms and 0 when overdue; the thread uses it as the
// quiet wait so an idle loop wakes at each whole second.
int NetworkThread::ms_to_next_second() const {
  const uint64_t now = clock_->tick_ms();
  const uint64_t due = second_.base() + 1000;
  return now >= due ? 0 : int(std::min<uint64_t>(due - now, 1000));
}

void NetworkThread::begin() {
  begun_ = true;
  now_ = clock_->tick_ms();
  send_base_ = rate_base_ = now_;
  second_.reset(now_);
  rate_counter_ = 0;
}

void NetworkThread::send_step(uint64_t now) {
  using namespace handler_flag;
  for (size_t i = 0; i < table_.size(); ++i) {
    StreamConnection* s = table_.at(i)->as_stream();
    if (s && (s->flags & connected) && (s->flags & writable) && !(s->flags & send_hold) && !s->send_chain.empty())
      s->send_pending();
  }

  // subjects_ and subject_streams_ are filled in step, so index i of the limiter's results maps
  // back to its stream.
  subjects_.clear();
  subject_streams_.clear();
  for (size_t i = 0; i < table_.size(); ++i) {
    StreamConnection* s = table_.at(i)->as_stream();
    if (!s) continue;
    RateSubject sub;
    sub.rate = &s->rate;
    sub.send_queued = static_cast<uint32_t>(std::min<size_t>(s->send_chain.size(), 0xFFFFFFFFu));
    sub.has_socket = s->has_socket();
    sub.connected = (s->flags & connected) != 0;
    sub.stream_open = s->state >= stream_state::connected;
    sub.writable = (s->flags & writable) != 0;
    sub.send_hold = (s->flags & send_hold) != 0;
    sub.readable = (s->flags & readable) != 0;
    sub.read_limited = (s->flags & read_limited) != 0;
    subjects_.push_back(sub);
    subject_streams_.push_back(s);
  }

  if (now - rate_base_ >= rate_period_ms) {
    limiter_.measure_rates(subjects_, static_cast<uint32_t>(now - rate_base_));
    ++rate_counter_;
    rate_base_ = now;
    // Rates are measured every 1000 ms; every 30th measurement returns idle pool buffers.
    if (rate_counter_ >= pool_release_periods) {
      table_.pool().release_idle();
      rate_counter_ = 0;
    }
  }
  const uint64_t moved = limiter_.total_uploaded() + limiter_.total_downloaded();
  // Busy when at least 16384 bytes moved since the previous step; this feeds the quiet decision in
  // pass.
  busy_ = moved - moved_at_step_ >= busy_bytes_per_period;
  moved_at_step_ = moved;
  uint32_t elapsed = static_cast<uint32_t>(std::min<uint64_t>(now - send_base_, 0xFFFFFFFFu));
  limiter_.grant_upload(subjects_, elapsed);
  limiter_.grant_download(subjects_, elapsed);
  for (size_t i = 0; i < subjects_.size(); ++i) {
    // A stream the limiter released loses read_limited and is marked for processing, so
    // handler_pass reads it again.
    if (!subjects_[i].released) continue;
    StreamConnection* s = subject_streams_[i];
    s->flags = static_cast<uint8_t>((s->flags & ~read_limited) | needs_processing);
  }
  send_base_ = now;
}

void NetworkThread::run_posted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard guard(posted_mutex_);
    // Tasks run outside the mutex, so a task may post again; such tasks wait for the next pass.
    tasks.swap(posted_);
  }
  for (auto& task : tasks) task();
}

// The index advances only past a slot that still holds the same handler; after process() returns
// true, or when a handler vanished, the same index is examined again. Timeouts count down only on
// one-second passes, and 0 means none.
void NetworkThread::handler_pass(bool one_second) {
  for (size_t i = 0; i < table_.size();) {
    SocketHandler* h = table_.at(i);
    const uint64_t id = h->id();
    if (one_second && h->timeout != 0 && --h->timeout == 0) {
      h->on_timeout();
      // A handler that went away left another in this slot: examine it.
      if (i >= table_.size() || table_.at(i)->id() != id) continue;
    }
    if (h->flags & handler_flag::needs_processing) {
      if (h->process()) continue;
      if (i >= table_.size() || table_.at(i)->id() != id) continue;
    }
    ++i;
  }
}

bool NetworkThread::any_needs_processing() const {
  for (size_t i = 0; i < table_.size(); ++i)
    if (table_.at(i)->flags & handler_flag::needs_processing) return true;
  return false;
}

bool NetworkThread::any_sending() const {
  using namespace handler_flag;
  for (size_t i = 0; i < table_.size(); ++i) {
    const StreamConnection* s = table_.at(i)->as_stream();
    if (s && (!s->send_chain.empty() || (s->flags & (read_limited | send_hold)))) return true;
  }
  return false;
}

bool NetworkThread::any_connecting() const {
  for (size_t i = 0; i < table_.size(); ++i) {
    const StreamConnection* s = table_.at(i)->as_stream();
    if (s && s->state == stream_state::connecting) return true;
  }
  return false;
}

void NetworkThread::pass(int max_wait_ms, int quiet_wait_ms) {
  passes_.fetch_add(1, std::memory_order_relaxed);
  // 1. Sends and allowances every 200 ms, rates every second.
  if (now_ - send_base_ >= send_period_ms) send_step(now_);

  // Work left over from this pass (unread input) must not wait for sockets.
  int timeout = any_needs_processing() ? 0 : max_wait_ms;
  // Quiet needs the low byte of low_cpu set and no recent traffic, events, connects or pending
  // sends.
  const bool quiet = (limiter_.params.low_cpu & 0xFF) != 0 && !busy_ && !stirred_ && !any_connecting() &&
                     !any_sending();
  if (quiet && timeout > 0) {
    timeout = std::max(quiet_wait_ms, 1);
    quiet_waits_.fetch_add(1, std::memory_order_relaxed);
  }

  // 2-3. Wait without the lock; any event or wake-up ends it.
  os::PollEvent events[kEventCapacity];
  lock_->leave();
  bool woken = false;  // a disk completion or posted work
  int count = poller_.wait(events, kEventCapacity, timeout, &woken);

  // 4-6. Clocks.
  set_now_seconds(clock_->unix_seconds());
  uint64_t after = clock_->tick_ms();

  // 7-8. Dispatch under the lock.
  lock_->enter();
  // Only a wait that could have waited, and found nothing, makes it quiet.
  if (count > 0 || woken)
    stirred_ = true;
  else if (timeout > 0)
    stirred_ = false;
  // Milliseconds since the previous pass ended, 0 if the tick did not advance.
  uint32_t elapsed = after > now_ ? static_cast<uint32_t>(std::min<uint64_t>(after - now_, 0xFFFFFFFFu)) : 0;
  bool one_second = second_.step(after);
  // A full batch of 256 events triggers another zero-time poll, at most 16 rounds, so a flood is
  // drained yet handlers still get a turn.
  for (int round = 0; round < kMaxDispatchRounds; ++round) {
    for (int i = 0; i < count; ++i) table_.dispatch(events[i]);
    if (count < kEventCapacity) break;
    count = poller_.wait(events, kEventCapacity, 0, nullptr);
  }
  run_posted();

  // 9. Handlers.
  handler_pass(one_second);

  // 10-11. Engine tick, resolver results, disk completions.
  if (hooks.engine_tick) hooks.engine_tick(elapsed, one_second);
  if (hooks.resolver_results) hooks.resolver_results();
  if (hooks.disk_completions) hooks.disk_completions();

  // 12.
  now_ = after;
}

}  // namespace vx
