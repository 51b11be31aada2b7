/*
 * Starts external programs with posix_spawn. run_program reads a child's stdout through a pipe
 * until end of stream or the deadline, then checks for its exit until that same deadline and kills
 * it past that. start_program does not wait. replace_program_file writes a new copy beside the
 * target and renames it over.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/error_codes.h"
#include "platform/os_error.h"
#include "platform/utf.h"

extern char** environ;

namespace vx::os {

namespace {
constexpr size_t kMaxOutput = 64 * 1024;
}

ProgramRun run_program(const std::vector<std::string>& args, int timeout_ms) {
  ProgramRun result;
  if (args.empty()) return result;
  int out[2];
  // O_CLOEXEC keeps both ends out of the child; the dup2 below gives it fd 1 as a copy without
  // that flag.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read would never see end of stream after the child
  // exits.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return result;
  }
  // One deadline bounds both reading and waiting; with timeout_ms of 0 the read loop is skipped
  // and an unfinished child is killed at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A poll time-out or interruption just recomputes the time left, which ends the loop once the
    // deadline has passed.
    if (poll(&p, 1, int(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n <= 0) {
      open = false;
    } else if (result.output.size() < kMaxOutput) {
      result.output.append(chunk, std::min(size_t(n), kMaxOutput - result.output.size()));
    }
  }
  close(out[0]);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    usleep(10000);
  }
  // A child ended by a signal leaves exit_code at -1.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

bool start_program(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0;
}

int replace_program_file(std::u16string_view target, std::string_view bytes) {
  const std::string path = utf16_to_utf8(target);
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return map_errno(errno);
  // lstat does not follow links, so a symbolic link at the path fails the regular-file test.
  if (!S_ISREG(st.st_mode) || st.st_uid != getuid()) return err::access_denied;
  std::string temp = path + ".new-XXXXXX";
  // The temporary name sits in the target's folder, so rename stays on one file system and swaps
  // the entry in one step.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return map_errno(errno);
  size_t done = 0;
  int e = err::ok;
  while (done < bytes.size() && e == err::ok) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) e = n < 0 ? map_errno(errno) : err::disk_full;
    else done += size_t(n);
  }
  if (e == err::ok && (fchmod(fd, 0755) != 0 || fsync(fd) != 0)) e = map_errno(errno);
  close(fd);
  if (e == err::ok && rename(temp.c_str(), path.c_str()) != 0) e = map_errno(errno);
  if (e != err::ok) unlink(temp.c_str());
  return e;
}

}  // namespace vx::os
