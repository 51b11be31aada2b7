/*
 * Installs the fatal-signal handler for a running client and reports a crash of the previous run.
 * install_crash_reporting fills the handler setup with a report folder under the settings folder,
 * a build line and this start's arguments. CrashReportOfLastRun takes any pending report path when
 * it is built and symbolises it on its own thread, which the destructor joins.
 */
#include "app/crash_reporting.h"

#include <cstdio>
#include <vector>

#include "app/program.h"
#include "config/settings_folder.h"
#include "platform/crash_handler.h"
#include "platform/error_codes.h"
#include "platform/utf.h"

namespace vx {

bool install_crash_reporting(int argc, char** argv, bool big_dump) {
  os::CrashHandlerSetup setup;
  setup.report_folder = settings_folder().path + u"crash";
  std::u16string title = version_title_line();
  while (!title.empty() && title.back() == u' ') title.pop_back();
  setup.build_text = "Build: " + os::utf16_to_utf8(title);
  // argv[0] is skipped; the copy stops at the first null entry even if argc counts more.
  for (int i = 1; i < argc && argv && argv[i]; ++i) setup.arguments.push_back(argv[i]);
  setup.big_dump = big_dump;
  const int e = os::install_crash_handler(setup);
  if (e != err::ok) {
    std::fprintf(stderr, "vellox: crash reports are off: cannot use %s (error %d)\n",
                 os::utf16_to_utf8(setup.report_folder).c_str(), e);
    return false;
  }
  return true;
}

CrashReportOfLastRun::CrashReportOfLastRun() : path_(os::take_crash_report_of_last_run()) {
  // The lambda holds its own copy of the path, so the thread never reads path_.
  if (path_) symbolise_ = std::thread([path = *path_] { os::symbolise_crash_report(path); });
}

CrashReportOfLastRun::~CrashReportOfLastRun() {
  if (symbolise_.joinable()) symbolise_.join();
}

std::u16string CrashReportOfLastRun::message() const {
  if (!path_) return {};
  return u"Vellox has crashed, and Vellox was started again.\n\nA crash report has been saved as: " + *path_ +
         u"\nIt stays on this computer; nothing was sent.";
}

}  // namespace vx
