#include "engine/metainfo.h"

#include <array>
#include <mutex>
#include <utility>

#include "base/bencode.h"
#include "base/strings.h"
#include "base/text_codec.h"
#include "platform/file.h"

namespace vx {
namespace {

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

DhtNodeHook& hook_storage() {
  static DhtNodeHook hook;
  return hook;
}

void hand_node_to_dht(const std::string& host, int port) {
  DhtNodeHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_storage();
  }
  // Called without the lock so that the hook may take its own locks.
  if (hook) hook(host, port);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

bool equal_without_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_without_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_without_case(text.substr(0, prefix.size()), prefix);
}

// The leading decimal digits, modulo 2^32 like the 32-bit number it names.
uint32_t leading_decimal(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10u + uint32_t(c - '0');
  }
  return value;
}

struct NamedCodePage {
  std::string_view name;
  uint32_t code_page;
};

constexpr std::array<NamedCodePage, 11> kCodePageNames{{
    {"utf-8", 65001},
    {"utf8", 65001},
    {"ansi", 0},
    {"big5", 950},
    {"korean", 949},
    {"uhc", 949},
    {"chinese", 936},
    {"gb2312", 936},
    {"gbk", 936},
    {"japanese", 932},
    {"shift-jis", 932},
}};

std::u16string trimmed(std::u16string_view text) { return std::u16string(wtrim(text)); }

bool is_dropped_component(std::u16string_view c) { return c.empty() || c == u"." || c == u".."; }

// Fills `file` from a path list: strings only, at least one of them.
bool read_path(const BencValue* list, uint32_t code_page, MetainfoFile& file) {
  if (!list || !list->is_list() || list->size() == 0) return false;
  for (const BencValue& item : *list->as_list()) {
    const std::string* part = item.as_string();
    if (!part) return false;
    std::u16string component = decode_text(code_page, *part);
    if (is_dropped_component(component)) continue;
    if (!file.components.empty()) file.path += u'/';
    file.path += component;
    file.components.push_back(std::move(component));
  }
  return true;
}

std::optional<Metainfo> reject(std::string* reason, const char* text) {
  if (reason) *reason = text;
  return std::nullopt;
}

}  // namespace

void set_dht_node_hook(DhtNodeHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_storage() = std::move(hook);
}

uint32_t code_page_from_name(std::string_view name) {
  if (starts_without_case(name, "Windows-")) return leading_decimal(name.substr(8));
  if (starts_without_case(name, "CP")) return leading_decimal(name.substr(2));
  for (const NamedCodePage& entry : kCodePageNames)
    if (equal_without_case(name, entry.name)) return entry.code_page;
  return 0;
}

std::optional<Metainfo> load_metainfo(std::string_view bytes, std::string* reason) {
  // 1. One bencoded value, a dictionary with "info"; the rest is ignored.
  BencValue root;
  InfoSpan span;
  if (!BencValue::parse(bytes.data(), bytes.data() + bytes.size(), root, &span))
    return reject(reason, "not bencoded");
  if (!root.is_dict()) return reject(reason, "not a dictionary");
  if (!span.found()) return reject(reason, "no info dictionary");

  Metainfo m;
  // 2. The hash covers the info value exactly as it stands in the file.
  m.info_hash = sha1_hash(span.bytes());
  m.info_bytes = std::string(span.bytes());

  // 3. Trackers: tiers of "announce-list", else the single "announce".
  if (const BencValue* tiers = root.get_list("announce-list")) {
    for (const BencValue& tier : *tiers->as_list()) {
      if (!tier.is_list()) continue;
      std::vector<std::u16string> urls;
      for (const BencValue& url : *tier.as_list())
        if (const std::string* text = url.as_string())
          urls.push_back(trimmed(decode_text(kCodePageAuto, *text)));
      if (!urls.empty()) m.tracker_tiers.push_back(std::move(urls));
    }
  } else if (const std::string* announce = root.get_string("announce")) {
    m.tracker_tiers.push_back({trimmed(decode_text(kCodePageAuto, *announce))});
  }

  // 4. DHT bootstrap contacts go to the DHT at once, whatever follows.
  if (const BencValue* nodes = root.get_list("nodes")) {
    for (const BencValue& node : *nodes->as_list()) {
      if (!node.is_list() || node.size() != 2) continue;
      const std::string* host = node.get_string(size_t{0});
      const int64_t* port = node.at(1)->as_int();
      // Only real port numbers: a wrapped one would contact a stranger.
      if (!host || !port || *port < 1 || *port > 65535) continue;
      hand_node_to_dht(*host, static_cast<int>(*port));
    }
  }

  // 5. Code page of the names and the comment.
  if (const BencValue* encoding = root.find("encoding")) {
    if (const int64_t* number = encoding->as_int())
      m.code_page = static_cast<uint32_t>(*number);
    else if (const std::string* name = encoding->as_string())
      m.code_page = code_page_from_name(*name);
  }

  // 6. and 7.
  m.creation_date = static_cast<uint32_t>(root.get_int("creation date", 0));
  if (const std::string* comment = root.get_string("comment"))
    m.comment = decode_text(m.code_page, *comment);

  // 8. The info dictionary: the last "info" entry is the one the span (and
  // so the hash) covers.
  const BencValue* info = nullptr;
  for (const BencValue::Entry& entry : *root.as_dict())
    if (entry.first == "info") info = &entry.second;
  if (!info || !info->is_dict()) return reject(reason, "info is not a dictionary");
  m.piece_length = static_cast<uint32_t>(info->get_int("piece length", 0));
  if (m.piece_length < kMinPieceLength || m.piece_length > kMaxPieceLength)
    return reject(reason, "piece length out of range");

  // 9.
  if (const BencValue* priv = info->find("private"))
    if (const int64_t* flag = priv->as_int()) m.is_private = *flag != 0;

  // 10. "name.utf-8" switches the name and every path to UTF-8.
  uint32_t path_code_page = m.code_page;
  std::string_view path_key = "path";
  if (const std::string* name8 = info->get_string("name.utf-8")) {
    m.name = decode_text(kCodePageUtf8, *name8);
    path_code_page = kCodePageUtf8;
    path_key = "path.utf-8";
  } else if (const std::string* name = info->get_string("name")) {
    m.name = decode_text(m.code_page, *name);
  } else {
    return reject(reason, "no name");
  }

  // 11. Files, 12. total size. A negative length or a sum that wraps would
  // break every offset after it, so both count as out of range.
  uint64_t total = 0;
  auto add_length = [&](int64_t length) {
    if (length < 0 || uint64_t(length) >= kMaxTotalSize) return false;
    total += uint64_t(length);
    return total < kMaxTotalSize;
  };
  if (const BencValue* files = info->get_list("files")) {
    m.multi_file = true;
    m.folder_name = trimmed(m.name);
    m.files.reserve(files->size());
    for (const BencValue& item : *files->as_list()) {
      if (!item.is_dict()) return reject(reason, "file entry is not a dictionary");
      MetainfoFile file;
      if (!read_path(item.find(path_key), path_code_page, file))
        return reject(reason, "bad file path");
      const int64_t length = item.get_int64("length", 0);
      file.offset = total;
      if (!add_length(length)) return reject(reason, "total size out of range");
      file.length = uint64_t(length);
      m.files.push_back(std::move(file));
    }
  } else {
    MetainfoFile file;
    file.path = m.name;
    file.components.push_back(m.name);
    const int64_t length = info->get_int64("length", 0);
    if (!add_length(length)) return reject(reason, "total size out of range");
    file.length = uint64_t(length);
    m.files.push_back(std::move(file));
  }
  m.total_size = total;

  // 13. Between 1 and 65534 pieces: an empty torrent is refused here.
  const uint64_t pieces = (total + m.piece_length - 1) / m.piece_length;
  if (pieces < 1 || pieces > kMaxPieceCount) return reject(reason, "piece count out of range");
  m.piece_count = static_cast<uint32_t>(pieces);

  // 14.
  const std::string* hashes =
      info->get_string_exact("pieces", size_t{m.piece_count} * Sha1Digest::size_bytes);
  if (!hashes) return reject(reason, "piece hashes do not match the piece count");
  m.piece_hashes = *hashes;
  return m;
}

std::optional<Metainfo> load_metainfo_file(std::u16string_view path, std::string* reason) {
  std::optional<std::string> bytes = os::read_whole_file(path);
  if (!bytes) return reject(reason, "cannot read the file");
  std::optional<Metainfo> m = load_metainfo(*bytes, reason);
  if (m) m->torrent_path = std::u16string(path);
  return m;
}

}  // namespace vx
