#pragma once
// Data and .torrent files for the tests that run the program: files of
// deterministic bytes, a v1 .torrent over a file or a folder, and whole-file
// comparison.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/bencode.h"
#include "base/sha1.h"

namespace vx::test {

// `size` bytes from a simple generator; `seed` tells files apart.
inline void write_data_file(const std::string& path, uint64_t size, uint32_t seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  std::vector<char> chunk(65536);
  uint32_t x = seed * 2654435761u + 1;
  for (uint64_t left = size; left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(left, chunk.size()));
    for (size_t i = 0; i < n; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      chunk[i] = char(x >> 24);
    }
    out.write(chunk.data(), std::streamsize(n));
    left -= n;
  }
}

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool same_file_contents(const std::string& a, const std::string& b) {
  return std::filesystem::exists(a) && std::filesystem::exists(b) && file_bytes(a) == file_bytes(b);
}

// Writes a .torrent for `source` (a file: single-file torrent; a folder: a
// multi-file torrent named after it, files in path order) and returns its
// bytes. A `name_override` is the name the file gives instead, as it is
// (hostile names included).
inline std::string make_torrent_file(const std::string& source, const std::string& torrent_path,
                                     uint32_t piece_length = 32768, const std::string& announce = "",
                                     const std::optional<std::string>& name_override = std::nullopt) {
  namespace fs = std::filesystem;
  std::vector<std::string> relative;
  const bool folder = fs::is_directory(source);
  if (folder) {
    for (const auto& e : fs::recursive_directory_iterator(source))
      if (e.is_regular_file()) relative.push_back(fs::relative(e.path(), source).generic_string());
    std::sort(relative.begin(), relative.end());
  } else {
    relative.push_back(fs::path(source).filename().string());
  }
  std::string stream;
  for (const auto& r : relative) stream += file_bytes(folder ? source + "/" + r : source);
  std::string pieces;
  for (size_t at = 0; at < stream.size(); at += piece_length) {
    const size_t n = std::min<size_t>(piece_length, stream.size() - at);
    pieces += std::string(sha1_hash(stream.data() + at, n).view());
  }
  BencValue info = BencValue::make_dict();
  const std::string name = name_override ? *name_override : fs::path(source).filename().string();
  if (folder) {
    BencValue files = BencValue::make_list();
    for (const auto& r : relative) {
      BencValue entry = BencValue::make_dict();
      entry.dict_set("length", BencValue::make_int(int64_t(fs::file_size(source + "/" + r))));
      BencValue path = BencValue::make_list();
      for (const auto& part : fs::path(r)) path.list_append(BencValue::make_string(std::string_view(part.string())));
      entry.dict_set("path", std::move(path));
      files.list_append(std::move(entry));
    }
    info.dict_set("files", std::move(files));
  } else {
    info.dict_set("length", BencValue::make_int(int64_t(stream.size())));
  }
  info.dict_set("name", BencValue::make_string(std::string_view(name)));
  info.dict_set("piece length", BencValue::make_int(piece_length));
  info.dict_set("pieces", BencValue::make_string(std::string_view(pieces)));
  BencValue root = BencValue::make_dict();
  if (!announce.empty()) root.dict_set("announce", BencValue::make_string(std::string_view(announce)));
  root.dict_set("info", std::move(info));
  std::string bytes = BencWriter::encode(root);
  std::ofstream(torrent_path, std::ios::binary) << bytes;
  return bytes;
}

}  // namespace vx::test
