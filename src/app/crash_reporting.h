#pragma once
// Crash reports for a running client (the window or the headless one): the
// fatal-signal handler writes them into "crash" in the settings folder and
// starts the program again with the same arguments; the start after a
// crash names the report and completes it with a symbolised backtrace on
// a thread of its own.
//
// Threading: install and the constructor on the main thread, before other
// threads start; the symbolising thread touches only the report file.
#include <optional>
#include <string>
#include <thread>

namespace vx {

// Installs the handler; false (and a line on stderr) when it cannot be.
bool install_crash_reporting(int argc, char** argv, bool big_dump);

class CrashReportOfLastRun {
 public:
  // Takes the report of the crashed run this start follows, if any, and
  // starts symbolising it.
  CrashReportOfLastRun();
  ~CrashReportOfLastRun();
  CrashReportOfLastRun(const CrashReportOfLastRun&) = delete;
  CrashReportOfLastRun& operator=(const CrashReportOfLastRun&) = delete;

  const std::optional<std::u16string>& path() const { return path_; }
  // What to tell the user.
  std::u16string message() const;

 private:
  std::optional<std::u16string> path_;
  std::thread symbolise_;
};

}  // namespace vx
