/*
 * Gives each storage test its own uniquely named folder under the system temporary folder, with
 * helpers to build a TorrentStorage, move bytes through its io entry point and list what is on
 * disk. SetUp creates root_. make_multi fills a storage and sets its base at root_/name. TearDown
 * removes root_ and any folder the test added to extra_.
 */
#pragma once
// Real temporary folders for storage tests, with helpers to build torrents
// and look at what landed on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "platform/utf.h"
#include "storage/torrent_storage.h"

namespace vx::test {

namespace fs = std::filesystem;

inline fs::path make_temp_folder(const fs::path& parent, const std::string& tag) {
  static std::atomic<int> counter{0};
  // The process id and a process-wide counter keep names distinct across parallel test processes
  // and repeated calls, for example vx_storage_t_<pid>_0 then _1.
  fs::path p = parent / ("vx_storage_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  fs::create_directories(p);
  return p;
}

inline std::u16string u16(const fs::path& p) { return os::utf8_to_utf16(p.string()); }
inline std::u16string u16(const std::string& s) { return os::utf8_to_utf16(s); }

// Deterministic bytes that differ at every position of the stream.
inline std::string pattern(uint64_t offset, size_t n, uint32_t seed = 1) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // Each byte depends only on its absolute position offset + i. So pattern(o, n) equals the
    // slice of pattern(0, o + n) starting at o, and a partial read can be compared with a slice of
    // a whole write.
    uint64_t x = (offset + i) * 2654435761u + seed * 40503u;
    out[i] = char((x >> 13) ^ (x >> 5));
  }
  return out;
}

inline void put_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string get_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened yields "<missing>", so it differs from an empty file.
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `root`, relative, with '/' and a trailing '/' on folders.
inline std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  // A missing root gives an empty set, and the walk reports errors through ec instead of throwing.
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    // recursive_directory_iterator does not follow links by default, and a link to a folder is
    // listed without the trailing '/'.
    if (it->is_directory() && !it->is_symlink()) rel += '/';
    out.insert(rel);
  }
  return out;
}

inline Sha1Digest digest_of(const std::string& bytes) { return sha1_hash(bytes); }

inline Sha1Digest digest_of(Sha1Context ctx) {
  Sha1Digest d;
  ctx.final(d);
  return d;
}

inline int write_str(TorrentStorage& s, uint64_t offset, const std::string& bytes) {
  // io takes a writable buffer, so the const input is copied first.
  std::string copy = bytes;
  return s.io(IoKind::write, copy.data(), offset, uint32_t(copy.size()));
}

inline int read_str(TorrentStorage& s, uint64_t offset, size_t n, std::string& out) {
  // The 0x55 fill makes bytes a failed read leaves untouched stand out from a written pattern.
  out.assign(n, '\x55');
  return s.io(IoKind::read, out.data(), offset, uint32_t(n));
}

inline int hash_range(TorrentStorage& s, uint64_t offset, uint32_t n, Sha1Digest& out, IoKind kind = IoKind::hash) {
  Sha1Context ctx;
  ctx.init();
  int r = s.io(kind, &ctx, offset, n);
  // ctx is finished even when io fails, so out is always written.
  ctx.final(out);
  return r;
}

// A folder per test under the system's temporary folder.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_temp_folder(fs::temp_directory_path(), "t"); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
    for (auto& p : extra_) fs::remove_all(p, ignored);
  }

  // A multi-file storage named `name` with its base at root/name.
  void make_multi(TorrentStorage& s, const std::string& name,
                  const std::vector<std::pair<std::string, uint64_t>>& files, uint32_t piece_len) {
    s.set_multi_file_name(u16(name));
    for (auto& [path, size] : files) s.add_file(u16(path), size);
    s.piece_length = piece_len;
    // Rounds up, for example 10 bytes at 4 per piece give 3 pieces.
    s.piece_count = uint32_t((s.total_size() + piece_len - 1) / piece_len);
    s.set_base_path(u16(root_ / name));
  }

  fs::path root_;
  // Further folders a test registers for removal at TearDown.
  std::vector<fs::path> extra_;
};

}  // namespace vx::test
