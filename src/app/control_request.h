#pragma once
// The control request: a fixed 564-byte record another process sends to a
// running instance over the instance socket (tag kControlTag) to exit it,
// add a torrent, start/stop/pause/remove one, list the torrents, read or
// change a setting, or apply the settings. The answer is the command's
// result as a 4-byte little-endian integer.
//
// Threading: decoding and encoding are pure. run_control_request runs on
// the instance receiver's thread and acts only through the ControlTarget,
// which takes the engine lock itself where it touches torrents.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx {

inline constexpr uint32_t kControlTag = 0x564422AA;
inline constexpr size_t kControlRecordSize = 564;
inline constexpr size_t kControlOutputSize = 32;
inline constexpr size_t kControlTextSize = 260;

// Results.
inline constexpr int32_t kControlOk = 0;
inline constexpr int32_t kControlNotListed = -1;
inline constexpr int32_t kControlFileError = -8;
inline constexpr int32_t kControlUnknown = -9;

struct ControlRecord {
  int32_t command = 0;    // 1 to 7
  int32_t operation = 0;  // command 3: 1 start, 2 stop, 3 pause, 4 remove
  uint32_t handle = 0;
  std::string output_file;  // narrow text, at most 31 bytes
  std::string name;         // at most 259 bytes
  std::string value;        // at most 259 bytes
};

// Exactly kControlRecordSize bytes, else nothing. Each text field ends at
// its first zero byte or at the end of its slot, whichever comes first.
std::optional<ControlRecord> decode_control_record(std::span<const uint8_t> bytes);
// Texts longer than their slot (less the terminating zero) are cut.
std::vector<uint8_t> encode_control_record(const ControlRecord& r);

// What the commands act on (the running client).
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  virtual void exit_program() = 0;
  // The torrent's handle (also of one already listed), or 0.
  virtual uint32_t add_torrent(const std::u16string& path, const std::u16string& folder) = 0;
  // False when the handle names no listed torrent; an operation outside 1
  // to 4 does nothing.
  virtual bool torrent_operation(uint32_t handle, int operation) = 0;
  // Command 4's lines (empty: no torrents).
  virtual std::string list_torrents() = 0;
  // The unmarked display text of a setting; none when unknown or textless.
  virtual std::optional<std::u16string> setting_text(const std::string& name) = 0;
  // False when no setting has that name.
  virtual bool set_setting(const std::string& name, const std::u16string& value) = 0;
  virtual void apply_settings() = 0;
};

// One line of command 4: handle, the first piece's hash as five upper-case
// hex words, size, progress, rates, time left, name (units below 0x20 and
// '|' dropped, each other unit's low byte), line feed.
struct ControlListRow {
  uint32_t handle = 0;
  std::string first_piece_hash;  // 20 bytes (shorter: zero-filled)
  int64_t size = 0;
  int32_t progress = 0;
  int32_t upload_rate = 0;
  int32_t download_rate = 0;
  int32_t time_left = -1;
  std::u16string name;
};
std::string control_list_line(const ControlListRow& row);

// Runs the record's command; the result code.
int32_t run_control_request(const ControlRecord& r, ControlTarget& target);

}  // namespace vx
