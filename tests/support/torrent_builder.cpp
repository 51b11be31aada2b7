/*
 * Builds test torrents from a list of files and a piece length. The setters only record values and
 * return the builder for chaining. metainfo(), torrent_file() and write_data() all read one byte
 * stream through bytes(), so the piece hashes, the bencoded file and the files on disk agree. That
 * stream is either the content() sequence or the bytes given to content_bytes(). torrent_file()
 * builds its info dictionary from metainfo(), so the two share file order, path components and
 * hashes.
 */
#include "support/torrent_builder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/bencode.h"
#include "support/text.h"

namespace vx::test {

// Multiplies i+1 by a fixed 64-bit constant, wrapping on overflow, and keeps the top byte; without
// the +1, byte 0 would always be zero. Each byte depends only on its absolute offset, so any slice
// can be regenerated without storing the stream.
uint8_t content_byte(uint64_t i) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
  return uint8_t(x >> 56);
}

// Slices taken at the same offset are identical however a range is split, which is what lets
// per-file reads and per-piece reads agree.
std::vector<uint8_t> content(uint64_t offset, uint64_t length) {
  std::vector<uint8_t> out(length);
  for (uint64_t k = 0; k < length; ++k) out[k] = content_byte(offset + k);
  return out;
}

TorrentBuilder& TorrentBuilder::file(std::string path, uint64_t size) {
  files_.push_back({std::move(path), size});
  return *this;
}

TorrentBuilder& TorrentBuilder::files(const std::vector<FileSpec>& specs) {
  files_.insert(files_.end(), specs.begin(), specs.end());
  return *this;
}

TorrentBuilder& TorrentBuilder::piece_length(uint32_t length) {
  piece_length_ = length;
  return *this;
}

TorrentBuilder& TorrentBuilder::name(std::string name) {
  name_ = std::move(name);
  return *this;
}

TorrentBuilder& TorrentBuilder::content_bytes(std::vector<uint8_t> bytes) {
  bytes_ = std::move(bytes);
  return *this;
}

TorrentBuilder& TorrentBuilder::filler_hashes(char filler) {
  filler_ = filler;
  return *this;
}

TorrentBuilder& TorrentBuilder::info_hash(const Sha1Digest& hash) {
  info_hash_ = hash;
  return *this;
}

TorrentBuilder& TorrentBuilder::trackers(std::vector<std::vector<std::u16string>> tiers) {
  trackers_ = std::move(tiers);
  return *this;
}

uint64_t TorrentBuilder::total_size() const {
  uint64_t total = 0;
  for (const FileSpec& f : files_) total += f.size;
  return total;
}

// Given bytes are cut short rather than padded: with 100 bytes, offset 90 and length 20 give 10
// bytes, and offset 120 gives none.
std::vector<uint8_t> TorrentBuilder::bytes(uint64_t offset, uint64_t length) const {
  if (bytes_.empty()) return content(offset, length);
  const uint64_t end = std::min<uint64_t>(offset + length, bytes_.size());
  if (offset >= end) return {};
  return {bytes_.begin() + ptrdiff_t(offset), bytes_.begin() + ptrdiff_t(end)};
}

Metainfo TorrentBuilder::metainfo() const {
  Metainfo m;
  m.piece_length = piece_length_;
  // Exactly one file makes a single-file torrent named after that file's path; zero files or
  // several files use name_ as the folder name.
  m.multi_file = files_.size() != 1;
  m.name = wide(files_.size() == 1 ? files_[0].path : name_);
  m.folder_name = m.name;
  uint64_t offset = 0;
  for (const FileSpec& f : files_) {
    MetainfoFile mf;
    mf.path = wide(f.path);
    // Splits the path on '/'. The loop runs while at <= size, so the last segment is always
    // pushed: "a/b.bin" gives "a" and "b.bin", and "x/" gives "x" and an empty component.
    for (size_t at = 0; at <= f.path.size();) {
      const size_t slash = std::min(f.path.find('/', at), f.path.size());
      mf.components.push_back(wide(f.path.substr(at, slash - at)));
      at = slash + 1;
    }
    mf.length = f.size;
    mf.offset = offset;
    offset += f.size;
    m.files.push_back(std::move(mf));
  }
  m.total_size = offset;
  // Ceiling division: 300000 bytes at 32768 per piece gives 10 pieces, and the last one holds
  // 300000 - 9*32768 = 5088 bytes. A zero piece length gives no pieces.
  m.piece_count = piece_length_ ? uint32_t((offset + piece_length_ - 1) / piece_length_) : 0;
  if (filler_) {
    m.piece_hashes.assign(size_t(m.piece_count) * 20, filler_);
  } else {
    for (uint32_t p = 0; p < m.piece_count; ++p) {
      const uint64_t start = uint64_t(p) * piece_length_;
      // The last piece is clipped to the bytes that remain, so its hash covers only the tail of
      // the stream.
      const std::vector<uint8_t> piece = bytes(start, std::min<uint64_t>(piece_length_, offset - start));
      m.piece_hashes += std::string(sha1_hash(piece.data(), piece.size()).view());
    }
  }
  m.info_hash = info_hash_;
  m.tracker_tiers = trackers_;
  return m;
}

std::string TorrentBuilder::torrent_file() const {
  const Metainfo m = metainfo();
  BencValue info = BencValue::make_dict();
  // Uses the same single-versus-multi rule as metainfo(): one file gets a top-level length;
  // otherwise the info dictionary gets a files list of lengths and path components.
  if (files_.size() == 1) {
    info.dict_set("length", BencValue::make_int(int64_t(files_[0].size)));
  } else {
    BencValue list = BencValue::make_list();
    for (const MetainfoFile& f : m.files) {
      BencValue entry = BencValue::make_dict();
      entry.dict_set("length", BencValue::make_int(int64_t(f.length)));
      BencValue& path = entry.dict_set("path", BencValue::make_list());
      for (const std::u16string& part : f.components) path.list_append(BencValue::make_string(narrow(part)));
      list.list_append(std::move(entry));
    }
    info.dict_set("files", std::move(list));
  }
  info.dict_set("name", BencValue::make_string(narrow(m.name)));
  info.dict_set("piece length", BencValue::make_int(piece_length_));
  info.dict_set("pieces", BencValue::make_string(std::string_view(m.piece_hashes)));
  BencValue root = BencValue::make_dict();
  // announce is written only when the first tier has a URL, while announce-list is written
  // whenever any tier exists, including empty ones.
  if (!trackers_.empty() && !trackers_[0].empty())
    root.dict_set("announce", BencValue::make_string(narrow(trackers_[0][0])));
  if (!trackers_.empty()) {
    BencValue& tiers = root.dict_set("announce-list", BencValue::make_list());
    for (const auto& tier : trackers_) {
      BencValue& urls = tiers.list_append(BencValue::make_list());
      for (const std::u16string& url : tier) urls.list_append(BencValue::make_string(narrow(url)));
    }
  }
  root.dict_set("info", std::move(info));
  return BencWriter::encode(root);
}

// Each file takes its slice of the stream at its running offset, so the data on disk hashes to the
// pieces metainfo() computes. Parent folders are created for nested paths.
void TorrentBuilder::write_data(const std::string& folder) const {
  const std::filesystem::path base =
      files_.size() == 1 ? std::filesystem::path(folder) : std::filesystem::path(folder) / name_;
  uint64_t offset = 0;
  for (const FileSpec& f : files_) {
    const std::filesystem::path path = base / f.path;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    const std::vector<uint8_t> data = bytes(offset, f.size);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    offset += f.size;
  }
}

}  // namespace vx::test
