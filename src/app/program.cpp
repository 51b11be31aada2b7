#include "app/program.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "app/check_command.h"
#include "app/command_line.h"
#include "app/create_command.h"
#include "app/desktop_integration.h"
#include "app/control_command.h"
#include "app/headless.h"
#include "app/settings_lock.h"
#include "app/show_command.h"
#include "app/single_instance.h"
#include "config/settings_folder.h"
#include "platform/error_codes.h"
#include "platform/file.h"
#include "platform/user_dirs.h"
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

// Without a window to show, a start that is not handed over has nothing to
// do: it says how to run without one instead of waiting silently.
int explain_headless_use(const StartupOptions& options) {
  std::string text = "vellox: no display to show the window on; run it without one:\n";
  if (options.torrent)
    text += "  vellox --headless " + narrow(*options.torrent) + "\n";
  else
    text += "  vellox --headless [--directory DIR] TORRENT-FILE...\n";
  text += "(vellox --help lists every option)";
  print_line(stderr, text);
  return 2;
}

// What a second start hands over: absolute paths (the running instance
// has its own working folder), and for --directory the torrent's own
// folder as that rule gives it, since a hand-off's folder is taken as it is.
StartupOptions hand_off_of(const StartupOptions& options) {
  StartupOptions out = options;
  if (out.torrent && !is_url(*out.torrent)) out.torrent = absolute_path(*out.torrent);
  if (out.directory) {
    out.directory = absolute_path(*out.directory);
    if (out.directory_is_chosen_folder && out.torrent && !is_url(*out.torrent))
      out.directory = hand_off_directory(*out.torrent, *out.directory);
  }
  return out;
}

}  // namespace

bool display_named() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (std::optional<std::u16string> value = os::get_env(name); value && !value->empty()) return true;
  return false;
}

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
  if (options.control) return control_main(argc, argv, stdout, stderr);
  if (options.create) return create_main(argc, argv);
  if (options.headless) return headless_main(argc, argv);
  if (options.show_help) {
    std::fputs(command_line_usage().c_str(), stdout);
    std::fputs(("\n" + headless_usage()).c_str(), stdout);
    std::fputs(("\n" + create_usage()).c_str(), stdout);
    std::fputs(("\n" + control_usage()).c_str(), stdout);
    std::fputs(("\n" + command_line_compat_usage()).c_str(), stdout);
    return 0;
  }
  if (options.show_version) {
    std::u16string title = version_title_line();
    while (!title.empty() && title.back() == u' ') title.pop_back();
    print_line(stdout, narrow(title));
    return 0;
  }
  if (options.associate) {
    if (make_torrent_handler()) {
      print_line(stdout, "Vellox now opens .torrent files and magnet links.");
      return 0;
    }
    print_line(stderr, "vellox: could not make Vellox the default program (is xdg-mime installed?)");
    return 1;
  }
  if (options.show_torrent) return run_show_command(*options.show_torrent, stdout);
  if (options.check_torrent)
    return run_check_command(*options.check_torrent, options.directory, stdout, stderr);
  if (options.autoupdate_target) return run_install_step(*options.autoupdate_target);
  if (options.torrent && !options.recover && !is_url(*options.torrent) && !os::file_exists(*options.torrent)) {
    print_line(stderr, "vellox: no such file: " + narrow(*options.torrent));
    return 2;
  }

  // The settings folder comes first: --settings decides the channel.
  SettingsFolderChoice choice = choose_settings_folder(options.settings_folder);
  if (choice.error != err::ok) {
    print_line(stderr, "vellox: cannot use the settings folder (error " +
                           std::to_string(choice.error) + ")");
    return 1;
  }
  set_settings_folder(std::move(choice.folder));

  InstanceChannel channel = instance_channel(settings_folder());
  std::function<bool()> hand_off;
  if (!options.recover)
    hand_off = [&] { return find_running_instance_and_hand_off(channel.path, hand_off_of(options)); };
  if (channel.error == err::ok && (!run_window || !display_named())) {
    // No window can run, so nothing is loaded: hand over or explain,
    // without waiting for the folder's lock.
    if (hand_off && hand_off()) return 0;
    return explain_headless_use(options);
  }
  // Held until the window closes: no other start loads these settings.
  const SettingsClaim claim = claim_settings_folder(settings_folder(), channel, hand_off);
  if (claim.result == SettingsClaim::Result::handed_off) return 0;
  if (claim.result == SettingsClaim::Result::refused) {
    print_line(stderr, "vellox: " + claim.message);
    return 1;
  }
  if (run_window) {
    const int code = run_window(argc, argv, options, channel);
    if (code != kNoWindow) return code;
  }
  return explain_headless_use(options);
}

}  // namespace vx
