// The disk thread against plain file calls, in one run on the same machine:
//   write: 1 GiB arriving as 16 KiB blocks, pieces (1 MiB) in random order and
//          the blocks of a piece in order, queued as write jobs, against
//          sequential pwrite of the same bytes in 16 KiB calls;
//          (with the default pause, without it, and without it but coalescing);
//   hash:  a hash job per piece over the written data, against /usr/bin/sha1sum
//          of the whole file.
// Usage: disk_bench [MiB (default 1024)] [folder (default $TMPDIR or /tmp)]
//        [repeats (default 2, the best run counts)]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/sha1.h"
#include "platform/utf.h"
#include "storage/disk_thread.h"
#include "storage/torrent_storage.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// kPiece / kBlock gives 64 write jobs per piece.
constexpr uint32_t kBlock = 16 * 1024;
constexpr uint32_t kPiece = 1024 * 1024;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each byte becomes two digits, high nibble first, so a 20-byte digest yields the 40 characters
// compared against sha1sum's output.
std::string hex(const vx::Sha1Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct Result {
  double queue_write = 0;   // disk thread with the default pause of 500 ms
  double queue_sync = 0;
  double queue_hash = 0;
  double fast_write = 0;    // disk thread with "diskio.sleep" 0
  double fast_sync = 0;
  double fast_hash = 0;
  double merged_write = 0;  // "diskio.sleep" 0 and "diskio.coalesce_writes" on
  double merged_sync = 0;
  double pwrite = 0;        // sequential pwrite, 16 KiB calls, new file
  double pwrite_sync = 0;
  double pwrite_sized = 0;  // the same into a file sized first
  double pwrite_sized_sync = 0;
  double sha1sum = 0;       // /usr/bin/sha1sum of the file, as a process
  bool ok = true;
};

// The file is reopened only to flush it, and the result is false if either the open or the
// fdatasync fails.
bool sync_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  bool ok = ::fdatasync(fd) == 0;
  ::close(fd);
  return ok;
}

// Delivers until `want` callbacks ran; the calling thread plays the engine.
void deliver_until(vx::DiskThread& disk, const size_t& done, size_t want) {
  // done is a plain, non-atomic counter, so this loop depends on the completion callbacks running
  // on this thread inside deliver_disk_completions. The 200 µs sleep avoids spinning while nothing
  // is ready.
  while (done < want) {
    if (disk.deliver_disk_completions() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

struct QueueResult {
  double write = 0;  // first job queued to last write delivered
  double sync = 0;   // then fdatasync of the file
  double hash = 0;   // every piece hashed and delivered
  bool ok = true;
};

// The disk thread with the given "diskio.sleep"; the file stays for sha1sum.
QueueResult queue_phase(const fs::path& folder, const std::vector<uint8_t>& data,
                        const std::vector<vx::Sha1Digest>& pieces, uint32_t seed, uint32_t sleep_ms,
                        bool coalesce) {
  QueueResult r;
  const uint32_t piece_count = uint32_t(pieces.size());
  // The piece count comes from the digest list: 1,024 digests give 1 GiB, which means 65,536 block
  // writes.
  const uint64_t total = uint64_t(piece_count) * kPiece;

  vx::TorrentStorage storage;
  storage.set_multi_file_name(u"bench");
  storage.add_file(u"data", total);
  storage.piece_length = kPiece;
  storage.piece_count = piece_count;
  // The base path points into a bench subfolder, which run_once deletes between phases.
  storage.set_base_path(vx::os::utf8_to_utf16((folder / "bench").string()));
  fs::path queued_file = folder / "bench" / "data";

  vx::DiskThread disk;
  vx::DiskConfig config;
  config.sleep_ms = sleep_ms;
  config.coalesce_writes = coalesce;
  disk.set_config(config);
  disk.set_download_rate_hook([] { return uint32_t(0); });  // the 1 MiB floor
  if (!disk.start()) {
    std::fprintf(stderr, "cannot start the disk thread\n");
    r.ok = false;
    return r;
  }
  std::vector<uint32_t> order(piece_count);
  for (uint32_t i = 0; i < piece_count; ++i) order[i] = i;
  // run_once passes the same seed to all three phases of a run, so each phase writes pieces in the
  // same shuffled order.
  std::mt19937 rng(seed);
  std::shuffle(order.begin(), order.end(), rng);

  size_t done = 0;
  int failures = 0;
  // The callback counts completions and treats any nonzero job result as a failure. It captures by
  // reference, so it must not outlive this function.
  auto count = [&](vx::DiskJob& job) {
    ++done;
    if (job.result) ++failures;
  };
  ::sync();  // every phase starts without dirty pages of the one before
  auto start = Clock::now();
  for (uint32_t piece : order) {
    for (uint32_t b = 0; b < kPiece / kBlock; ++b) {
      // Piece 3, block 2 gives 3 × 1,048,576 + 2 × 16,384 = 3,178,496.
      uint64_t at = uint64_t(piece) * kPiece + uint64_t(b) * kBlock;
      auto job = vx::new_disk_job(vx::DiskJobKind::write, &storage, count, &storage);
      job->offset = at;
      job->length = kBlock;
      // Each job gets its own 16 KiB copy of the slice, so no job shares memory with data or with
      // another job.
      job->buffer = vx::make_disk_block(std::vector<uint8_t>(data.begin() + at, data.begin() + at + kBlock));
      disk.queue_disk_job(std::move(job));
    }
    // Completions that are already ready are drained after each piece, so the callback queue does
    // not grow across the whole file.
    disk.deliver_disk_completions();
  }
  disk.disk_tick(true);
  // Write time stops only when every block's callback has run, which is total / kBlock of them.
  deliver_until(disk, done, size_t(total / kBlock));
  r.write = seconds_since(start);
  start = Clock::now();
  // The file is flushed and timed separately, so the report can show write time both with and
  // without the flush.
  r.ok &= sync_file(queued_file);
  r.sync = seconds_since(start);

  // got is indexed by piece. Each hash callback captures its piece number by value, so callbacks
  // can complete in any order and still fill the right slot.
  std::vector<vx::Sha1Digest> got(piece_count);
  size_t hashed = 0;
  start = Clock::now();
  for (uint32_t piece = 0; piece < piece_count; ++piece) {
    auto job = vx::new_disk_job(
        vx::DiskJobKind::hash, &storage,
        [&, piece](vx::DiskJob& j) {
          ++hashed;
          if (j.result) ++failures;
          j.sha1.final(got[piece]);
        },
        &storage);
    job->offset = uint64_t(piece) * kPiece;
    job->length = kPiece;
    disk.queue_disk_job(std::move(job));
  }
  deliver_until(disk, hashed, piece_count);
  r.hash = seconds_since(start);
  // The thread is stopped before the counters and digests are checked, so no callback can change
  // them during the comparison.
  disk.stop(60'000);
  // The digests are compared with the ones computed in memory, so a wrong write, read or hash
  // fails the run.
  if (failures || got != pieces) {
    std::fprintf(stderr, "disk thread: %d failed jobs, digests %s\n", failures, got == pieces ? "match" : "DIFFER");
    r.ok = false;
  }
  return r;
}

Result run_once(const fs::path& folder, const std::vector<uint8_t>& data, const std::vector<vx::Sha1Digest>& pieces,
                const std::string& whole_hex, uint32_t seed) {
  Result r;
  const uint64_t total = uint64_t(pieces.size()) * kPiece;
  fs::path queued_file = folder / "bench" / "data";
  std::error_code ignored;

  // The two sleep-0 phases run first, each followed by removing its folder. The error_code
  // overload reports a failed removal in ignored instead of throwing.
  QueueResult fast = queue_phase(folder, data, pieces, seed, 0, false);
  fs::remove_all(folder / "bench", ignored);
  QueueResult merged = queue_phase(folder, data, pieces, seed, 0, true);
  fs::remove_all(folder / "bench", ignored);
  // The pause-500 phase runs last, and its file is kept so sha1sum can read it. It is removed at
  // the end of this function.
  QueueResult normal = queue_phase(folder, data, pieces, seed, 500, false);
  r.ok = merged.ok && fast.ok && normal.ok;
  r.merged_write = merged.write;
  r.merged_sync = merged.sync;
  r.queue_write = normal.write;
  r.queue_sync = normal.sync;
  r.queue_hash = normal.hash;
  r.fast_write = fast.write;
  r.fast_sync = fast.sync;
  r.fast_hash = fast.hash;

  // ---- plain sequential pwrite of the same bytes, into a new file and into
  // one sized first (as the storage sizes its files on the first write open)
  fs::path plain_file = folder / "plain.dat";
  // This loop writes a fresh file first, then a file extended to its full size with ftruncate
  // before writing. O_TRUNC empties any leftover file at the start of each pass.
  for (bool presize : {false, true}) {
    ::sync();
    auto start = Clock::now();
    int fd = ::open(plain_file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // If open or ftruncate fails, the function returns at once with ok false and leaves the
    // remaining times at zero.
    if (fd < 0 || (presize && ::ftruncate(fd, off_t(total)) != 0)) {
      r.ok = false;
      if (fd >= 0) ::close(fd);
      return r;
    }
    // This makes total / kBlock sequential calls. A short write stops the loop and fails the run,
    // but the time up to that point is still stored.
    for (uint64_t at = 0; at < total; at += kBlock) {
      if (::pwrite(fd, data.data() + at, kBlock, off_t(at)) != ssize_t(kBlock)) {
        r.ok = false;
        break;
      }
    }
    (presize ? r.pwrite_sized : r.pwrite) = seconds_since(start);
    start = Clock::now();
    // The flush happens while the descriptor is still open and is timed on its own, matching the
    // disk-thread phases.
    r.ok &= ::fdatasync(fd) == 0;
    (presize ? r.pwrite_sized_sync : r.pwrite_sync) = seconds_since(start);
    ::close(fd);
    fs::remove(plain_file, ignored);
  }

  // ---- sha1sum of the file the disk thread wrote
  std::string command = "/usr/bin/sha1sum '" + queued_file.string() + "'";
  // The measured time includes starting the process as well as reading and hashing the file.
  auto start = Clock::now();
  FILE* p = ::popen(command.c_str(), "r");
  char line[256] = {};
  // sha1sum prints the hex digest first on its line. line starts zeroed, so the error message
  // prints empty text when nothing was read.
  bool read = p && std::fgets(line, sizeof line, p) != nullptr;
  // A nonzero exit status, or -1 when popen failed, marks the run as failed.
  int status = p ? ::pclose(p) : -1;
  r.sha1sum = seconds_since(start);
  if (!read || status != 0 || std::string(line).substr(0, 40) != whole_hex) {
    std::fprintf(stderr, "sha1sum: unexpected answer '%s'\n", line);
    r.ok = false;
  }

  fs::remove_all(folder / "bench", ignored);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  // An unparsable or zero argument becomes 0, which then falls back to 1,024 MiB.
  uint32_t mib = argc > 1 ? uint32_t(std::strtoul(argv[1], nullptr, 10)) : 1024;
  if (mib == 0) mib = 1024;
  fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  int repeats = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2;
  // Because a piece is 1 MiB, mib is also the piece count used to size the digests vector below.
  const uint64_t total = uint64_t(mib) * kPiece;

  std::error_code ec;
  fs::space_info space = fs::space(parent, ec);
  // The queued file is still on disk while the plain file is written, so both exist at once. For
  // 1,024 MiB this check asks for 2,304 MiB, including 256 MiB of margin.
  if (ec || space.available < 2 * total + (256u << 20)) {
    std::fprintf(stderr, "need %llu MiB free in %s\n", (unsigned long long)(2 * total >> 20) + 256,
                 parent.c_str());
    return 1;
  }
  // The process id in the folder name keeps runs that happen at the same time apart.
  fs::path folder = parent / ("vx_disk_bench_" + std::to_string(::getpid()));
  fs::create_directories(folder);

  std::printf("disk_bench: %u MiB in 16 KiB blocks, 1 MiB pieces in random order, folder %s, SHA-1 %s\n", mib,
              folder.c_str(), vx::sha1_active_implementation() == vx::Sha1Impl::hardware ? "SHA-NI" : "portable");
  std::vector<uint8_t> data(total);
  std::mt19937_64 rng(12345);
  // total is a whole number of MiB, so it is a multiple of 8, and the 8-byte copies never run past
  // the end.
  for (uint64_t i = 0; i < total; i += 8) {
    uint64_t x = rng();
    std::memcpy(data.data() + i, &x, 8);
  }
  std::vector<vx::Sha1Digest> pieces(mib);
  for (uint32_t p = 0; p < mib; ++p) pieces[p] = vx::sha1_hash(data.data() + uint64_t(p) * kPiece, kPiece);
  // The whole-file digest is what sha1sum must print for the queued file.
  std::string whole_hex = hex(vx::sha1_hash(data.data(), data.size()));

  Result best;
  bool ok = true;
  for (int i = 0; i < repeats; ++i) {
    // Run i uses seed i + 1, so each repetition writes pieces in a different order.
    Result r = run_once(folder, data, pieces, whole_hex, uint32_t(i + 1));
    ok &= r.ok;
    std::printf("run %d: disk thread (sleep 500) write %.3f s +sync %.3f, hash %.3f s | (sleep 0) write %.3f s "
                "+sync %.3f, hash %.3f s | (coalescing) write %.3f s +sync %.3f | pwrite %.3f s +sync %.3f, sized %.3f s +sync %.3f | sha1sum %.3f s\n",
                i + 1, r.queue_write, r.queue_sync, r.queue_hash, r.fast_write, r.fast_sync, r.fast_hash, r.merged_write, r.merged_sync, r.pwrite,
                r.pwrite_sync, r.pwrite_sized, r.pwrite_sized_sync, r.sha1sum);
    // Each field keeps its own minimum, so the figures in best can come from different runs.
    if (i == 0) {
      best = r;
      continue;
    }
    auto keep_best = [](double& b, double v) { b = std::min(b, v); };
    keep_best(best.queue_write, r.queue_write);
    keep_best(best.queue_sync, r.queue_sync);
    keep_best(best.queue_hash, r.queue_hash);
    keep_best(best.fast_write, r.fast_write);
    keep_best(best.fast_sync, r.fast_sync);
    keep_best(best.fast_hash, r.fast_hash);
    keep_best(best.merged_write, r.merged_write);
    keep_best(best.merged_sync, r.merged_sync);
    keep_best(best.pwrite, r.pwrite);
    keep_best(best.pwrite_sync, r.pwrite_sync);
    keep_best(best.pwrite_sized, r.pwrite_sized);
    keep_best(best.pwrite_sized_sync, r.pwrite_sized_sync);
    keep_best(best.sha1sum, r.sha1sum);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  // mb is measured in MiB, so the rates below are in MiB/s.
  double mb = double(total) / (1 << 20);
  std::printf("best of %d (time ratios: disk thread / reference)\n", repeats);
  // A ratio above 1 means the disk thread was slower. For example, a write time of 2.0 s against a
  // pwrite time of 1.6 s gives 1.25.
  auto write_line = [&](const char* name, double t, double sync) {
    std::printf("  %-18s %6.0f MiB/s  vs new file %.2f (with fdatasync %.2f)  vs sized file %.2f (%.2f)\n", name,
                mb / t, t / best.pwrite, (t + sync) / (best.pwrite + best.pwrite_sync), t / best.pwrite_sized,
                (t + sync) / (best.pwrite_sized + best.pwrite_sized_sync));
  };
  write_line("write, sleep 500:", best.queue_write, best.queue_sync);
  write_line("write, sleep 0:", best.fast_write, best.fast_sync);
  write_line("write, coalescing:", best.merged_write, best.merged_sync);
  std::printf("  pwrite, new file:  %6.0f MiB/s\n", mb / best.pwrite);
  std::printf("  pwrite, sized:     %6.0f MiB/s\n", mb / best.pwrite_sized);
  // The hash ratio divides by sha1sum's time, which includes its own process start and file read.
  std::printf("  hash, sleep 500:   %6.0f MiB/s  ratio %.2f\n", mb / best.queue_hash, best.queue_hash / best.sha1sum);
  std::printf("  hash, sleep 0:     %6.0f MiB/s  ratio %.2f\n", mb / best.fast_hash, best.fast_hash / best.sha1sum);
  std::printf("  sha1sum:           %6.0f MiB/s\n", mb / best.sha1sum);
  if (!ok) std::printf("FAILED: a run wrote or hashed wrong data\n");
  // The exit code is 1 when any run wrote or hashed wrong data, even though the timings were still
  // printed.
  return ok ? 0 : 1;
}
