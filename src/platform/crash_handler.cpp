/*
 * Installs handlers for fatal signals that write a plain-text crash report, can start the program
 * again, and then let the signal end the process. A later run can add symbol names to that report.
 * install_crash_handler does all allocation and formatting up front. It fills one HandlerState
 * (report path, folder, header, program path, and argv and envp for execve), and g_state publishes
 * it before sigaction is called. on_fatal_signal reads only that state, writes through Out with
 * raw write calls, and uses g_entered so that only the first fatal signal does the work.
 * symbolise_crash_report parses the Backtrace and Memory map sections and runs addr2line once per
 * mapped file.
 */
#include "platform/crash_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "platform/error_codes.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/user_dirs.h"
#include "platform/utf.h"

// The process environment, copied into HandlerState at install time so the restart gets it
// unchanged except for the report variable.
extern char** environ;

namespace vx::os {

namespace {

// The same list is blocked through sa_mask while the handler runs, and is reset to the default
// action on entry.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The handler runs on this separate stack, so it can still run when a SIGSEGV comes from an
// overflowed thread stack.
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kMaxFrames = 64;
constexpr size_t kPathMax = 4096;

// Everything the handler reads, written once by install_crash_handler.
struct HandlerState {
  // Fixed arrays, so the handler reads plain characters. install_crash_handler checks each length
  // against these sizes, terminator included.
  char report_path[kPathMax] = {};
  char report_folder[kPathMax] = {};
  char header[512] = {};
  char program[kPathMax] = {};
  // argv holds pointers into these strings. They are taken only after the last push_back, because
  // growing the vector could move the buffers of short strings. argv ends with nullptr for execve.
  std::vector<std::string> argv_storage;
  std::vector<char*> argv;
  // The same rule as argv_storage: envp points into these strings and ends with nullptr.
  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  bool restart = false;
  int64_t restart_after_ms = 0;  // monotonic; a crash before this does not restart
};

// Set once, as the last step before sigaction, and never freed, because a handler may read it at
// any time afterwards.
HandlerState* g_state = nullptr;
// 0 until a fatal signal enters the handler. exchange lets exactly one thread, or one nesting
// level, do the report.
std::atomic<int> g_entered{0};

// ---- async-signal-safe output ----

struct Out {
  int fd;
  // Writes until all bytes are out. A write that returns 0 or an error drops the rest of this
  // string.
  void text(const char* s) {
    size_t n = strlen(s);
    while (n > 0) {
      const ssize_t w = ::write(fd, s, n);
      if (w <= 0) return;
      s += w;
      n -= size_t(w);
    }
  }
  // Prints exactly digits hex digits, zero-padded, with at most 16 because of buf. For example,
  // hex(0xAB, 4) prints "00AB".
  void hex(uint64_t v, int digits) {
    char buf[17];
    for (int i = digits - 1; i >= 0; --i) {
      buf[i] = "0123456789ABCDEF"[v & 0xF];
      v >>= 4;
    }
    buf[digits] = 0;
    text(buf);
  }
  void dec(int64_t v) {
    char buf[24];
    int i = 23;
    buf[i] = 0;
    const bool negative = v < 0;
    // Negating v + 1 and adding 1 avoids overflow. For INT64_MIN this gives (2^63 - 1) + 1 = 2^63,
    // printed as -9223372036854775808.
    uint64_t u = negative ? uint64_t(-(v + 1)) + 1 : uint64_t(v);
    do {
      buf[--i] = char('0' + u % 10);
      u /= 10;
    } while (u);
    if (negative) buf[--i] = '-';
    text(buf + i);
  }
};

// Uses the monotonic clock, so the restart window is not moved by changes to the wall clock.
int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads memory that may not be mapped: the kernel answers EFAULT instead
// of a fault.
bool read_memory(uintptr_t address, void* out, size_t n) {
  iovec local{out, n};
  iovec remote{reinterpret_cast<void*>(address), n};
  // True only when the whole n bytes came back. An unmapped address makes the call fail rather
  // than fault.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(n);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

void write_registers(Out& o, const ucontext_t* uc, uintptr_t& pc, uintptr_t& sp) {
  pc = 0;
  sp = 0;
#if defined(__x86_64__)
  const greg_t* r = uc->uc_mcontext.gregs;
  pc = uintptr_t(r[REG_RIP]);
  sp = uintptr_t(r[REG_RSP]);
  struct Named {
    const char* name;
    int index;
  };
  static constexpr Named kRegs[] = {{" RAX: ", REG_RAX}, {" RBX: ", REG_RBX}, {" RCX: ", REG_RCX}, {" RDX: ", REG_RDX},
                                    {"\n RSI: ", REG_RSI}, {" RDI: ", REG_RDI}, {" RBP: ", REG_RBP}, {" RSP: ", REG_RSP},
                                    {"\n R8:  ", REG_R8}, {" R9:  ", REG_R9}, {" R10: ", REG_R10}, {" R11: ", REG_R11},
                                    {"\n R12: ", REG_R12}, {" R13: ", REG_R13}, {" R14: ", REG_R14}, {" R15: ", REG_R15},
                                    {"\n RIP: ", REG_RIP}, {" EFLAGS: ", REG_EFL}};
  o.text("Registers:\n");
  for (const Named& n : kRegs) {
    o.text(n.name);
    o.hex(uint64_t(r[n.index]), 16);
  }
  o.text("\n");
#elif defined(__aarch64__)
  pc = uintptr_t(uc->uc_mcontext.pc);
  sp = uintptr_t(uc->uc_mcontext.sp);
  o.text("Registers:\n PC: ");
  o.hex(pc, 16);
  o.text(" SP: ");
  o.hex(sp, 16);
  o.text("\n");
#else
  (void)uc;
  o.text("Registers: not recorded on this machine\n");
#endif
}

void write_report(int fd, int sig, const siginfo_t* info, const ucontext_t* uc) {
  Out o{fd};
  o.text("*** Vellox Crash Report ***\n");
  o.text(g_state->header);
  o.text("Signal ");
  o.dec(sig);
  o.text(" (");
  o.text(signal_name(sig));
  o.text(") code ");
  o.dec(info ? info->si_code : 0);
  // A positive si_code comes from the kernel and carries a fault address. Zero or negative means
  // kill or raise, where si_pid names the sender.
  if (info && info->si_code > 0) {
    o.text(" at ");
    o.hex(uint64_t(uintptr_t(info->si_addr)), 16);
  } else if (info) {
    o.text(" sent by process ");
    o.dec(info->si_pid);
  }
  o.text("\nProcess ");
  o.dec(getpid());
  o.text(", thread ");
  o.dec(gettid());
  o.text("\n");
  uintptr_t pc = 0, sp = 0;
  if (uc) write_registers(o, uc, pc, sp);

  o.text("\nBytes at the instruction pointer:\n");
  for (int i = 0; i < 24; ++i) {
    uint8_t b = 0;
    if (pc && read_memory(pc + uintptr_t(i), &b, 1)) {
      o.text(" ");
      o.hex(b, 2);
    } else {
      o.text(" ??");
    }
  }
  o.text("\n\nStack words:\n");
  for (int line = 0; line < 64 && sp; ++line) {
    bool any = false;
    for (int w = 0; w < 4; ++w) {
      uint64_t word = 0;
      if (read_memory(sp + uintptr_t((line * 4 + w) * 8), &word, 8)) {
        any = true;
        o.text(" ");
        o.hex(word, 16);
      } else {
        o.text(" ????????????????");
      }
    }
    o.text("\n");
    if (!any) break;
  }

  // The thread that received the signal, from here outward (the first
  // frames are this handler and the signal trampoline).
  o.text("\nBacktrace:\n");
  void* frames[kMaxFrames];
  // Its unwinder was already loaded by install_crash_handler, so this call does no first-use
  // loading here.
  const int n = backtrace(frames, kMaxFrames);
  for (int i = 0; i < n; ++i) {
    o.text(" #");
    o.dec(i);
    o.text(" ");
    o.hex(uint64_t(uintptr_t(frames[i])), 16);
    o.text("\n");
  }
  o.text("\nBacktrace symbols:\n");
  // Writes the symbol lines straight to fd, without building strings in memory.
  backtrace_symbols_fd(frames, n, fd);

  o.text("\nMemory map:\n");
  const int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char buf[4096];
    ssize_t got;
    // Reads one byte less than the buffer so the terminator fits, since text() measures with
    // strlen.
    while ((got = ::read(maps, buf, sizeof buf - 1)) > 0) {
      buf[got] = 0;
      o.text(buf);
    }
    ::close(maps);
  }
  o.text("\nSystem information:\n");
  utsname u{};
  if (uname(&u) == 0) {
    o.text(" ");
    o.text(u.sysname);
    o.text(" ");
    o.text(u.release);
    o.text(" ");
    o.text(u.machine);
    o.text("\n");
  }
}

// The child of the crashed process: waits until its parent has gone (and
// with it the instance socket and the settings folder's lock), then runs
// the program again. Only async-signal-safe calls.
[[noreturn]] void restart_when_parent_is_gone(pid_t parent) {
  // Nothing of the crashed process may reach the new one: its sockets
  // would hold the ports and its locks the settings folder.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
    for (int fd = 3; fd < 65536; ++fd) ::close(fd);
  // The handler's mask (every fatal signal, and what the thread blocked)
  // would outlive execve.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // Polls every 50 ms up to 600 times (at most 30 s). When the parent dies, the child is
  // reparented and getppid() changes.
  for (int i = 0; i < 600 && getppid() == parent; ++i) {
    timespec pause{0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  // envp carries the report variable pointing at this report, so the new run can find it.
  execve(g_state->program, g_state->argv.data(), g_state->envp.data());
  // Reached only when execve fails.
  _exit(127);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  // A second fatal signal, here or on another thread: the default action.
  if (g_entered.exchange(1) != 0 || !g_state) {
    signal(sig, SIG_DFL);
    raise(sig);
    // Ends the process if raise returns.
    _exit(128 + sig);
  }
  // Any further fatal signal ends the process the default way.
  for (int s : kSignals) signal(s, SIG_DFL);
  ::mkdir(g_state->report_folder, 0700);
  // O_NOFOLLOW refuses a symbolic link in place of the report. O_TRUNC overwrites an earlier
  // report of the same process.
  const int fd = ::open(g_state->report_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    write_report(fd, sig, info, static_cast<const ucontext_t*>(context));
    ::close(fd);
    Out err{2};
    err.text("vellox: crashed (");
    err.text(signal_name(sig));
    err.text("); report written to ");
    err.text(g_state->report_path);
    err.text(g_state->restart ? "; starting again\n" : "\n");
  } else {
    Out{2}.text("vellox: crashed. Unable to write a crash report.\n");
  }
  // Restarts only when a report was written, restart is on, and the restart window has passed.
  // restart_after_ms is 0 unless this run was itself a restart.
  if (fd >= 0 && g_state->restart && monotonic_ms() >= g_state->restart_after_ms) {
    const pid_t self = getpid();
    // The child never returns from this call. The parent carries on so that the signal can end it.
    if (fork() == 0) restart_when_parent_is_gone(self);
  }
  // The signal ends the process as it would have: a synchronous fault
  // comes back when the handler returns; a sent one is raised again.
  if (info && info->si_code <= 0) raise(sig);
}

// Expects 0 to 99. For example, 7 gives "07".
std::string two_digits(int v) { return std::string(1, char('0' + v / 10)) + char('0' + v % 10); }

}  // namespace

// Empty before a successful install.
std::u16string crash_report_path() {
  return g_state ? utf8_to_utf16(g_state->report_path) : std::u16string();
}

int install_crash_handler(const CrashHandlerSetup& setup) {
  // A second call keeps the first state and reports success.
  if (g_state) return err::ok;
  if (setup.report_folder.empty()) return err::path_not_found;
  // The folder itself is made by the handler, when there is a report.
  std::optional<std::u16string> program = program_path();
  if (!program) return err::path_not_found;

  auto* state = new HandlerState();
  // One report per process: the start time and the process id.
  const time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // Formatted as YYYYMMDD-HHMMSS in local time, taken from this call.
  const std::string stamp = std::to_string(local.tm_year + 1900) + two_digits(local.tm_mon + 1) +
                            two_digits(local.tm_mday) + "-" + two_digits(local.tm_hour) + two_digits(local.tm_min) +
                            two_digits(local.tm_sec);
  const std::string path = utf16_to_utf8(setup.report_folder) + "/vellox-crash-" + stamp + "-" +
                           std::to_string(getpid()) + ".txt";
  const std::string program8 = utf16_to_utf8(*program);
  const std::string header = setup.build_text + "\n";
  // Uses >= because each fixed array needs room for the terminator. The folder is a prefix of
  // path, so the path check bounds it too.
  if (path.size() >= kPathMax || program8.size() >= kPathMax || header.size() >= sizeof state->header) {
    delete state;
    return err::path_not_found;
  }
  std::memcpy(state->report_path, path.c_str(), path.size() + 1);
  const std::string folder8 = utf16_to_utf8(setup.report_folder);
  std::memcpy(state->report_folder, folder8.c_str(), folder8.size() + 1);
  std::memcpy(state->program, program8.c_str(), program8.size() + 1);
  std::memcpy(state->header, header.c_str(), header.size() + 1);

  state->argv_storage.push_back(program8);
  for (const std::string& a : setup.arguments) state->argv_storage.push_back(a);
  for (std::string& a : state->argv_storage) state->argv.push_back(a.data());
  state->argv.push_back(nullptr);
  // Drops any inherited report variable and adds one holding this process's report path, for the
  // restarted run.
  const std::string marker = std::string(kCrashReportVariable) + "=";
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, marker.c_str(), marker.size()) != 0) state->env_storage.push_back(*e);
  state->env_storage.push_back(marker + path);
  for (std::string& e : state->env_storage) state->envp.push_back(e.data());
  state->envp.push_back(nullptr);
  state->restart = setup.restart;
  // A restarted program that crashes again at once is left down.
  if (std::getenv(kCrashReportVariable))
    state->restart_after_ms =
        monotonic_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kCrashRestartQuiet).count();

  // Raises the soft core-file limit to the hard limit.
  if (setup.big_dump) {
    rlimit core{};
    if (getrlimit(RLIMIT_CORE, &core) == 0) {
      core.rlim_cur = core.rlim_max;
      setrlimit(RLIMIT_CORE, &core);
    }
  }
  // backtrace() loads its unwinder on first use: not in the handler.
  void* warm[2];
  backtrace(warm, 2);

  // Allocated once per process. sigaltstack applies only to the calling thread, so other threads
  // keep their own stack for the handler.
  static char* alt_stack = new char[kAltStackSize];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = kAltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    delete state;
    return map_errno(errno);
  }
  // Published before sigaction so that any signal delivered after install sees complete state.
  g_state = state;
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  // Blocks the other fatal signals on the handling thread while the handler runs.
  for (int s : kSignals) sigaddset(&sa.sa_mask, s);
  for (int s : kSignals) sigaction(s, &sa, nullptr);
  return err::ok;
}

std::optional<std::u16string> take_crash_report_of_last_run() {
  const char* value = std::getenv(kCrashReportVariable);
  // An empty value counts as no report.
  if (!value || !*value) return std::nullopt;
  std::u16string path = utf8_to_utf16(value);
  // The path is copied first, because value points into the environment that unsetenv changes.
  unsetenv(kCrashReportVariable);
  return path;
}

bool symbolise_crash_report(std::u16string_view path) {
  std::optional<std::string> text = read_whole_file(path);
  // An existing section returns false, so running this twice does not append a second list.
  if (!text || text->find("\nSymbolised backtrace:\n") != std::string::npos) return false;
  // Frames, then the map lines that hold them.
  std::vector<uint64_t> frames;
  {
    const size_t start = text->find("\nBacktrace:\n");
    if (start == std::string::npos) return false;
    // 12 is the length of "\nBacktrace:\n".
    std::istringstream in(text->substr(start + 12));
    std::string line;
    // Frame lines look like " #<n> <hex>". Reading stops at the first line without " #", which is
    // the blank line before "Backtrace symbols".
    while (std::getline(in, line) && line.rfind(" #", 0) == 0) {
      const size_t space = line.find(' ', 2);
      if (space == std::string::npos) break;
      // For example, " #3 00007F00AB12CD40" has its space after "3", and strtoull reads the rest
      // as hex.
      frames.push_back(std::strtoull(line.c_str() + space + 1, nullptr, 16));
    }
  }
  struct Mapping {
    uint64_t from, to, offset;
    std::string file;
  };
  std::vector<Mapping> maps;
  {
    const size_t start = text->find("\nMemory map:\n");
    const size_t end = text->find("\nSystem information:\n");
    if (start != std::string::npos) {
      // 13 is the length of "\nMemory map:\n". The substring ends before "System information" when
      // that section exists.
      std::istringstream in(text->substr(start + 13, end == std::string::npos ? std::string::npos : end - start - 13));
      std::string line;
      while (std::getline(in, line)) {
        Mapping m{};
        char perms[8] = {};
        char file[kPathMax] = {};
        unsigned long long from = 0, to = 0, offset = 0;
        // /proc/self/maps lines are start-end, perms, offset, device, inode and path. Only
        // mappings with an absolute file path are kept, so anonymous and bracketed regions are
        // skipped.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %4095[^\n]", &from, &to, perms, &offset, file) == 5 &&
            file[0] == '/') {
          m.from = from;
          m.to = to;
          m.offset = offset;
          m.file = file;
          maps.push_back(std::move(m));
        }
      }
    }
  }
  // Each frame's file and offset; one addr2line run per file.
  std::vector<std::string> where(frames.size(), "??");
  std::vector<std::string> files;
  std::vector<std::vector<size_t>> frames_of_file;
  std::vector<std::vector<std::string>> offsets_of_file;
  for (size_t i = 0; i < frames.size(); ++i) {
    // A return address points after its call: look up the call itself.
    const uint64_t pc = i == 0 ? frames[i] : frames[i] - 1;
    for (const Mapping& m : maps) {
      if (pc < m.from || pc >= m.to) continue;
      char offset[32];
      // The file offset is pc - from + offset. For example, pc 0x401234 in a mapping from 0x400000
      // with offset 0x1000 gives 0x2234.
      std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(pc - m.from + m.offset));
      size_t f = 0;
      while (f < files.size() && files[f] != m.file) ++f;
      if (f == files.size()) {
        files.push_back(m.file);
        frames_of_file.emplace_back();
        offsets_of_file.emplace_back();
      }
      frames_of_file[f].push_back(i);
      offsets_of_file[f].push_back(offset);
      where[i] = "?? (" + m.file + "+" + offset + ")";
      break;
    }
  }
  for (size_t f = 0; f < files.size(); ++f) {
    std::vector<std::string> args = {"addr2line", "-f", "-C", "-e", files[f]};
    args.insert(args.end(), offsets_of_file[f].begin(), offsets_of_file[f].end());
    // 60-second limit. A nonzero exit leaves this file's frames with the fallback text.
    const ProgramRun run = run_program(args, 60000);
    if (run.exit_code != 0) continue;
    // Two lines per address: the function, then file:line.
    std::istringstream in(run.output);
    for (size_t k = 0; k < frames_of_file[f].size(); ++k) {
      std::string function, line;
      // addr2line answers in the same order as the offsets given, so the k-th pair of lines
      // belongs to frames_of_file[f][k].
      if (!std::getline(in, function) || !std::getline(in, line)) break;
      where[frames_of_file[f][k]] =
          function + " at " + line + " (" + files[f] + "+" + offsets_of_file[f][k] + ")";
    }
  }
  std::string section = "\nSymbolised backtrace:\n";
  for (size_t i = 0; i < frames.size(); ++i) section += " #" + std::to_string(i) + " " + where[i] + "\n";
  // Rewrites the whole report with the section appended.
  return write_whole_file(path, *text + section);
}

}  // namespace vx::os
