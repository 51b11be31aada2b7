#pragma once
// Torrents for tests: files, a piece length and content become a metainfo
// whose piece hashes describe that content, and the same content as files on
// disk. A value type; build as many as a test needs.
#include <cstdint>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "engine/metainfo.h"

namespace vx::test {

struct FileSpec {
  std::string path;  // '/' between folders
  uint64_t size;
};

// Byte `i` of the default content: varied enough that pieces differ.
uint8_t content_byte(uint64_t i);
std::vector<uint8_t> content(uint64_t offset, uint64_t length);

class TorrentBuilder {
 public:
  TorrentBuilder& file(std::string path, uint64_t size);
  TorrentBuilder& files(const std::vector<FileSpec>& specs);
  TorrentBuilder& piece_length(uint32_t length);
  // The folder name of a torrent of several files (default "set"); one file
  // is named after itself.
  TorrentBuilder& name(std::string name);
  // The whole stream's bytes instead of content(); must cover every file.
  TorrentBuilder& content_bytes(std::vector<uint8_t> bytes);
  // Every piece hash becomes 20 copies of `filler`: for tests of layout only.
  TorrentBuilder& filler_hashes(char filler = 'x');
  TorrentBuilder& info_hash(const Sha1Digest& hash);
  TorrentBuilder& trackers(std::vector<std::vector<std::u16string>> tiers);

  Metainfo metainfo() const;
  // The same as the bytes of a .torrent file: the info dictionary, the first
  // tracker as "announce" and the tiers as "announce-list". The info hash
  // set above plays no part (the file's own is what its reader computes).
  std::string torrent_file() const;
  uint64_t total_size() const;
  // The stream's bytes from `offset`.
  std::vector<uint8_t> bytes(uint64_t offset, uint64_t length) const;
  // Writes every file where a torrent saved under `folder` keeps it:
  // folder/<name>/<path> for several files, folder/<path> for one.
  void write_data(const std::string& folder) const;

 private:
  std::vector<FileSpec> files_;
  uint32_t piece_length_ = 32768;
  std::string name_ = "set";
  std::vector<uint8_t> bytes_;  // empty: content()
  char filler_ = 0;             // 0: real hashes
  Sha1Digest info_hash_{};
  std::vector<std::vector<std::u16string>> trackers_;
};

}  // namespace vx::test
