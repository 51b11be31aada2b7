#include "app/program.h"

#include <cstdio>
#include <string>

#include "app/check_command.h"
#include "app/command_line.h"
#include "app/create_command.h"
#include "app/headless.h"
#include "app/show_command.h"
#include "app/single_instance.h"
#include "config/settings_folder.h"
#include "platform/error_codes.h"
#include "platform/stop_signals.h"
#include "platform/utf.h"

namespace vx {
namespace {

std::u16string widen_ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

void print_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

std::string narrow(std::u16string_view text) { return os::utf16_to_utf8(text); }

// Placeholder for the updater's install step until the updater exists.
int run_install_step(const std::u16string& target) {
  print_line(stdout, "The install step of the updater is not available in this build (target " +
                         narrow(target) + ").");
  return 0;
}

// What a hand-off looks like while there is no engine to add it to.
void print_hand_off(const HandOff& hand_off) {
  if (!hand_off.torrent) {
    print_line(stdout, "Received nothing");
    return;
  }
  std::string line = "Received: " + narrow(*hand_off.torrent);
  if (hand_off.directory) line += " in " + narrow(*hand_off.directory);
  print_line(stdout, line);
}

// The running program. For now it only answers other starts until it is
// asked to stop; the engine and the window plug in here.
int run_client(const InstanceChannel& channel) {
  os::block_stop_signals();  // before any thread starts, so they inherit it
  InstanceReceiver receiver;
  if (channel.error != err::ok) {
    print_line(stderr, "vellox: no single-instance channel (error " +
                           std::to_string(channel.error) + ")");
  } else if (int e = receiver.start(channel.path, print_hand_off); e != err::ok) {
    print_line(stderr, "vellox: cannot listen at " + narrow(channel.path) + " (error " +
                           std::to_string(e) + ")");
  }
  os::wait_for_stop_signal();
  receiver.stop();
  return 0;
}

}  // namespace

std::u16string version_window_name() {
  return widen_ascii("Vellox " + std::to_string(version_major) + "." +
                     std::to_string(version_minor) + "." + std::to_string(version_patch) +
                     " BETA");
}

std::u16string version_title_line() {
  return version_window_name() + widen_ascii(" (build " + std::to_string(build_number) + ") ");
}

int program_main(int argc, char** argv, WindowRunner run_window) {
  ParseResult parsed = parse_command_line(entries_from_argv(argc, argv));
  if (!parsed.error.empty()) {
    print_line(stderr, "vellox: " + parsed.error);
    std::fputs(command_line_usage().c_str(), stderr);
    return 2;
  }
  set_startup_options(std::move(parsed.options));
  const StartupOptions& options = startup_options();
  if (options.create) return create_main(argc, argv);
  if (options.headless) return headless_main(argc, argv);
  if (options.show_help) {
    std::fputs(command_line_usage().c_str(), stdout);
    std::fputs(("\n" + headless_usage()).c_str(), stdout);
    std::fputs(("\n" + create_usage()).c_str(), stdout);
    return 0;
  }
  if (options.show_version) {
    std::u16string title = version_title_line();
    while (!title.empty() && title.back() == u' ') title.pop_back();
    print_line(stdout, narrow(title));
    return 0;
  }
  if (options.show_torrent) return run_show_command(*options.show_torrent, stdout);
  if (options.check_torrent)
    return run_check_command(*options.check_torrent, options.directory, stdout, stderr);
  if (options.autoupdate_target) return run_install_step(*options.autoupdate_target);

  // The settings folder comes first: --settings decides the channel.
  SettingsFolderChoice choice = choose_settings_folder(options.settings_folder);
  if (choice.error != err::ok) {
    print_line(stderr, "vellox: cannot use the settings folder (error " +
                           std::to_string(choice.error) + ")");
    return 1;
  }
  set_settings_folder(std::move(choice.folder));

  InstanceChannel channel = instance_channel(settings_folder());
  if (!options.recover && channel.error == err::ok &&
      find_running_instance_and_hand_off(channel.path, options))
    return 0;
  if (run_window) {
    const int code = run_window(argc, argv, options, channel);
    if (code != kNoWindow) return code;
  }
  return run_client(channel);
}

}  // namespace vx
