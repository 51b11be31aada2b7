#pragma once
// Running a helper program of the desktop (xdg-mime and the like) and
// waiting for it, bounded in time. Any thread; the call blocks.
#include <string>
#include <string_view>
#include <vector>

namespace vx::os {

struct ProgramRun {
  int exit_code = -1;  // -1: it could not be started, was killed or ran out of time
  std::string output;  // what it wrote on stdout (at most 64 KiB)
};

// Runs args[0] (looked up in PATH when it has no '/') with the arguments,
// stdin from /dev/null and stderr dropped. Killed after timeout_ms.
ProgramRun run_program(const std::vector<std::string>& args, int timeout_ms);

// Starts a program and does not wait for it; false when it could not be
// started.
bool start_program(const std::vector<std::string>& args);

// Replaces the file at `target` with `bytes` (mode 0755): written to a new
// file in the same folder, synced, then renamed over it, so that a running
// copy keeps its old file and no one ever sees half a program. Only a
// regular file this user owns is replaced. A vx::err code.
int replace_program_file(std::u16string_view target, std::string_view bytes);

}  // namespace vx::os
