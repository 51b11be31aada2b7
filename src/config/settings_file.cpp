/*
 * Reads and writes settings.dat through the row table. load_with_recovery wraps load_bencoded_file
 * in a retry loop for a file in use and shows the messages for set-aside or restored copies.
 * load_settings_file gives it a reader that parses into a local dictionary, and read_settings then
 * copies each row's value or default into the Settings. Saving runs the other way:
 * settings_to_bencode builds the dictionary, encode_settings serializes it and save_bencoded_file
 * writes it. load_settings and save_settings bind both steps to the process's settings and the
 * folder's settings.dat.
 */
#include "config/settings_file.h"

#include <algorithm>
#include <optional>

#include "base/bencode_file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/text_codec.h"
#include "config/settings_folder.h"
#include "platform/clock.h"

namespace vx {

FileLoadOutcome load_with_recovery(std::u16string_view path,
                                   const std::function<bool(std::string_view)>& reader,
                                   const FileRecovery& recovery) {
  Asker& asker = recovery.asker ? *recovery.asker : current_asker();
  const auto pause = [&](uint32_t ms) {
    if (recovery.sleep) {
      recovery.sleep(ms);
    } else {
      os::sleep_ms(ms);
    }
  };

  // The same set_aside vector is passed to every attempt, so damaged copies found on any retry are
  // all reported at the end.
  int failed = 0;
  std::vector<std::u16string> set_aside;
  int result = load_bencoded_file(path, reader, &set_aside);
  while (result == bencoded_load::unreadable) {
    ++failed;
    // Example: attempts one to four fail quietly with 200 ms pauses, 800 ms in all. The fifth
    // failure and every one after it asks the user. Retry, or any answer other than Abort and
    // Ignore, loops again.
    if (failed >= kInUseQuietAttempts) {
      const int answer = asker.ask(wformat(recovery.in_use_text, path), ask::caption,
                                   ask::abort_retry_ignore | ask::icon_warning);
      if (answer == ask::answer_abort) return FileLoadOutcome::aborted;
      if (answer == ask::answer_ignore) return FileLoadOutcome::none;
    }
    pause(kInUseRetryMs);
    result = load_bencoded_file(path, reader, &set_aside);
  }
  if (result == bencoded_load::restored) {
    // One warning: the recovery's. Where the damaged copy went is logged.
    for (const std::u16string& bad : set_aside)
      log_text(wformat(recovery.kept_text, bad.substr(0, bad.size() - 4), bad));
    asker.ask(wformat(recovery.recovered_text, path), ask::caption, ask::ok | ask::icon_warning);
    return FileLoadOutcome::restored;
  }
  // Reached for loaded and for any other result that is not unreadable, which counts as none. Each
  // set-aside copy gets its own dialog here.
  tell_set_aside(set_aside, &asker, recovery.kept_text);
  return result == bencoded_load::loaded ? FileLoadOutcome::loaded : FileLoadOutcome::none;
}

void tell_set_aside(const std::vector<std::u16string>& set_aside, Asker* asker, std::u16string_view text) {
  for (const std::u16string& bad : set_aside) {
    const std::u16string damaged = bad.substr(0, bad.size() - 4);  // without ".bad"
    const std::u16string message = wformat(text, damaged, bad);
    log_text(message);
    (asker ? *asker : current_asker()).ask(message, ask::caption, ask::ok | ask::icon_warning);
  }
}

void read_settings(Settings& s, const BencValue* dict) {
  // A non-dictionary is treated as no dictionary, so every row takes its missing-value branch.
  if (dict && !dict->is_dict()) dict = nullptr;
  for (int block = 0; block < kSettingBlocks; ++block) {
    for (const SettingRow& row : setting_rows(block)) {
      const BencValue* value = dict ? dict->find(row.name) : nullptr;
      const std::string* bytes = value ? value->as_string() : nullptr;
      switch (row.type()) {
        case SettingType::text:
          if (bytes) {
            *text_field(row, s) = decode_text(kCodePageAuto, *bytes);
          } else {
            reset_to_default(row, s);
          }
          break;
        case SettingType::blob:
          // A string of the wrong length is ignored rather than reset, so the blob keeps its
          // current content.
          if (bytes && bytes->size() == row.blob_size) {
            std::copy(bytes->begin(), bytes->end(), blob_field(row, s).begin());
          }
          break;
        case SettingType::bytes:
          // An empty string also leaves the field as it was.
          if (bytes && !bytes->empty()) *string_field(row, s) = *bytes;
          break;
        case SettingType::ascii:
          if (bytes) {
            *string_field(row, s) = *bytes;
          } else {
            reset_to_default(row, s);
          }
          break;
        case SettingType::int32:
        case SettingType::number:
        case SettingType::boolean:
        case SettingType::int64: {
          const int64_t* number = value ? value->as_int() : nullptr;
          if (number) {
            store_number(row, s, *number);
            // The check comes after narrowing. An int32 row such as conns_per_torrent read as
            // 4294967296 truncates to 0 and so becomes its default 50, just as a plain 0 does.
            if (row.zero_means_default && number_value(row, s) == 0) reset_to_default(row, s);
          } else {
            // Also reached when the key holds a string instead of an integer.
            reset_to_default(row, s);
          }
          break;
        }
        case SettingType::none: break;
      }
    }
  }
}

BencValue settings_to_bencode(const Settings& s) {
  BencValue dict = BencValue::make_dict();
  for (int block = 0; block < kSettingBlocks; ++block) {
    for (const SettingRow& row : setting_rows(block)) {
      switch (row.type()) {
        case SettingType::text:
          dict.dict_set(row.name, BencValue::make_string(std::u16string_view(*text_field(row, s))));
          break;
        case SettingType::blob: {
          const std::span<const uint8_t> blob = blob_field(row, s);
          dict.dict_set(row.name, BencValue::make_string(std::string_view(
                                      reinterpret_cast<const char*>(blob.data()), blob.size())));
          break;
        }
        case SettingType::bytes:
        case SettingType::ascii:
          dict.dict_set(row.name, BencValue::make_string(std::string_view(*string_field(row, s))));
          break;
        case SettingType::int64:
          dict.dict_set(row.name, BencValue::make_int(*number_value(row, s)));
          break;
        case SettingType::int32:
        case SettingType::number:
        case SettingType::boolean:
          // Rows at their default are left out, and read_settings gives a missing key its default,
          // so the value survives the round trip. A 0 saved for a zero-means-default row comes
          // back as the default.
          if (differs_from_default(row, s)) dict.dict_set(row.name, BencValue::make_int(*number_value(row, s)));
          break;
        case SettingType::none: break;
      }
    }
  }
  return dict;
}

std::string encode_settings(const Settings& s) { return BencWriter::encode(settings_to_bencode(s)); }

FileLoadOutcome load_settings_file(Settings& s, std::u16string_view path, const FileRecovery& recovery) {
  std::optional<BencValue> loaded;
  // A file that parses to anything but a dictionary is as damaged as one
  // that does not parse: the backups get their turn.
  const FileLoadOutcome outcome = load_with_recovery(
      path,
      [&](std::string_view bytes) {
        loaded = BencValue::parse_whole(bytes);
        if (loaded && !loaded->is_dict()) loaded.reset();
        return loaded.has_value();
      },
      recovery);
  if (outcome == FileLoadOutcome::aborted) return outcome;
  const bool usable = outcome == FileLoadOutcome::loaded || outcome == FileLoadOutcome::restored;
  // For none, read_settings with nullptr resets text, ascii and number rows, while blobs and byte
  // strings keep what s already held.
  read_settings(s, usable && loaded ? &*loaded : nullptr);
  return outcome;
}

bool save_settings_file(const Settings& s, std::u16string_view path) {
  return save_bencoded_file(path, encode_settings(s));
}

FileLoadOutcome load_settings() { return load_settings_file(settings(), data_file_path(u"settings.dat")); }

bool save_settings() { return save_settings_file(settings(), data_file_path(u"settings.dat")); }

}  // namespace vx
