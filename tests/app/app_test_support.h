#pragma once
// Small fixtures for the application-shell tests: a temporary folder, an
// environment override and a child process with its output piped back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

extern char** environ;

namespace vx::test {

// Sets (or unsets) a variable for the lifetime of the object.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~EnvOverride() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A program started with its stdout and stderr piped back to the test.
class ChildProcess {
 public:
  // `cwd`: the working folder of the child (empty: this process's).
  explicit ChildProcess(const std::vector<std::string>& args, const std::string& cwd = "") {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int sig) {
    if (pid_ > 0 && !exit_code_) kill(pid_, sig);
  }

  // The exit code, or -signal when killed; none if it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_code_ && pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return exit_code_;
  }

  // The next whole line of stdout (or stderr), without its line feed; none
  // when none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    return next_line(out_fd_, out_buffer_, limit);
  }
  std::optional<std::string> read_error_line(std::chrono::milliseconds limit) {
    return next_line(err_fd_, err_buffer_, limit);
  }

 private:
  static std::optional<std::string> next_line(int fd, std::string& buffer,
                                              std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0 || fd < 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) continue;
      char chunk[512];
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer.append(chunk, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  std::optional<int> exit_code_;
};

// The Python that Debian's python3-libtorrent imports under.
inline const char* const kPython = "/usr/bin/python3";

// Whether python3-libtorrent can be imported (the peer scripts need it).
// The libtorrent helper the interop tests drive.
inline std::string lt_peer_script() { return std::string(VELLOX_SOURCE_DIR) + "/tests/app/lt_peer.py"; }

inline bool libtorrent_available() {
  if (!std::filesystem::exists(kPython)) return false;
  ChildProcess probe({kPython, "-c", "import libtorrent"});
  return probe.started() && probe.wait(std::chrono::seconds(30)) == 0;
}

// Reads stdout lines until one starts with `prefix` and returns the rest of
// it; none when the limit passes or the output ends. Lines read on the way
// are appended to `seen`.
inline std::optional<std::string> wait_for_line(ChildProcess& p, const std::string& prefix,
                                                std::chrono::milliseconds limit, std::string* seen = nullptr) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::optional<std::string> line = p.read_line(left);
    if (!line) return std::nullopt;
    if (seen) *seen += *line + "\n";
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
  return std::nullopt;
}

// Whatever the process wrote to stderr, for failure messages.
inline std::string error_output(ChildProcess& p) {
  std::string all;
  while (std::optional<std::string> line = p.read_error_line(std::chrono::milliseconds(200))) all += *line + "\n";
  return all;
}

// Waits (bounded) until the path exists.
inline bool wait_for_path(const std::string& path, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vx::test
