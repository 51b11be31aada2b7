#include "platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace vx::os {
namespace {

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
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int wait_for_stop_signal() {
  sigset_t set = stop_set();
  int sig = 0;
  // sigwait fails only on a bad set; treat that as a request to stop.
  return sigwait(&set, &sig) == 0 ? sig : SIGTERM;
}

}  // namespace vx::os
