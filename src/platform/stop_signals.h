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
// the wait: it returns 0 with *resized set.
int wait_for_stop_signal_for(int timeout_ms, bool* resized = nullptr);

}  // namespace vx::os
