#pragma once

// SIGINT and SIGTERM as a request to end the program, taken synchronously by
// one thread instead of by a handler.
namespace vx::os {

// Blocks SIGINT and SIGTERM in the calling thread; threads it starts later
// inherit the mask, so only wait_for_stop_signal takes them. SIGWINCH (the
// terminal's size changed) is blocked too, to be taken by the timed wait.
// SIGPIPE is ignored as well (sockets send with MSG_NOSIGNAL, pipes may
// still raise it).
void block_stop_signals();

// Waits until SIGINT or SIGTERM arrives and returns its number. Call after
// block_stop_signals.
int wait_for_stop_signal();

// The same, waiting at most timeout_ms: the signal's number, or 0 when none
// came in time. With `resized`, a change of the terminal's size also ends
// the wait: it returns 0 with *resized set. A wake (below) ends it too: it
// returns 0 with *woken set when given.
int wait_for_stop_signal_for(int timeout_ms, bool* resized = nullptr, bool* woken = nullptr);

// A thread that waits with wait_for_stop_signal_for, for another thread to
// wake. The wake is a signal (SIGUSR1) sent to that thread alone, which
// block_stop_signals blocks: the waiting thread must have called it.
struct StopWaitThread {
  unsigned long id = 0;
};
StopWaitThread this_stop_wait_thread();
// Ends the thread's timed wait at once, or its next one when it is not
// waiting; wakes sent before the wait ends count as one. Any thread.
void wake_stop_signal_wait(StopWaitThread thread);

}  // namespace vx::os
