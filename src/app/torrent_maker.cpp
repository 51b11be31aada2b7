/*
 * Lists a file or folder, chooses a piece length, hashes every piece through a shared disk thread
 * and bencodes the result into a .torrent file. list_maker_source walks the source with Walker and
 * sorts the files into a MakerSource. TorrentMaker::start then builds a TorrentStorage over those
 * files and keeps at most kMakerMaxPendingJobs check jobs queued. Each completion writes its
 * digest into hashes_ and queues the next piece. Once finished() reports true, the caller passes
 * source(), piece_length() and hashes() to encode_torrent_file.
 */
#include "app/torrent_maker.h"

#include <algorithm>

#include "base/bencode.h"
#include "base/format.h"
#include "base/text_codec.h"
#include "engine/metainfo.h"
#include "platform/error_codes.h"
#include "platform/file.h"
#include "storage/safe_path.h"

namespace vx {

namespace {

std::string not_found_text(std::u16string_view path) {
  return "The file or directory '" + wide_to_utf8(path) +
         "' cannot be found. Please enter a different filename. Note that you can't share the root of a drive.";
}

// A name the storage would have to change to reach the disk (a backslash or
// a control character) would be hashed from another file: refuse it.
bool storable_component(std::u16string_view name) {
  // safe_path_component returns the name as storage would write it, so any change to the name
  // means the file on disk is not the one that would be hashed.
  return safe_path_component(name) == name;
}

// Holds the state of one recursive listing: files and confirm_many are references to the caller's
// objects, error carries the first failure, and asked makes sure confirm_many is called at most
// once per walk.
struct Walker {
  std::u16string root;
  std::vector<MakerFile>& files;
  const std::function<bool()>& confirm_many;
  std::string error;
  bool asked = false;
  bool cancelled = false;

  // False stops the walk (error or cancel).
  bool walk(const std::u16string& relative) {
    const std::u16string folder = relative.empty() ? root : root + u"/" + relative;
    std::vector<os::FolderEntry> entries;
    if (int e = os::list_folder(folder, entries); e != 0) {
      error = "Unable to read the folder '" + wide_to_utf8(folder) + "': " + os::error_text(e);
      return false;
    }
    for (const os::FolderEntry& entry : entries) {
      const std::u16string path = relative.empty() ? entry.name : relative + u"/" + entry.name;
      // The name is checked before links are skipped, so a bad name anywhere in the tree stops the
      // walk, even on a linked folder.
      if (!storable_component(entry.name)) {
        error = "The name '" + wide_to_utf8(path) + "' cannot be stored in a .torrent file.";
        return false;
      }
      // A linked folder can lead outside the source or back into it.
      if (entry.folder && entry.link) continue;
      if (entry.folder) {
        if (!walk(path)) return false;
        continue;
      }
      os::PathInfo info;
      if (int e = os::path_info(root + u"/" + path, info); e != 0) {
        error = "Unable to read '" + wide_to_utf8(path) + "': " + os::error_text(e);
        return false;
      }
      // Pipes, sockets and devices have no fixed content.
      if (!info.regular) continue;
      // The check runs before the push, so confirm_many is asked when the 1001st file is about to
      // be added. Without confirm_many the walk simply continues.
      if (files.size() == kMakerManyFiles && !asked) {
        asked = true;
        if (confirm_many && !confirm_many()) {
          cancelled = true;
          return false;
        }
      }
      files.push_back({path, info.size});
    }
    return true;
  }
};

}  // namespace

MakerListing list_maker_source(std::u16string_view path_in, const std::function<bool()>& confirm_many) {
  MakerListing out;
  std::u16string path(path_in);
  if (path.empty()) {
    out.error = "Please enter the name of a file or directory.";
    return out;
  }
  while (path.size() > 1 && path.back() == u'/') path.pop_back();
  os::PathInfo info;
  if (os::path_info(path, info) != 0) {
    out.error = not_found_text(path);
    return out;
  }
  const size_t slash = path.rfind(u'/');
  MakerSource& s = out.source;
  s.name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  if (s.name.empty() || s.name == u"." || s.name == u"..") {
    // The root, or a path whose name says nothing.
    out.error = not_found_text(path);
    return out;
  }
  s.base_path = path;
  if (info.folder) {
    s.multi_file = true;
    Walker w{path, s.files, confirm_many, {}, false, false};
    if (!w.walk(u"")) {
      out.error = w.error;
      out.cancelled = w.cancelled;
      // The files already collected are dropped, so a failed or cancelled listing never returns a
      // partial list.
      s.files.clear();
      return out;
    }
    // Sorted by path bytes: '/' sorts after '.' and '-', so "a.txt" comes
    // before "a/b".
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(s.files.size());
    for (size_t i = 0; i < s.files.size(); ++i) keys.emplace_back(wide_to_utf8(s.files[i].path), i);
    // Each pair holds the UTF-8 path and the original index. Paths in one folder are unique, so
    // the order depends only on the bytes, and the index only tells where to move each entry from.
    std::sort(keys.begin(), keys.end());
    std::vector<MakerFile> sorted;
    sorted.reserve(s.files.size());
    for (const auto& k : keys) sorted.push_back(std::move(s.files[k.second]));
    s.files = std::move(sorted);
  } else {
    if (!info.regular) {
      out.error = "'" + wide_to_utf8(path) + "' is not a regular file.";
      return out;
    }
    s.files.push_back({s.name, info.size});
  }
  for (const MakerFile& f : s.files) s.total_size += f.size;
  return out;
}

bool valid_piece_length(uint32_t length) {
  // A power of two has a single bit set, so length & (length - 1) is zero, e.g. 16384 & 16383 ==
  // 0.
  return length >= kMinPieceLength && length <= kMaxPieceLength && (length & (length - 1)) == 0;
}

uint32_t choose_piece_length(uint64_t total, uint32_t requested) {
  // The length is kept in 64 bits so the doublings below cannot overflow before they are compared
  // with kMaxPieceLength.
  uint64_t length = requested;
  if (length == 0) {
    // For 1 GiB, total / 1024 is 1048576. The length goes 32768 → … → 1048576, which still passes
    // the check, then becomes 2097152 and stops, giving 512 pieces. For 100 KB the length stays at
    // 32768.
    length = kMakerFirstPieceLength;
    while (length != kMakerDefaultMaxPieceLength && length <= total / 1024) length *= 2;
  }
  // The reader refuses more pieces than it can count.
  while ((total + length - 1) / length > kMaxPieceCount) {
    length *= 2;
    // A requested length is doubled here too, so the result can be larger than the one asked for.
    if (length > kMaxPieceLength) return 0;
  }
  return uint32_t(length);
}

// Example: "a\r\nb\n\n\nc" gives [[a, b], [c]]. Several empty lines in a row still make only one
// tier break, and leading empty lines make none. A line holding only spaces is kept as a URL.
std::vector<std::vector<std::string>> tracker_tiers_from_text(std::string_view text) {
  std::vector<std::vector<std::string>> tiers;
  bool new_tier = true;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      new_tier = true;
      continue;
    }
    if (new_tier || tiers.empty()) tiers.emplace_back();
    new_tier = false;
    tiers.back().emplace_back(line);
  }
  return tiers;
}

namespace {

// Shared by both encoders, so the info dictionary inside a .torrent is byte-for-byte the one
// encode_info_dictionary hashes for the same inputs. "private" is written only when it is set.
BencValue info_value(const MakerSource& source, uint32_t piece_length, std::string_view hashes,
                     bool private_torrent) {
  BencValue info = BencValue::make_dict();
  if (private_torrent) info.dict_set("private", BencValue::make_int(1));
  info.dict_set("name", BencValue::make_string(std::u16string_view(source.name)));
  info.dict_set("piece length", BencValue::make_int(piece_length));
  info.dict_set("pieces", BencValue::make_string(hashes));
  if (source.multi_file) {
    BencValue& files = info.dict_set("files", BencValue::make_list());
    for (const MakerFile& f : source.files) {
      BencValue entry = BencValue::make_dict();
      entry.dict_set("length", BencValue::make_int(int64_t(f.size)));
      BencValue& path = entry.dict_set("path", BencValue::make_list());
      std::u16string_view rest = f.path;
      // Splits the stored path at each '/': "x/y/z" becomes the list ["x", "y", "z"]. A path
      // without a slash becomes a list of one.
      for (;;) {
        const size_t slash = rest.find(u'/');
        path.list_append(BencValue::make_string(rest.substr(0, slash)));
        if (slash == std::u16string_view::npos) break;
        rest.remove_prefix(slash + 1);
      }
      files.list_append(std::move(entry));
    }
  } else {
    info.dict_set("length", BencValue::make_int(int64_t(source.total_size)));
  }
  return info;
}

}  // namespace

std::string encode_info_dictionary(const MakerSource& source, uint32_t piece_length, std::string_view hashes,
                                   bool private_torrent) {
  return BencWriter::encode(info_value(source, piece_length, hashes, private_torrent));
}

std::string encode_torrent_file(const MakerSource& source, uint32_t piece_length, std::string_view hashes,
                                const MakerOptions& options) {
  BencValue root = BencValue::make_dict();
  size_t urls = 0;
  for (const auto& tier : options.tiers) urls += tier.size();
  // "announce" is the first URL of the first non-empty tier. "announce-list" is added only when
  // there is more than one URL in all, and it skips empty tiers. For example, [[a], [], [b, c]]
  // gives announce a and announce-list [[a], [b, c]].
  if (urls > 0) {
    for (const auto& tier : options.tiers)
      if (!tier.empty()) {
        root.dict_set("announce", BencValue::make_string(std::string_view(tier.front())));
        break;
      }
  }
  if (urls > 1) {
    BencValue& list = root.dict_set("announce-list", BencValue::make_list());
    for (const auto& tier : options.tiers) {
      if (tier.empty()) continue;
      BencValue& t = list.list_append(BencValue::make_list());
      for (const std::string& url : tier) t.list_append(BencValue::make_string(std::string_view(url)));
    }
  }
  root.dict_set("encoding", BencValue::make_string("utf-8"));
  if (!options.comment.empty())
    root.dict_set("comment", BencValue::make_string(std::u16string_view(options.comment)));
  root.dict_set("creation date", BencValue::make_int(options.creation_date));
  root.dict_set("info", info_value(source, piece_length, hashes, options.private_torrent));
  return BencWriter::encode(root);
}

// ---------------------------------------------------------------- hashing

TorrentMaker::TorrentMaker(DiskThread& disk) : disk_(disk) {}

TorrentMaker::~TorrentMaker() {
  // Completions still in flight hold a copy of alive_ and check it before touching this object.
  alive_->store(false);
  // Jobs still queued hold a pointer to the storage: it has to outlive them.
  if (storage_ && storage_->pending_jobs.load() != 0) (void)storage_.release();
}

bool TorrentMaker::start(MakerSource source, uint32_t requested_piece_length, std::string& error) {
  if (storage_) {
    error = "The maker is already running.";
    return false;
  }
  if (source.total_size == 0) {
    error = "The size of the selected data is 0 bytes. Please specify another file or directory.";
    return false;
  }
  // Zero asks for the automatic length and skips the power-of-two check.
  if (requested_piece_length != 0 && !valid_piece_length(requested_piece_length)) {
    error = "The piece length must be a power of two from " + std::to_string(kMinPieceLength) + " to " +
            std::to_string(kMaxPieceLength) + " bytes.";
    return false;
  }
  const uint32_t length = choose_piece_length(source.total_size, requested_piece_length);
  if (length == 0) {
    error = "The selected data is too large for a .torrent file.";
    return false;
  }
  source_ = std::move(source);
  piece_length_ = length;
  // The last piece may be short: 5 MiB in 2 MiB pieces gives 3 pieces, the last of 1 MiB.
  piece_count_ = uint32_t((source_.total_size + length - 1) / length);
  // Every piece gets a zero-filled 20-byte slot up front, so completions can arrive in any order
  // and write at piece × 20.
  hashes_.assign(size_t(piece_count_) * Sha1Digest::size_bytes, '\0');

  auto storage = std::make_unique<TorrentStorage>();
  for (const MakerFile& f : source_.files) storage->add_file(f.path, f.size);
  if (source_.multi_file)
    storage->set_multi_file_name(source_.name);
  else
    storage->set_single_file_name();
  storage->set_base_path(source_.base_path);
  storage->piece_length = piece_length_;
  storage->piece_count = piece_count_;
  storage_ = std::move(storage);
  jobs_queued_ = 0;
  jobs_pending_ = 0;
  stop_code_ = 0;
  all_done_ = false;
  // Sets all_done_ to false before any job is queued, so a completion cannot be overwritten by
  // this reset.
  queue_more();
  return true;
}

void TorrentMaker::cancel() {
  int expected = 0;
  // The exchange succeeds only while the code is still 0, so a disk error that already stopped the
  // run is kept and not replaced by kCancelled.
  stop_code_.compare_exchange_strong(expected, kCancelled);
  // Nothing queued yet or everything already back: done now.
  if (storage_ && jobs_pending_.load() == 0) all_done_.store(true, std::memory_order_release);
}

int TorrentMaker::error_code() const {
  const int code = stop_code_.load();
  // kCancelled is negative, so a cancelled run reports no error code.
  return code > 0 ? code : 0;
}

uint32_t TorrentMaker::progress_permille() const {
  if (piece_count_ == 0) return 0;
  // Counts completed jobs: with 8 pieces, 5 queued and 2 pending gives 3 × 1000 / 8 = 375.
  const uint64_t done = uint64_t(jobs_queued_.load()) - jobs_pending_.load();
  return uint32_t(std::min<uint64_t>(done * 1000 / piece_count_, 1000));
}

void TorrentMaker::queue_more() {
  while (jobs_queued_.load() < piece_count_ && jobs_pending_.load() < kMakerMaxPendingJobs &&
         stop_code_.load() == 0) {
    const uint32_t piece = jobs_queued_.load();
    // The lambda copies the shared flag, so the flag outlives this object and the completion can
    // still read it after destruction.
    std::shared_ptr<std::atomic<bool>> alive = alive_;
    auto job = new_disk_job(
        DiskJobKind::check, storage_.get(),
        [this, alive](DiskJob& j) {
          if (alive->load()) on_job_done(j);
        },
        this);
    job->offset = uint64_t(piece) * piece_length_;
    // piece_size gives the shorter length of the last piece, so the offset plus the length never
    // goes past the end of the data.
    job->length = storage_->piece_size(piece);
    // The piece index travels inside the pointer-sized requester_data field and is cast back in
    // on_job_done.
    job->requester_data = reinterpret_cast<void*>(uintptr_t(piece));
    // pending is counted before the job is handed over, so a completion delivered at once on
    // another thread cannot decrement it below zero.
    jobs_pending_.fetch_add(1);
    jobs_queued_.fetch_add(1);
    disk_.queue_disk_job(std::move(job));
  }
}

void TorrentMaker::on_job_done(DiskJob& job) {
  jobs_pending_.fetch_sub(1);
  if (stop_code_.load() == 0) {
    if (job.result != 0) {
      int expected = 0;
      // Only the first nonzero result is recorded. Once the run has stopped, later completions
      // skip both hashing and queueing.
      stop_code_.compare_exchange_strong(expected, job.result);
    } else {
      Sha1Digest digest;
      job.sha1.final(digest);
      const uint32_t piece = uint32_t(reinterpret_cast<uintptr_t>(job.requester_data));
      std::copy(digest.data(), digest.data() + Sha1Digest::size_bytes,
                hashes_.begin() + ptrdiff_t(piece) * Sha1Digest::size_bytes);
      // Each successful completion tops the pipeline back up to kMakerMaxPendingJobs.
      queue_more();
    }
  }
  // After a stop nothing more is queued, so the run is finished when the last outstanding job
  // drains. Without a stop, it finishes when every piece has been queued and come back. The
  // release store publishes hashes_ to readers that use finished().
  if (jobs_pending_.load() == 0 && (stop_code_.load() != 0 || jobs_queued_.load() == piece_count_))
    all_done_.store(true, std::memory_order_release);
}

}  // namespace vx
