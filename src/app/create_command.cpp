/*
 * Runs the "--create" command. It parses the arguments into CreateOptions, lists the source, and
 * hashes it through a TorrentMaker on a DiskThread while the calling thread delivers completions,
 * polls stop signals and draws progress. It then encodes the .torrent, writes it to a ".new" file
 * and renames that over the target, and prints the info hash from a separately encoded info
 * dictionary. With --seed it hands the new file and its data folder to run_headless. create_main
 * must block the stop signals before run_create starts the disk thread.
 */
#include "app/create_command.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "app/headless.h"
#include "app/torrent_maker.h"
#include "base/format.h"
#include "base/sha1.h"
#include "base/text_codec.h"
#include "platform/error_codes.h"
#include "platform/file.h"
#include "platform/stop_signals.h"
#include "platform/sync.h"
#include "platform/terminal.h"
#include "platform/utf.h"

namespace vx {

namespace {

// finish() blanks kBarWidth + 24 columns, more than the widest bar line: "Hashing [" (9), 40
// cells, "] " (2) and a percentage.
constexpr int kBarWidth = 40;

std::string narrow(std::u16string_view text) { return os::utf16_to_utf8(text); }

void print(std::FILE* stream, const std::string& line) {
  std::fputs((line + "\n").c_str(), stream);
  std::fflush(stream);
}

// Names come from the file system: control characters could drive the
// terminal.
std::string printable(std::u16string_view text) {
  // Each UTF-16 unit is checked on its own: C0 controls, DEL and the C1 range become '?', and
  // surrogates pass through untouched.
  std::u16string safe(text);
  for (char16_t& c : safe)
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = u'?';
  return narrow(safe);
}

std::u16string absolute(std::u16string_view path) {
  std::error_code ec;
  // On failure the path comes back as given; otherwise lexically_normal folds "." and ".." parts.
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(narrow(path)), ec);
  if (ec) return std::u16string(path);
  return os::utf8_to_utf16(p.lexically_normal().string());
}

// Empty pieces are dropped: "a,,b," gives {"a","b"}, and "" or "," gives nothing, which the parser
// reports as "--tracker needs a URL".
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> urls;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string url = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!url.empty()) urls.push_back(std::move(url));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return urls;
}

// Only the text is folded to lower case (ASCII), so the prefix must already be lower-case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

class HashProgress {
 public:
  HashProgress(std::FILE* out, bool bar) : out_(out), bar_(bar) {}

  // In bar mode, a repeated permille is skipped, and later draws come at most every 100 ms; the
  // first draw always happens because shown_ is still false.
  void update(uint32_t permille) {
    if (bar_) {
      const auto now = std::chrono::steady_clock::now();
      if (permille == last_ || (shown_ && now - last_draw_ < std::chrono::milliseconds(100))) return;
      last_draw_ = now;
      // Example: permille 537 fills 537 * 40 / 1000 = 21 cells and leaves 19 dashes.
      const int filled = int(permille * kBarWidth / 1000);
      const std::string line = "\rHashing [" + std::string(size_t(filled), '#') +
                               std::string(size_t(kBarWidth - filled), '-') + "] " +
                               wide_to_utf8(wformat(u"%:.1d%%", permille));
      std::fputs(line.c_str(), out_);
      std::fflush(out_);
      shown_ = true;
    } else {
      // Plain mode prints once per 10% step: 537 gives 537 / 10 / 10 * 10 = 50, "Hashed 50%", and
      // 580 is then skipped because 580 / 100 == 537 / 100.
      if (shown_ && permille / 100 == last_ / 100) return;
      print(out_, "Hashed " + std::to_string(permille / 10 / 10 * 10) + "%");
      shown_ = true;
    }
    // A throttled bar call returns before this, so last_ keeps the last value drawn, not the last
    // one seen.
    last_ = permille;
  }

  // Blanks the bar and returns to column 0 so the result lines start clean; plain mode has nothing
  // to erase.
  void finish() {
    if (bar_ && shown_) {
      std::fputs(("\r" + std::string(kBarWidth + 24, ' ') + "\r").c_str(), out_);
      std::fflush(out_);
    }
  }

 private:
  std::FILE* out_;
  bool bar_;
  // UINT32_MAX never equals a real permille, so the first update(0) always draws.
  uint32_t last_ = UINT32_MAX;
  bool shown_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

struct OptionText {
  const char* name;
  const char* usage;
};

// Only the usage text: parse_create_options matches the option names on its own, so a new option
// needs both places.
constexpr OptionText kOptions[] = {
    {"--piece-length BYTES", "piece length, a power of two from 32768 to 16777216 (default: from the size)"},
    {"--tracker URL[,URL...]", "announce URL; each --tracker is one tier, commas separate URLs of a tier"},
    {"--comment TEXT", "comment stored in the torrent"},
    {"--private", "mark the torrent private"},
    {"--output FILE", "write the torrent to FILE (default: NAME.torrent in the working folder)"},
    {"--seed", "start seeding the new torrent at once (the headless client; Ctrl-C stops)"},
    {"--settings DIR", "with --seed: the client's settings folder"},
    {"--port N", "with --seed: the client's listening port"},
    {"--plain", "plain progress lines even on a terminal"},
    {"--help", "show this text"},
};

}  // namespace

std::string create_usage() {
  std::string text = "Usage: vellox --create PATH [OPTIONS]\n";
  for (const OptionText& o : kOptions) {
    std::string name = o.name;
    // Names are padded to 24 columns so the descriptions line up; longer names are not cut.
    name.resize(std::max<size_t>(name.size(), 24), ' ');
    text += "  " + name + " " + o.usage + "\n";
  }
  text += "Exit status: 0 when the torrent was written, 1 otherwise.\n";
  return text;
}

CreateParse parse_create_options(std::span<const std::u16string> args) {
  CreateParse r;
  CreateOptions& o = r.options;
  // Moves i onto the value so the loop skips it; at the end of the list it sets the error, which
  // also ends the loop through its condition.
  auto value = [&](size_t& i, const char* what) -> std::optional<std::u16string> {
    if (i + 1 >= args.size()) {
      r.error = std::string(what) + " needs a value";
      return std::nullopt;
    }
    return args[++i];
  };
  // Accepts decimal digits only, at most 10 of them, so 9,999,999,999 fits in uint64_t before the
  // range test; for --port, "65536" fails.
  auto number = [&](const std::u16string& v, uint64_t max, uint64_t& out) {
    out = 0;
    if (v.empty() || v.size() > 10) return false;
    for (char16_t c : v) {
      if (c < u'0' || c > u'9') return false;
      out = out * 10 + uint64_t(c - u'0');
    }
    return out <= max;
  };
  bool have_source = false;
  for (size_t i = 0; i < args.size() && r.error.empty(); ++i) {
    const std::u16string& a = args[i];
    if (a == u"--create") {
      // "--create --help" asks for this usage; it names no source.
      if (i + 1 < args.size() && (args[i + 1] == u"--help" || args[i + 1] == u"-h")) continue;
      if (auto v = value(i, "--create")) {
        o.source = *v;
        have_source = true;
      }
    } else if (a == u"--piece-length") {
      auto v = value(i, "--piece-length");
      uint64_t n = 0;
      // The error is already set; break leaves at once.
      if (!v) break;
      // The range is checked before the cast, so uint32_t(n) loses nothing.
      if (!number(*v, UINT32_MAX, n) || !valid_piece_length(uint32_t(n)))
        r.error = "--piece-length needs a power of two from 32768 to 16777216";
      else
        o.piece_length = uint32_t(n);
    } else if (a == u"--tracker") {
      if (auto v = value(i, "--tracker")) {
        std::vector<std::string> tier = split_commas(narrow(*v));
        if (tier.empty())
          r.error = "--tracker needs a URL";
        else
          o.tiers.push_back(std::move(tier));
      }
    } else if (a == u"--comment") {
      if (auto v = value(i, "--comment")) o.comment = *v;
    } else if (a == u"--private") {
      o.private_torrent = true;
    } else if (a == u"--output") {
      if (auto v = value(i, "--output")) {
        if (v->empty())
          r.error = "--output needs a file name";
        else
          o.output = *v;
      }
    } else if (a == u"--seed") {
      o.seed = true;
    } else if (a == u"--settings") {
      if (auto v = value(i, "--settings")) o.settings_folder = *v;
    } else if (a == u"--port") {
      auto v = value(i, "--port");
      uint64_t n = 0;
      if (!v) break;
      if (!number(*v, 65535, n))
        r.error = "--port needs a number from 0 to 65535";
      else
        o.port = uint16_t(n);
    } else if (a == u"--plain") {
      o.plain = true;
    } else if (a == u"--help" || a == u"-h") {
      o.help = true;
    } else {
      r.error = "unknown option " + narrow(a);
    }
  }
  // --help alone needs no source; any other run without --create fails.
  if (r.error.empty() && !have_source && !o.help) r.error = "--create needs a file or folder";
  return r;
}

int run_create(const CreateOptions& o, std::FILE* out, std::FILE* err) {
  // A tracker with another scheme only draws a warning; it is still written into the torrent.
  for (const auto& tier : o.tiers)
    for (const std::string& url : tier)
      if (!starts_with_nocase(url, "http://") && !starts_with_nocase(url, "https://") &&
          !starts_with_nocase(url, "udp://"))
        print(err, "vellox: warning: '" + url + "' is not an http://, https:// or udp:// tracker URL");

  // The callback only prints a note; it returns true to list_maker_source.
  MakerListing listing = list_maker_source(o.source, [err] {
    print(err, "vellox: note: the folder holds more than " + std::to_string(kMakerManyFiles) +
                   " files; the .torrent will be large");
    return true;
  });
  if (!listing.error.empty()) {
    print(err, "vellox: " + listing.error);
    return 1;
  }

  // The default name has no folder, so it resolves against the working folder.
  const std::u16string output =
      o.output ? *o.output : listing.source.name + u".torrent";
  // Refused before hours of hashing rather than after.
  {
    os::PathInfo info;
    // path_info returns 0 on success; an existing plain file is allowed and is replaced by the
    // rename below.
    if (os::path_info(output, info) == 0 && info.folder) {
      print(err, "vellox: Unable to save to '" + narrow(output) + "'. It is a folder.");
      return 1;
    }
  }

  DiskThread disk;
  os::AutoResetEvent wake;
  // Completions set the event so the wait below wakes early; otherwise the 50 ms timeout still
  // lets it poll signals and progress.
  disk.set_completion_notifier([&wake] { wake.set(); });
  if (!disk.start()) {
    print(err, "vellox: cannot start the disk thread");
    return 1;
  }

  TorrentMaker maker(disk);
  std::string why;
  if (!maker.start(listing.source, o.piece_length, why)) {
    print(err, "vellox: " + why);
    return 1;
  }
  const bool bar = !o.plain && os::is_terminal(err);
  HashProgress progress(err, bar);
  progress.update(0);
  // Completions are delivered on this thread; a stop signal, polled without blocking, only asks
  // the maker to cancel, and the loop runs until the maker reports finished.
  while (!maker.finished()) {
    wake.wait(50);
    disk.deliver_disk_completions();
    if (os::wait_for_stop_signal_for(0) != 0) maker.cancel();
    progress.update(maker.progress_permille());
  }
  // Waits up to 60000 ms for the disk thread before printing results.
  disk.stop(60000);
  // Cleared after the loop so the bar does not run into the messages that follow.
  progress.finish();

  if (maker.cancelled()) {
    print(err, "vellox: cancelled; nothing was written");
    return 1;
  }
  if (!maker.succeeded()) {
    print(err, "vellox: There was an error computing the hash. (" + os::error_text(maker.error_code()) + ")");
    return 1;
  }

  MakerOptions mo;
  mo.tiers = o.tiers;
  mo.comment = o.comment;
  mo.private_torrent = o.private_torrent;
  mo.creation_date = int64_t(std::time(nullptr));
  const std::string bytes = encode_torrent_file(maker.source(), maker.piece_length(), maker.hashes(), mo);
  // Written beside the target and renamed over it, so that a failed write
  // leaves neither a torn file nor a lost old one.
  const std::u16string fresh = output + u".new";
  int save_error = os::write_whole_file_result(fresh, bytes);
  if (save_error == 0) save_error = os::rename_path(fresh, output);
  if (save_error != 0) {
    // Reached for a failed write or a failed rename; in both cases the ".new" file is removed and
    // the old target is left as it was.
    os::remove_file(fresh);
    print(err, "vellox: Unable to save to '" + narrow(output) + "'. (" + os::error_text(save_error) + ")");
    return 1;
  }
  // Built from the same source, piece length, hashes and private flag as the file, so its SHA-1 is
  // the written torrent's info hash.
  const std::string info =
      encode_info_dictionary(maker.source(), maker.piece_length(), maker.hashes(), o.private_torrent);
  // Both names pass through printable because they may hold control characters.
  print(out, "Created " + printable(output) + ": " + printable(maker.source().name) + ", " +
                 std::to_string(maker.source().files.size()) + " file(s), " +
                 std::to_string(maker.source().total_size) + " bytes, " + std::to_string(maker.piece_count()) +
                 " pieces of " + std::to_string(maker.piece_length()) + " bytes");
  print(out, "Info hash: " + sha1_hex(sha1_hash(info.data(), info.size())));
  if (!o.seed) return 0;

  // The data is where it is: a folder's files go straight into the folder,
  // a single file sits in its own folder.
  HeadlessOptions h;
  h.torrents.push_back(absolute(output));
  std::u16string folder = absolute(maker.source().base_path);
  if (!maker.source().multi_file) {
    // A single file's folder is its parent: "/data/a.iso" gives "/data", and "/a.iso" (slash at 0)
    // gives "/".
    const size_t slash = folder.rfind(u'/');
    folder = slash == 0 ? u"/" : folder.substr(0, slash);
  }
  h.directory = folder;
  h.settings_folder = o.settings_folder;
  h.port = o.port;
  h.plain = o.plain;
  return run_headless(h, out, err);
}

int create_main(int argc, char** argv) {
  std::vector<std::u16string> args;
  // Arguments after the program name, as UTF-16.
  for (int i = 1; i < argc && argv && argv[i]; ++i) args.push_back(os::utf8_to_utf16(argv[i]));
  CreateParse parsed = parse_create_options(args);
  if (!parsed.error.empty()) {
    print(stderr, "vellox: " + parsed.error);
    std::fputs(create_usage().c_str(), stderr);
    // Status 2 marks a bad command line, apart from run_create's 1 for a failed run.
    return 2;
  }
  if (parsed.options.help) {
    std::fputs(create_usage().c_str(), stdout);
    return 0;
  }
  os::block_stop_signals();  // before the disk thread starts, so it inherits the mask
  return run_create(parsed.options, stdout, stderr);
}

}  // namespace vx
