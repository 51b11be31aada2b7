#pragma once
// The torrent maker: lists a file or a folder, hashes its pieces on a disk
// thread and writes the metainfo.
//
// Threads: start(), cancel() and the accessors run on the owner's thread.
// Hashing runs on the disk thread; the job completions run on whichever
// thread delivers that disk thread's completions (the engine's network
// thread, or the owner itself when it drives a disk thread of its own). The
// counters the owner polls are atomics, so progress may be read from another
// thread; results (hashes, error) are read only once finished() is true.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/disk_thread.h"
#include "storage/torrent_storage.h"

namespace vx {

inline constexpr uint32_t kMakerFirstPieceLength = 32768;
inline constexpr uint32_t kMakerDefaultMaxPieceLength = 4194304;
inline constexpr uint32_t kMakerMaxPendingJobs = 64;
inline constexpr size_t kMakerManyFiles = 1000;

// One file of the source, relative to the source folder, components joined
// with '/'.
struct MakerFile {
  std::u16string path;
  uint64_t size = 0;
};

// A listed source.
struct MakerSource {
  std::u16string name;       // last component of the source path
  std::u16string base_path;  // the folder for a folder, the file's full path for a file
  bool multi_file = false;
  std::vector<MakerFile> files;  // sorted by their UTF-8 path bytes
  uint64_t total_size = 0;
};

struct MakerListing {
  MakerSource source;
  std::string error;  // empty when listed
  bool cancelled = false;
};

// Lists `path`: a file becomes the only file; a folder is walked depth
// first, every file taken (hidden and empty ones too), folders reached
// through symbolic links skipped, and the list sorted by path bytes (the
// order other makers use, so the same input gives the same info hash).
// When the list reaches more than kMakerManyFiles files, `confirm_many`
// (if set) is asked once; false cancels.
MakerListing list_maker_source(std::u16string_view path, const std::function<bool()>& confirm_many = {});

// Piece length for `total` bytes: 32 KiB doubled while below 4 MiB and not
// above total / 1024; `requested` (non-zero) instead when given. Either is
// then doubled while the piece count exceeds what the metainfo reader takes.
// 0 when no piece length up to the reader's maximum fits.
uint32_t choose_piece_length(uint64_t total, uint32_t requested = 0);

// True for a power of two the metainfo reader accepts.
bool valid_piece_length(uint32_t length);

// Tracker tiers from the dialog's text: one URL per line, tiers separated by
// runs of empty lines (lines end with LF, optionally CR LF).
std::vector<std::vector<std::string>> tracker_tiers_from_text(std::string_view text);

// What goes into the .torrent besides the source and its hashes.
struct MakerOptions {
  std::vector<std::vector<std::string>> tiers;  // UTF-8 URLs
  std::u16string comment;
  bool private_torrent = false;
  int64_t creation_date = 0;  // Unix seconds
};

// The bencoded info dictionary.
std::string encode_info_dictionary(const MakerSource& source, uint32_t piece_length, std::string_view hashes,
                                   bool private_torrent);
// The whole .torrent file.
std::string encode_torrent_file(const MakerSource& source, uint32_t piece_length, std::string_view hashes,
                                const MakerOptions& options);

class TorrentMaker {
 public:
  explicit TorrentMaker(DiskThread& disk);
  // Destroy once finished(), or on the thread that delivers completions:
  // jobs still queued then complete without reaching this object, and their
  // storage is left to them.
  ~TorrentMaker();
  TorrentMaker(const TorrentMaker&) = delete;
  TorrentMaker& operator=(const TorrentMaker&) = delete;

  // Starts hashing a listed source. False with a reason when the data is
  // empty or too large for any piece length.
  bool start(MakerSource source, uint32_t requested_piece_length, std::string& error);
  // Stops queueing; jobs already queued still complete and are ignored.
  void cancel();

  bool started() const { return storage_ != nullptr; }
  // Nothing pending and either every piece hashed or the run stopped.
  bool finished() const { return all_done_.load(std::memory_order_acquire); }
  bool succeeded() const { return finished() && stop_code_.load() == 0; }
  bool cancelled() const { return stop_code_.load() == kCancelled; }
  // The disk error that stopped the run (0 when none).
  int error_code() const;
  // (queued - pending) x 1000 / piece count.
  uint32_t progress_permille() const;

  const MakerSource& source() const { return source_; }
  uint32_t piece_length() const { return piece_length_; }
  uint32_t piece_count() const { return piece_count_; }
  // piece count x 20 bytes; complete once succeeded().
  const std::string& hashes() const { return hashes_; }

 private:
  static constexpr int kCancelled = -1;

  void queue_more();
  void on_job_done(DiskJob& job);

  DiskThread& disk_;
  MakerSource source_;
  std::unique_ptr<TorrentStorage> storage_;
  uint32_t piece_length_ = 0;
  uint32_t piece_count_ = 0;
  std::string hashes_;
  std::atomic<uint32_t> jobs_queued_{0};
  std::atomic<uint32_t> jobs_pending_{0};
  std::atomic<int> stop_code_{0};
  std::atomic<bool> all_done_{false};
  // Cleared at destruction: completions still to come check it first.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace vx
