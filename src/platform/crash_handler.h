#pragma once
// The fatal-signal handler. On SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it
// writes a text report (signal, registers, code bytes, stack words, the
// raw backtrace of the thread that received the signal and the memory map)
// into the report folder with async-signal-safe calls only, starts the
// program again with its own arguments once this process has gone, and
// lets the signal end this process as it would have without the handler.
//
// A second fatal signal while the handler runs (in it, or on another
// thread) takes the default action: no loop. A process that was itself
// restarted after a crash and crashes again within kCrashRestartQuiet is
// not restarted again.
//
// The restarted program finds the report's path in VELLOX_CRASH_REPORT;
// symbolise_crash_report() then adds function names and source lines to it
// (addr2line, outside any signal handler).
//
// Threading: install once, early on the main thread (the alternate signal
// stack is the main thread's). The handler runs on whichever thread
// received the signal and touches only state written before install
// returned.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vx::os {

inline constexpr const char* kCrashReportVariable = "VELLOX_CRASH_REPORT";
inline constexpr auto kCrashRestartQuiet = std::chrono::seconds(10);

struct CrashHandlerSetup {
  std::u16string report_folder;        // made (mode 0700) when a report is written
  std::string build_text;              // first line after the title
  std::vector<std::string> arguments;  // the restart's argv[1...]; the program is /proc/self/exe
  bool restart = true;
  bool big_dump = false;  // lift the core-file size limit (a full core file)
};

// A vx::err code; the handler is in place when it is err::ok.
int install_crash_handler(const CrashHandlerSetup& setup);

// The report this handler would write now (for tests and the message).
std::u16string crash_report_path();

// The report of the crashed run that started this one (VELLOX_CRASH_REPORT),
// or none; the variable is taken out of the environment, so that programs
// started from here do not see it.
std::optional<std::u16string> take_crash_report_of_last_run();

// Appends "Symbolised backtrace:" to the report: each frame's function and
// file:line through addr2line. False when the report cannot be read or
// already has the section.
bool symbolise_crash_report(std::u16string_view path);

}  // namespace vx::os
