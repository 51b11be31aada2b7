// A running instance that receives SIGSEGV or SIGABRT writes its crash
// report (registers, stack, a backtrace, symbolised by the start that
// follows) into the settings folder and comes back by itself, with its
// torrents and their progress. A second crash soon after such a restart is
// not restarted again, so a program that crashes at start cannot loop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app_test_support.h"
#include "platform/crash_handler.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::EnvOverride;
using test::TempFolder;

const std::string program = VELLOX_PROGRAM;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The processes running the program with this settings folder (the
// restarted instance is no child of the test).
std::vector<pid_t> instances_of(const std::string& settings) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(e.path() / "cmdline");
    if (cmdline.find(program + '\0') != 0 || cmdline.find('\0' + settings + '\0') == std::string::npos) continue;
    // Not a zombie.
    const std::string stat = read_file(e.path() / "stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
    found.push_back(pid_t(std::stol(name)));
  }
  return found;
}

std::optional<std::string> control(const std::string& settings, std::vector<std::string> words) {
  std::vector<std::string> args = {program, "--control", "--settings", settings};
  args.insert(args.end(), words.begin(), words.end());
  ChildProcess p(args);
  if (!p.started()) return std::nullopt;
  std::string out;
  while (auto line = p.read_line(20s)) out += *line + "\n";
  if (p.wait(20s) != 0) return std::nullopt;
  return out;
}

// Waits until the instance answers with the torrent complete; its pid.
std::optional<pid_t> wait_for_instance(const std::string& settings, ChildProcess& first) {
  for (int i = 0; i < 240; ++i) {
    while (first.read_line(0ms)) {
    }  // keep the inherited pipe drained
    const std::vector<pid_t> pids = instances_of(settings);
    if (pids.size() == 1) {
      const std::string listed = control(settings, {"list"}).value_or("");
      if (listed.find("|200000|1000|") != std::string::npos) return pids[0];
    }
    std::this_thread::sleep_for(250ms);
  }
  return std::nullopt;
}

std::vector<fs::path> reports(const std::string& settings) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(settings + "/crash", ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CrashReports, SegvAndAbortWriteAReportAndTheInstanceComesBackWithItsTorrents) {
  TempFolder root;
  const std::string settings = root / "settings";
  test::write_data_file(root / "dl/eta.bin", 200000, 13);
  test::make_torrent_file(root / "dl/eta.bin", root / "eta.torrent");
  EnvOverride runtime("XDG_RUNTIME_DIR", std::nullopt);
  EnvOverride sanitizer("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
                                        "handle_abort=0:allow_user_segv_handler=1");
  EnvOverride inherited(os::kCrashReportVariable, std::nullopt);

  ChildProcess first({program, "--headless", "--plain", "--settings", settings, "--port", "0", "--directory",
                      root / "dl", root / "eta.torrent"});
  ASSERT_TRUE(first.started());
  // Whatever happens, nothing of ours is left running.
  struct Reaper {
    std::string settings;
    ~Reaper() {
      for (pid_t pid : instances_of(settings)) kill(pid, SIGKILL);
    }
  } reaper{settings};

  std::optional<pid_t> pid = wait_for_instance(settings, first);
  ASSERT_TRUE(pid) << "the instance never listed its complete torrent";
  ASSERT_TRUE(fs::exists(settings + "/resume.dat"));

  struct Round {
    int signal;
    const char* name;
  };
  for (const Round r : {Round{SIGSEGV, "SIGSEGV"}, Round{SIGABRT, "SIGABRT"}}) {
    SCOPED_TRACE(r.name);
    const size_t before = reports(settings).size();
    if (r.signal == SIGABRT) {
      // A crash right after a restart is left down: this one comes later.
      std::this_thread::sleep_for(os::kCrashRestartQuiet + 500ms);
    }
    ASSERT_EQ(kill(*pid, r.signal), 0);
    if (r.signal == SIGSEGV) EXPECT_EQ(first.wait(30s), -SIGSEGV);

    const std::optional<pid_t> next = wait_for_instance(settings, first);
    ASSERT_TRUE(next) << "the instance did not come back";
    EXPECT_NE(*next, *pid);
    pid = next;

    const std::vector<fs::path> now = reports(settings);
    ASSERT_EQ(now.size(), before + 1);
    const fs::path report = now.back();
    EXPECT_EQ(fs::status(report).permissions() & fs::perms::others_read, fs::perms::none);
    std::string text = read_file(report);
    EXPECT_EQ(text.rfind("*** Vellox Crash Report ***\nBuild: Vellox 1.2.3 BETA (build 358)\n", 0), 0u) << text;
    EXPECT_NE(text.find(std::string("Signal ") + std::to_string(r.signal) + " (" + r.name + ")"), std::string::npos);
    EXPECT_NE(text.find("\nBacktrace:\n #0 "), std::string::npos);
    EXPECT_NE(text.find("\nMemory map:\n"), std::string::npos);
    // The start after the crash adds the names of the functions.
    for (int i = 0; i < 240 && text.find("\nSymbolised backtrace:\n") == std::string::npos; ++i) {
      std::this_thread::sleep_for(250ms);
      text = read_file(report);
    }
    EXPECT_NE(text.find("\nSymbolised backtrace:\n #0 "), std::string::npos);
    EXPECT_NE(text.find(" at "), std::string::npos) << "no frame was symbolised";
  }

  // A crash within the quiet time after a restart stays down.
  const size_t before = reports(settings).size();
  ASSERT_EQ(kill(*pid, SIGSEGV), 0);
  for (int i = 0; i < 120 && !instances_of(settings).empty(); ++i) std::this_thread::sleep_for(250ms);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(instances_of(settings).empty()) << "restarted again";
  EXPECT_EQ(reports(settings).size(), before + 1);
  EXPECT_EQ(read_file(root / "dl/eta.bin").size(), 200000u);
}

}  // namespace
}  // namespace vx
