/*
 * Turns SIGINT and SIGTERM into a value that one thread waits for, instead of running a handler.
 * block_stop_signals masks them, along with SIGWINCH and the wake signal, in the calling thread,
 * so threads started later inherit the mask. The wait functions then take them with sigwait or
 * sigtimedwait. A wake is SIGUSR1 sent with pthread_kill to the recorded thread; while pending, it
 * ends that thread's current or next timed wait.
 */
#include "platform/stop_signals.h"

#include <pthread.h>
#include <errno.h>
#include <signal.h>
#include <time.h>

#include <type_traits>

namespace vx::os {
namespace {

// StopWaitThread stores the thread id as unsigned long, so pthread_t must be exactly that type.
static_assert(std::is_same_v<pthread_t, unsigned long>);
constexpr int kWakeSignal = SIGUSR1;

sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_set();
  sigaddset(&set, SIGWINCH);
  sigaddset(&set, kWakeSignal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int wait_for_stop_signal() {
  sigset_t set = stop_set();
  int sig = 0;
  // sigwait fails only on a bad set; treat that as a request to stop.
  return sigwait(&set, &sig) == 0 ? sig : SIGTERM;
}

int wait_for_stop_signal_for(int timeout_ms, bool* resized, bool* woken) {
  sigset_t set = stop_set();
  if (resized) sigaddset(&set, SIGWINCH);
  sigaddset(&set, kWakeSignal);
  if (timeout_ms < 0) timeout_ms = 0;
  timespec limit{timeout_ms / 1000, long(timeout_ms % 1000) * 1000000L};
  for (;;) {
    // On timeout this gives -1 with errno EAGAIN, which falls through to the final return 0.
    const int sig = sigtimedwait(&set, nullptr, &limit);
    if (sig == SIGWINCH) {
      *resized = true;
      return 0;
    }
    if (sig == kWakeSignal) {
      if (woken) *woken = true;
      return 0;
    }
    if (sig > 0) return sig;
    // An unrelated signal cut the wait short: wait again.
    if (errno == EINTR) continue;
    return 0;
  }
}

StopWaitThread this_stop_wait_thread() { return {pthread_self()}; }

void wake_stop_signal_wait(StopWaitThread thread) { pthread_kill(pthread_t(thread.id), kWakeSignal); }

}  // namespace vx::os
