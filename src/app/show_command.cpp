/*
 * Implements --show. run_show_command loads the .torrent; on success describe() builds the whole
 * report as "Label: value" lines, then trackers by tier and files, and writes it to `out` with one
 * fwrite; on failure the file's bare name and the loader's reason go to `err`. Text taken from the
 * file passes through printable() first.
 */
#include "app/show_command.h"

#include <cstdint>
#include <string>

#include "base/sha1.h"
#include "base/text_codec.h"
#include "base/units_text.h"
#include "engine/magnet_uri.h"
#include "engine/metainfo.h"

namespace vx {
namespace {

// Names come from outside: control characters could drive the terminal, so
// they are shown as '?'.
std::string printable(std::u16string_view text) {
  std::u16string safe(text);
  for (char16_t& c : safe)
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) c = u'?';
  return wide_to_utf8(safe);
}

std::string lower_hex(const Sha1Digest& digest) {
  std::string hex = sha1_hex(digest);
  // Only 'A' to 'F' change: adding 32 turns 'A' (65) into 'a' (97), and digits pass through.
  for (char& c : hex)
    if (c >= 'A' && c <= 'F') c = char(c + 32);
  return hex;
}

std::u16string_view file_name_of(std::u16string_view path) {
  // Only '/' separates folders here; a path without one is returned whole.
  const size_t slash = path.rfind(u'/');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

void line(std::string& out, std::string_view label, const std::string& value) {
  out += label;
  out += ": ";
  out += value;
  out += '\n';
}

std::string describe(const Metainfo& m) {
  std::string text;
  line(text, "Name", printable(m.name));
  line(text, "Info hash", lower_hex(m.info_hash));
  // Percent-encoded throughout, so it is printable as it stands.
  line(text, "Magnet link", make_magnet_link(m.info_hash, m.name, m.tracker_tiers));
  line(text, "Piece length", std::to_string(m.piece_length));
  line(text, "Pieces", std::to_string(m.piece_count));
  line(text, "Total size",
       std::to_string(m.total_size) + " bytes (" + wide_to_utf8(format_size(true, m.total_size)) +
           ")");
  line(text, "Private", m.is_private ? "yes" : "no");
  // Optional lines appear only when set: a creation date of 0, no comment or code page 0 prints
  // nothing.
  if (m.creation_date != 0) line(text, "Created", wide_to_utf8(format_date(m.creation_date)));
  if (m.comment) line(text, "Comment", printable(*m.comment));
  if (m.code_page != 0) line(text, "Code page", std::to_string(m.code_page));

  text += "Trackers:";
  if (m.tracker_tiers.empty()) text += " none";
  text += '\n';
  for (size_t tier = 0; tier < m.tracker_tiers.size(); ++tier)
    for (const std::u16string& url : m.tracker_tiers[tier])
      text += "  Tier " + std::to_string(tier + 1) + ": " + printable(url) + '\n';

  if (m.multi_file) line(text, "Folder", printable(m.folder_name));
  line(text, "Files", std::to_string(m.files.size()));
  for (const MetainfoFile& file : m.files)
    text += "  " + printable(file.path) + " (" + std::to_string(file.length) + " bytes)\n";
  return text;
}

}  // namespace

int run_show_command(std::u16string_view path, std::FILE* out, std::FILE* err) {
  std::string reason;
  std::optional<Metainfo> m = load_metainfo_file(path, &reason);
  if (!m) {
    const std::string message =
        "Unable to load \"" + printable(file_name_of(path)) + "\"!\n" + reason + "\n";
    std::fputs(message.c_str(), err);
    std::fflush(err);
    return 1;
  }
  const std::string text = describe(*m);
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace vx
