/*
 * Packs and unpacks the fixed-size control record that control_main sends to a running instance,
 * and carries out a decoded record against a ControlTarget. The record holds three little-endian
 * 32-bit words (command, operation, handle) followed by three zero-padded text slots for the
 * output file path, the name and the value. run_control_request returns an int32 status, or the
 * new handle for add, and list and get write their text into the file named in the record.
 */
#include "app/control_request.h"

#include <cstdio>

#include "platform/error_codes.h"
#include "platform/file.h"
#include "platform/utf.h"

namespace vx {

namespace {

constexpr size_t kOutputAt = 12;
constexpr size_t kNameAt = kOutputAt + kControlOutputSize;  // 44
constexpr size_t kValueAt = kNameAt + kControlTextSize;     // 304

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The slot's text up to its first zero, never past the slot.
std::string field(std::span<const uint8_t> bytes, size_t at, size_t size) {
  std::string out;
  // Stops at the slot's end even without a zero, so an unterminated slot gives all its bytes and
  // never reads into the next slot.
  for (size_t i = at; i < at + size && bytes[i] != 0; ++i) out.push_back(char(bytes[i]));
  return out;
}

void put_field(std::vector<uint8_t>& out, size_t at, size_t size, const std::string& text) {
  // At most size - 1 bytes go into a zero-filled buffer, so each slot keeps a terminating zero; a
  // 300-byte name in the 260-byte name slot arrives as its first 259 bytes.
  const size_t n = std::min(text.size(), size - 1);
  for (size_t i = 0; i < n; ++i) out[at + i] = uint8_t(text[i]);
}

// Narrow text of the request: UTF-8 on this system, each invalid byte as
// the Latin-1 character it would be.
std::u16string widen(const std::string& text) {
  bool bad = false;
  std::u16string wide = os::utf8_to_utf16(text, &bad);
  // If any part is invalid UTF-8, the whole text, valid sequences included, is taken byte by byte
  // as Latin-1.
  if (!bad) return wide;
  wide.clear();
  for (char c : text) wide.push_back(char16_t(uint8_t(c)));
  return wide;
}

int32_t write_output(const std::string& path, const std::string& bytes) {
  if (path.empty()) return kControlFileError;
  return os::write_existing_file(widen(path), bytes) == err::ok ? kControlOk : kControlFileError;
}

}  // namespace

std::optional<ControlRecord> decode_control_record(std::span<const uint8_t> bytes) {
  // Any other length is refused, which also keeps every slot read inside the buffer.
  if (bytes.size() != kControlRecordSize) return std::nullopt;
  ControlRecord r;
  r.command = int32_t(get_u32(bytes.data()));
  r.operation = int32_t(get_u32(bytes.data() + 4));
  r.handle = get_u32(bytes.data() + 8);
  r.output_file = field(bytes, kOutputAt, kControlOutputSize);
  r.name = field(bytes, kNameAt, kControlTextSize);
  r.value = field(bytes, kValueAt, kControlTextSize);
  return r;
}

std::vector<uint8_t> encode_control_record(const ControlRecord& r) {
  std::vector<uint8_t> out(kControlRecordSize, 0);
  put_u32(out.data(), uint32_t(r.command));
  put_u32(out.data() + 4, uint32_t(r.operation));
  put_u32(out.data() + 8, r.handle);
  put_field(out, kOutputAt, kControlOutputSize, r.output_file);
  put_field(out, kNameAt, kControlTextSize, r.name);
  put_field(out, kValueAt, kControlTextSize, r.value);
  return out;
}

std::string control_list_line(const ControlListRow& row) {
  char head[160];
  uint32_t words[5] = {};
  // The first 20 hash bytes are packed big-endian into five words, so the 40 hex digits keep byte
  // order; a shorter hash leaves the missing bytes as zeros.
  for (size_t i = 0; i < 20 && i < row.first_piece_hash.size(); ++i)
    words[i / 4] |= uint32_t(uint8_t(row.first_piece_hash[i])) << (8 * (3 - i % 4));
  std::snprintf(head, sizeof head, "%u|%.8X%.8X%.8X%.8X%.8X|%lld|%d|%d|%d|%d|", row.handle, words[0], words[1],
                words[2], words[3], words[4], static_cast<long long>(row.size), row.progress, row.upload_rate,
                row.download_rate, row.time_left);
  std::string line = head;
  for (char16_t c : row.name)
    if (c >= 0x20 && c != u'|') line.push_back(char(uint8_t(c)));
  line.push_back('\n');
  return line;
}

int32_t run_control_request(const ControlRecord& r, ControlTarget& target) {
  switch (r.command) {
    case 1:
      target.exit_program();
      return kControlOk;
    case 2:
      // The handle from add_torrent is the answer itself; control_main reads 0 as not added.
      return int32_t(target.add_torrent(widen(r.name), widen(r.value)));
    case 3:
      return target.torrent_operation(r.handle, r.operation) ? kControlOk : kControlNotListed;
    case 4: {
      std::string lines = target.list_torrents();
      // An empty list is written as one zero byte, which control_main prints as nothing.
      if (lines.empty()) lines.assign(1, '\0');
      return write_output(r.output_file, lines);
    }
    case 5: {
      std::optional<std::u16string> text = target.setting_text(r.name);
      if (!text) return kControlUnknown;
      return write_output(r.output_file, os::utf16_to_utf8(*text));
    }
    case 6:
      return target.set_setting(r.name, widen(r.value)) ? kControlOk : kControlUnknown;
    case 7:
      target.apply_settings();
      return kControlOk;
    default:
      return kControlUnknown;
  }
}

}  // namespace vx
