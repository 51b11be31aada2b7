/*
 * Runs `vellox --control`: reads the arguments into a settings folder and a list of words, turns
 * the words into one ControlRecord, sends it to the instance of that settings folder and reports
 * its four-byte answer. The command numbers and operations chosen here match the ones
 * run_control_request dispatches on. For list and get, the answer text travels through a private
 * temporary file whose path rides in the record; the instance writes into it, and this side prints
 * it and then removes it. Usage errors exit with 2; a refused or absent instance and an unknown
 * handle exit with 1.
 */
#include "app/control_command.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "app/control_request.h"
#include "config/settings_folder.h"
#include "engine/magnet_uri.h"
#include "app/single_instance.h"
#include "platform/error_codes.h"
#include "platform/file.h"
#include "platform/utf.h"

namespace vx {

namespace {

struct Parsed {
  std::optional<std::u16string> settings_folder;
  std::vector<std::string> words;
  std::string error;
  bool help = false;
};

Parsed parse(int argc, char** argv) {
  Parsed p;
  // Every argument other than --control, --help/-h and --settings with its folder becomes a word;
  // the first word and the word count then choose the command.
  for (int i = 1; i < argc && argv[i]; ++i) {
    const std::string a = argv[i];
    if (a == "--control") continue;
    if (a == "--help" || a == "-h") {
      p.help = true;
      continue;
    }
    if (a == "--settings") {
      // A missing or empty folder stops reading, so later arguments are not collected.
      if (i + 1 >= argc || !argv[i + 1] || !*argv[i + 1]) {
        p.error = "--settings needs a folder";
        break;
      }
      p.settings_folder = os::utf8_to_utf16(argv[++i]);
      continue;
    }
    p.words.push_back(a);
  }
  return p;
}

bool number(const std::string& text, uint32_t& out) {
  // Ten digits at most, so the 64-bit sum cannot overflow before the range check; "4294967296"
  // passes the length test but fails that check, and signs or spaces are refused outright.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  out = uint32_t(v);
  return true;
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

std::string unknown_handle_text(const std::string& word) {
  std::string shown;
  // Control characters are shown as '?' so the echoed word prints no raw control bytes.
  for (char c : word) shown.push_back(c >= 0x20 && c != 0x7f ? c : '?');
  return "vellox: no torrent has the handle " + shown +
         " (a handle is the number at the start of a line of `vellox --control list`)\n";
}

}  // namespace

std::string control_usage() {
  return "Usage: vellox --control [--settings DIR] COMMAND\n"
         "Sends one request to the running instance (the window or vellox --headless) of the\n"
         "settings folder and prints its answer.\n"
         "  list                           one line per torrent: handle|first piece hash|size|progress|up|down|left|name\n"
         "  add FILE|MAGNET [DIR]          add a torrent (into DIR); prints its handle\n"
         "  start|stop|pause|remove HANDLE act on a listed torrent (remove keeps data and .torrent)\n"
         "  get SETTING                    print a setting's value\n"
         "  set SETTING VALUE              change a setting (apply makes the engine use it)\n"
         "  apply                          apply the settings to the engine\n"
         "  exit                           end the running instance\n";
}

int control_main(int argc, char** argv, std::FILE* out, std::FILE* err) {
  Parsed p = parse(argc, argv);
  // Help wins over everything, even a --settings error.
  if (p.help) {
    std::fputs(control_usage().c_str(), out);
    return 0;
  }
  const std::vector<std::string>& w = p.words;
  ControlRecord r;
  bool wants_output = false;
  bool not_a_handle = false;
  // Counts the command word too: need(2) means the command plus one argument.
  auto need = [&](size_t n) { return w.size() == n; };
  if (p.error.empty() && !w.empty()) {
    const std::string& c = w[0];
    uint32_t handle = 0;
    if (c == "list" && need(1)) {
      r.command = 4;
      wants_output = true;
    } else if (c == "add" && (need(2) || need(3))) {
      r.command = 2;
      // A magnet link is sent as it stands.
      r.name = looks_like_magnet(w[1]) ? w[1] : absolute(w[1]);
      if (w.size() == 3) r.value = absolute(w[2]);
      if (r.name.size() >= kControlTextSize || r.value.size() >= kControlTextSize) p.error = "path too long";
    } else if ((c == "start" || c == "stop" || c == "pause" || c == "remove") && need(2) && number(w[1], handle)) {
      r.command = 3;
      r.operation = c == "start" ? 1 : c == "stop" ? 2 : c == "pause" ? 3 : 4;
      r.handle = handle;
    } else if ((c == "start" || c == "stop" || c == "pause" || c == "remove") && need(2)) {
      // An info hash or a name is no handle: no torrent has it.
      not_a_handle = true;
    } else if (c == "get" && need(2)) {
      r.command = 5;
      r.name = w[1];
      wants_output = true;
    } else if (c == "set" && need(3)) {
      r.command = 6;
      r.name = w[1];
      r.value = w[2];
    } else if (c == "apply" && need(1)) {
      r.command = 7;
    } else if (c == "exit" && need(1)) {
      r.command = 1;
    } else {
      p.error = "unknown control command";
    }
    // put_field keeps the last byte of each slot for the terminating zero, so text that fills a
    // slot would arrive cut off; it is refused here instead.
    if (r.name.size() >= kControlTextSize || r.value.size() >= kControlTextSize) p.error = "text too long";
  } else if (p.error.empty()) {
    p.error = "a control command is needed";
  }
  if (!p.error.empty()) {
    std::fputs(("vellox: " + p.error + "\n" + control_usage()).c_str(), err);
    return 2;
  }
  // Reported after usage errors but before any settings folder or instance is touched, with the
  // same message and exit 1 as a handle the instance does not list.
  if (not_a_handle) {
    std::fputs(unknown_handle_text(w[1]).c_str(), err);
    return 1;
  }

  SettingsFolderChoice choice = choose_settings_folder(p.settings_folder);
  if (choice.error != err::ok) {
    std::fprintf(err, "vellox: cannot use the settings folder (error %d)\n", choice.error);
    return 1;
  }
  const InstanceChannel channel = instance_channel(choice.folder);
  if (channel.error != err::ok) {
    std::fprintf(err, "vellox: no instance channel (error %d)\n", channel.error);
    return 1;
  }
  std::u16string output;
  if (wants_output) {
    // Created before sending because the instance writes only into a file that already exists.
    if (os::create_private_temp_file(output) != err::ok) {
      std::fputs("vellox: cannot create a file for the answer\n", err);
      return 1;
    }
    r.output_file = os::utf16_to_utf8(output);
  }
  const std::vector<uint8_t> record = encode_control_record(r);
  // Exactly four answer bytes are expected; any other count is treated as no answer.
  InstanceAnswer answer = send_instance_request(channel.path, kControlTag, record, 4);
  int status = 0;
  if (answer.error != err::ok || answer.bytes.size() != 4) {
    std::fputs("vellox: no running instance answered\n", err);
    status = 1;
  } else {
    // Little-endian, the same byte order as the record's own integers.
    const int32_t result = int32_t(uint32_t(answer.bytes[0]) | uint32_t(answer.bytes[1]) << 8 |
                                   uint32_t(answer.bytes[2]) << 16 | uint32_t(answer.bytes[3]) << 24);
    if (r.command == 2) {
      // For add the answer is the new torrent's handle, 0 meaning not added, so it is printed
      // unsigned instead of being compared with kControlOk.
      if (result == 0) {
        std::fputs("vellox: the torrent was not added\n", err);
        status = 1;
      } else {
        std::fprintf(out, "%u\n", uint32_t(result));
      }
    } else if (r.command == 3 && result == kControlNotListed) {
      std::fputs(unknown_handle_text(w[1]).c_str(), err);
      status = 1;
    } else if (result != kControlOk) {
      std::fprintf(err, "vellox: the instance answered %d\n", result);
      status = 1;
    } else if (wants_output) {
      std::optional<std::string> text = os::read_whole_file(output);
      // The instance writes a lone zero byte for an empty list, which prints nothing; a get answer
      // gets its own newline, while list lines already end in one.
      if (text && !(text->size() == 1 && (*text)[0] == '\0')) {
        std::fputs(text->c_str(), out);
        if (r.command == 5) std::fputs("\n", out);
      }
    }
  }
  // Removed on every path once it was made, whatever the answer was.
  if (!output.empty()) os::remove_file(output);
  return status;
}

}  // namespace vx
