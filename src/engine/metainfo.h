#pragma once
// The .torrent reader: validates every limit the engine relies on and turns
// the file into a plain value that the torrent and its storage copy from.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha1.h"

namespace vx {

inline constexpr uint32_t kMinPieceLength = 32768;
inline constexpr uint32_t kMaxPieceLength = 16777216;
inline constexpr uint32_t kMaxPieceCount = 65534;
// The sum of the file lengths stays below this (its upper 32 bits below 256).
inline constexpr uint64_t kMaxTotalSize = uint64_t{1} << 40;

struct MetainfoFile {
  // The kept components joined with '/', exactly as the file gives them
  // (empty, "." and ".." components left out). The safe on-disk form is
  // made by the storage layout, never here: the info hash covers these names.
  std::u16string path;
  // The same kept components one by one, so that a '/' inside a component
  // can still be told from a separator.
  std::vector<std::u16string> components;
  uint64_t length = 0;
  uint64_t offset = 0;  // sum of the lengths of the files before it
};

struct Metainfo {
  Sha1Digest info_hash;
  // Tiers in file order, each an ordered list of announce URLs.
  std::vector<std::vector<std::u16string>> tracker_tiers;
  uint32_t code_page = 0;  // 0: UTF-8, else the ANSI code page
  uint32_t creation_date = 0;
  std::optional<std::u16string> comment;
  uint32_t piece_length = 0;
  bool is_private = false;
  std::u16string name;
  bool multi_file = false;
  std::u16string folder_name;  // the name without outer spaces and tabs (multi-file only)
  std::vector<MetainfoFile> files;
  uint64_t total_size = 0;
  uint32_t piece_count = 0;
  std::string piece_hashes;  // piece_count * 20 bytes
  std::string info_bytes;    // the info dictionary as it stands in the file (served to peers)
  std::u16string torrent_path;  // set by load_metainfo_file

  // The 20-byte hash of piece `index` (index < piece_count).
  std::string_view piece_hash(uint32_t index) const {
    return std::string_view(piece_hashes).substr(size_t{index} * Sha1Digest::size_bytes,
                                                 Sha1Digest::size_bytes);
  }
};

// Reads a .torrent from its bytes; bytes after the outermost value are
// ignored. Nothing on any rejection; `reason`, when given, then receives a
// short text for logs and the command line ("piece length out of range").
// DHT nodes listed in the file are handed to the node hook while reading, and
// stay handed over when a later check rejects the file.
std::optional<Metainfo> load_metainfo(std::string_view bytes, std::string* reason = nullptr);

// Reads the whole file and loads it; the result remembers `path` as its
// torrent_path.
std::optional<Metainfo> load_metainfo_file(std::u16string_view path, std::string* reason = nullptr);

// Receives the bootstrap contacts of the "nodes" key (host as the file gives
// it, port 1 to 65535). The DHT installs it once it runs; an empty function
// drops the contacts. May be called from any thread that loads metainfo.
using DhtNodeHook = std::function<void(const std::string& host, int port)>;
void set_dht_node_hook(DhtNodeHook hook);

// The code page an "encoding" value names: "Windows-<n>" and "CP<n>" (any
// case), or a name of the known table; anything else is 0.
uint32_t code_page_from_name(std::string_view name);

}  // namespace vx
