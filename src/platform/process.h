#pragma once
// Running a helper program of the desktop (xdg-mime and the like) and
// waiting for it, bounded in time. Any thread; the call blocks.
#include <string>
#include <vector>

namespace vx::os {

struct ProgramRun {
  int exit_code = -1;  // -1: it could not be started, was killed or ran out of time
  std::string output;  // what it wrote on stdout (at most 64 KiB)
};

// Runs args[0] (looked up in PATH when it has no '/') with the arguments,
// stdin from /dev/null and stderr dropped. Killed after timeout_ms.
ProgramRun run_program(const std::vector<std::string>& args, int timeout_ms);

}  // namespace vx::os
