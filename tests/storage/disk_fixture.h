#pragma once
// A disk queue driven by hand: no thread, run_pending() plays the thread's
// loop, a fake clock times batches, pauses are recorded instead of slept,
// and real torrent storages live in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "storage/disk_thread.h"
#include "storage/torrent_storage.h"
#include "support/fake_clock.h"

namespace vx::test {

namespace dfs = std::filesystem;

inline constexpr uint32_t kBlock = 16 * 1024;

// Bytes that differ at every stream position.
inline std::vector<uint8_t> bytes_at(uint64_t offset, size_t n, uint32_t seed = 3) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = (offset + i) * 2654435761u + seed * 40503u;
    out[i] = uint8_t((x >> 13) ^ (x >> 5));
  }
  return out;
}

inline std::vector<uint8_t> file_bytes(const dfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline dfs::path make_disk_temp_folder() {
  static std::atomic<int> counter{0};
  dfs::path p = dfs::temp_directory_path() /
                ("vx_disk_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  dfs::create_directories(p);
  return p;
}

class DiskQueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_disk_temp_folder();
    disk_.set_download_rate_hook([this] { return rate_.load(); });
    disk_.set_sleep_hook([this](uint32_t ms) { pauses_.push_back(ms); });
    disk_.set_clock_hook(clock_.source());
  }
  void TearDown() override {
    std::error_code ignored;
    dfs::remove_all(root_, ignored);
  }

  // A multi-file storage named `name` in the temporary folder.
  TorrentStorage& storage(const std::string& name, std::vector<std::pair<std::string, uint64_t>> files,
                          uint32_t piece_length) {
    auto s = std::make_unique<TorrentStorage>();
    s->set_multi_file_name(os::utf8_to_utf16(name));
    for (auto& [path, size] : files) s->add_file(os::utf8_to_utf16(path), size);
    s->piece_length = piece_length;
    s->piece_count = uint32_t((s->total_size() + piece_length - 1) / piece_length);
    s->set_base_path(os::utf8_to_utf16((root_ / name).string()));
    storages_.push_back(std::move(s));
    return *storages_.back();
  }

  // The callback notes "<kind>@<offset>:<result>" in the order of delivery.
  DiskCallback note() {
    return [this](DiskJob& job) {
      delivered_.push_back(std::to_string(int(job.kind)) + "@" + std::to_string(job.offset) + ":" +
                           std::to_string(job.result));
    };
  }

  std::unique_ptr<DiskJob> job(DiskJobKind kind, TorrentStorage* s, uint64_t offset, uint32_t length) {
    auto j = new_disk_job(kind, s, note(), this);
    j->offset = offset;
    j->length = length;
    return j;
  }

  void queue_write(TorrentStorage& s, uint64_t offset, uint32_t length = kBlock) {
    auto j = job(DiskJobKind::write, &s, offset, length);
    j->buffer = make_disk_block(bytes_at(offset, length));
    disk_.queue_disk_job(std::move(j));
  }

  // Records every piece of work as "<kind>@<offset>+<length>", with the
  // storage's letter in front (A for the first made) when asked.
  void observe(bool name_storage = false) {
    disk_.set_work_observer([this, name_storage](const DiskJob& job, uint32_t length) {
      std::string s = std::to_string(int(job.kind)) + "@" + std::to_string(job.offset) + "+" + std::to_string(length);
      if (job.storage && name_storage)
        for (size_t i = 0; i < storages_.size(); ++i)
          if (storages_[i].get() == job.storage) s = char('A' + i) + s;
      work_.push_back(s);
    });
  }

  dfs::path root_;
  std::atomic<uint32_t> rate_{0};
  test::FakeClock clock_;
  std::vector<uint32_t> pauses_;
  std::vector<std::string> delivered_;
  std::vector<std::string> work_;
  std::vector<std::unique_ptr<TorrentStorage>> storages_;
  DiskThread disk_;  // destroyed before the storages its jobs point at
};

}  // namespace vx::test
