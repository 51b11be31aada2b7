#pragma once
// settings.dat: one bencoded dictionary from setting keys to values, saved
// with ".new"/".old" backups. Loading retries a file held by another
// process and tells the user when a backup had to stand in.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/asker.h"
#include "base/bencode.h"
#include "config/settings.h"

namespace vx {

// How a load with recovery ended.
enum class FileLoadOutcome {
  loaded,    // the file itself
  restored,  // a ".new" or ".old" backup; the user was told
  none,      // nothing usable, or the user chose Ignore: use defaults
  aborted,   // the user chose Abort: end the program with exit code 1
};

inline constexpr std::u16string_view kFileInUseText =
    u"The file '%s' is in use by another process and can't be opened.";
inline constexpr std::u16string_view kFileRecoveredText =
    u"The file '%s' was damaged/missing. It has been recovered.";
// A damaged copy that was set aside (the damaged file, then its new name).
inline constexpr std::u16string_view kFileKeptAsBadText =
    u"The file '%s' was damaged and could not be read. It has been kept as '%s'.";

// Logs and tells the user (one warning each) of damaged copies that were
// set aside as "*.bad" (see load_bencoded_file).
void tell_set_aside(const std::vector<std::u16string>& set_aside, Asker* asker = nullptr,
                    std::u16string_view text = kFileKeptAsBadText);

// Who answers, how to wait, and the two messages (translations may replace
// them; each has one "%s" for the full path).
struct FileRecovery {
  Asker* asker = nullptr;                    // current_asker() when null
  std::function<void(uint32_t ms)> sleep;    // the system's sleep when empty
  std::u16string_view in_use_text = kFileInUseText;
  std::u16string_view recovered_text = kFileRecoveredText;
  std::u16string_view kept_text = kFileKeptAsBadText;
};

// Attempts after which a file still in use is put to the user; every later
// failed attempt asks again. Attempts are 200 ms apart.
inline constexpr int kInUseQuietAttempts = 5;
inline constexpr uint32_t kInUseRetryMs = 200;

// Loads `path` with its backups (see load_bencoded_file). While a candidate
// is in use: after the fifth failed attempt and every later one the user
// chooses Abort, Retry or Ignore; Ignore counts as no file. A backup that
// stood in is reported once with a warning. Damaged copies are set aside as
// "*.bad": logged when a backup stood in, otherwise also told to the user.
FileLoadOutcome load_with_recovery(std::u16string_view path,
                                   const std::function<bool(std::string_view)>& reader,
                                   const FileRecovery& recovery = {});

// Gives every row its stored value from `dict` when present with the right
// type, else its default (blob and byte rows keep what they hold). A null
// or non-dictionary `dict` gives every row its default the same way.
void read_settings(Settings& s, const BencValue* dict);

// The dictionary to save: texts, blobs, byte strings, int64 and ascii rows
// always; int32, number and bool rows only when they differ from their
// default.
BencValue settings_to_bencode(const Settings& s);
std::string encode_settings(const Settings& s);

// Loads `path` into `s` (defaults when nothing usable is found). On
// `aborted` the settings are left as they were.
FileLoadOutcome load_settings_file(Settings& s, std::u16string_view path,
                                   const FileRecovery& recovery = {});
// Saves with backups; a failed write leaves the previous file in place.
bool save_settings_file(const Settings& s, std::u16string_view path);

// The process's settings and settings.dat in the settings folder. The
// caller ends the program with exit code 1 on `aborted`.
FileLoadOutcome load_settings();
bool save_settings();

}  // namespace vx
