// The terminal's size as a pseudo-terminal reports it, and the timed wait
// for a stop signal that also ends when the terminal is resized or another
// thread wakes it.
#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/stop_signals.h"

namespace vx {
namespace {

// A pseudo-terminal pair; `out` writes to its terminal side.
struct Pty {
  int master = -1;
  std::FILE* out = nullptr;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    const int slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave >= 0) out = fdopen(slave, "w");
  }
  ~Pty() {
    if (out) std::fclose(out);
    if (master >= 0) close(master);
  }
  bool resize(int columns, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(columns);
    ws.ws_row = static_cast<unsigned short>(rows);
    return ioctl(master, TIOCSWINSZ, &ws) == 0;
  }
};

TEST(Terminal, SizeIsTheTerminalsOwnAndFollowsAResize) {
  Pty pty;
  ASSERT_NE(pty.out, nullptr);
  EXPECT_TRUE(os::is_terminal(pty.out));
  for (auto [columns, rows] : {std::pair{120, 40}, std::pair{80, 24}}) {
    ASSERT_TRUE(pty.resize(columns, rows));
    const std::optional<os::TerminalSize> size = os::terminal_size(pty.out);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->columns, columns);
    EXPECT_EQ(size->rows, rows);
  }
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(os::is_terminal(file));
  EXPECT_FALSE(os::terminal_size(file));
  std::fclose(file);
}

TEST(StopSignals, AResizeEndsTheTimedWaitWithoutBeingAStop) {
  os::block_stop_signals();
  bool resized = false;
  raise(SIGWINCH);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(os::wait_for_stop_signal_for(5000, &resized), 0);
  EXPECT_TRUE(resized);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // Without a place to report it, a resize does not end the wait early.
  resized = false;
  raise(SIGWINCH);
  EXPECT_EQ(os::wait_for_stop_signal_for(50), 0);
  EXPECT_EQ(os::wait_for_stop_signal_for(0, &resized), 0);
  EXPECT_TRUE(resized);  // still pending for the one who asks
  raise(SIGTERM);
  EXPECT_EQ(os::wait_for_stop_signal_for(5000, &resized), SIGTERM);
}

TEST(StopSignals, AWakeFromAnotherThreadEndsTheTimedWaitAndIsNotAStop) {
  os::block_stop_signals();
  const os::StopWaitThread self = os::this_stop_wait_thread();
  bool woken = false;
  EXPECT_EQ(os::wait_for_stop_signal_for(0, nullptr, &woken), 0);
  EXPECT_FALSE(woken);

  std::thread waker([self] { os::wake_stop_signal_wait(self); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(os::wait_for_stop_signal_for(5000, nullptr, &woken), 0);
  waker.join();
  EXPECT_TRUE(woken);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));

  // Wakes sent while nobody waits are kept, as one.
  os::wake_stop_signal_wait(self);
  os::wake_stop_signal_wait(self);
  woken = false;
  EXPECT_EQ(os::wait_for_stop_signal_for(5000, nullptr, &woken), 0);
  EXPECT_TRUE(woken);
  woken = false;
  EXPECT_EQ(os::wait_for_stop_signal_for(0, nullptr, &woken), 0);
  EXPECT_FALSE(woken);
  raise(SIGTERM);
  EXPECT_EQ(os::wait_for_stop_signal_for(5000, nullptr, &woken), SIGTERM);
  EXPECT_FALSE(woken);
}

}  // namespace
}  // namespace vx
