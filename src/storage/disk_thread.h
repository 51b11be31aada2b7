#pragma once
// The disk thread: every file read, write, hash, move and close runs here, in
// batches sorted by file position. Block writes are held in memory until
// enough have gathered, until they have waited long enough, or until
// something needs them on disk; finished jobs go back to the engine's thread
// on a lock-free stack and run their callbacks there.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "platform/sync.h"
#include "storage/disk_job.h"
#include "storage/hash_pool.h"
#include "storage/torrent_storage.h"

namespace vx {

// Copies of the "diskio." settings; the settings store pushes them.
struct DiskConfig {
  int32_t write_queue_size_kib = -1;  // -1: automatic from the download rate
  uint32_t sleep_ms = 500;            // pause after each batch that wrote
  bool coalesce_writes = false;
  bool sparse_files = false;
  bool use_partfile = true;
  bool flush_files = true;
};

// The file settings each storage keeps its own copy of.
inline void copy_storage_settings(const DiskConfig& from, StorageConfig& to) {
  to.sparse_files = from.sparse_files;
  to.use_partfile = from.use_partfile;
  to.flush_files = from.flush_files;
}

inline constexpr uint32_t kMinAutoWriteQueue = 1 << 20;   // 1 MiB
inline constexpr uint32_t kMaxAutoWriteQueue = 20 << 20;  // 20 MiB
inline constexpr int kQuietSeconds = 5;     // after the last held write
inline constexpr int kAgeSeconds = 30;      // after the first held write
inline constexpr int kOverloadSeconds = 10;
// A run of adjacent writes (or reads) goes to the files in one vectored
// call; longer runs are split so that one call stays bounded.
inline constexpr uint32_t kMaxMergedWrite = 16 << 20;
// How long finished jobs of a batch still running may wait for their wake-up.
inline constexpr uint64_t kCompletionWakeDelayMs = 2;
// Check jobs (the data check, the torrent maker) of at most this length are
// read into shared buffers and hashed on the hashing pool, at most
// kMaxHashBuffers pieces and kMaxHashBufferBytes at a time; longer ones are
// hashed on the disk thread as they are read.
inline constexpr uint32_t kMaxPooledCheck = 4 << 20;
inline constexpr size_t kMaxHashBuffers = 6;
inline constexpr size_t kMaxHashBufferBytes = 16 << 20;

// Finished jobs, handed from the disk thread (the only producer) to the
// engine's thread (the only consumer): pushed with a compare-and-swap,
// taken all at once with an exchange.
class CompletionStack {
 public:
  CompletionStack() = default;
  ~CompletionStack();
  CompletionStack(const CompletionStack&) = delete;
  CompletionStack& operator=(const CompletionStack&) = delete;

  // True when the stack was empty: the consumer has taken everything
  // pushed before, so it needs a wake-up for this one.
  bool push(std::unique_ptr<DiskJob> job);
  // Everything pushed so far, most recently pushed first.
  std::vector<std::unique_ptr<DiskJob>> take_all();
  bool empty() const { return head_.load(std::memory_order_acquire) == nullptr; }

 private:
  std::atomic<DiskJob*> head_{nullptr};
};

class DiskThread {
 public:
  using RateHook = std::function<uint32_t()>;            // bytes per second
  using SleepHook = std::function<void(uint32_t ms)>;
  using ClockHook = std::function<uint64_t()>;           // milliseconds
  // Sees each piece of work just before it runs (disk thread): the job, and
  // for a merged run of writes or reads its first job and the run's total length.
  using WorkObserver = std::function<void(const DiskJob& job, uint32_t length)>;

  DiskThread();
  // Finishes every queued job (held writes included) and joins.
  ~DiskThread();
  DiskThread(const DiskThread&) = delete;
  DiskThread& operator=(const DiskThread&) = delete;

  // Any thread, any time.
  void set_config(const DiskConfig& config);
  DiskConfig config() const;
  // The overall download rate, for the automatic write-back threshold. Runs
  // under the disk lock whenever a write is queued: it must not block.
  void set_download_rate_hook(RateHook hook);
  // The hooks below are set before start(): the disk thread reads them
  // without a lock.
  // The pause after a batch that wrote; by default a wait that stop(), a
  // queued read or a queued hash cuts short.
  void set_sleep_hook(SleepHook hook);
  // The clock that times a batch; by default the monotonic tick count.
  void set_clock_hook(ClockHook hook);
  void set_work_observer(WorkObserver observer);
  // Called on the disk thread when finished jobs wait on a completion stack
  // that was empty, so that the engine's thread wakes up early: at the end
  // of the batch, or kCompletionWakeDelayMs after the first of them in a
  // longer batch; never for jobs that found the stack already waiting.
  void set_completion_notifier(std::function<void()> notifier);

  // False when the thread could not be started.
  bool start();
  // Runs what is queued, held writes included, and joins. False when the
  // thread did not finish within timeout_ms: it then keeps running and a
  // later stop() (or the destructor) waits again.
  bool stop(uint32_t timeout_ms);
  bool running() const;

  // Callable from any thread.
  void queue_disk_job(std::unique_ptr<DiskJob> job);
  // A close job without a callback: index 0 and up, -1 or -2.
  void queue_close_file(TorrentStorage* storage, int index);
  // The engine's thread, under the engine lock: runs the callbacks of the
  // finished jobs, most recently finished first. Returns how many.
  size_t deliver_disk_completions();
  bool completions_waiting() const { return completions_.empty() == false; }
  // Whether jobs (held writes included) wait in the queues.
  bool jobs_queued() const;
  // Once a second; force while shutting down.
  void disk_tick(bool force);
  bool disk_overloaded() const { return overload_countdown_.load() > 0; }
  // "Size of disk queue: %d" with the size of the latest batch.
  std::string statistics_text() const;

  // Without a running thread: one pass of the thread's loop on the calling
  // thread (take a batch, process it, pause). Returns false at once when no
  // wake-up is pending or nothing was taken. For tests and tools.
  bool run_pending();

  // Introspection.
  uint32_t write_threshold() const;
  uint64_t held_write_bytes() const;
  size_t held_write_count() const;
  // Bytes of writes queued and not yet on disk: the held ones plus those of
  // the batch being written, each falling as its write returns. Any thread,
  // without the lock, so that the engine can stop asking peers for blocks
  // while the disk is behind.
  uint64_t pending_write_bytes() const { return pending_write_bytes_.load(std::memory_order_acquire); }
  bool busy() const { return busy_.load(); }
  int overload_countdown() const { return overload_countdown_.load(); }
  int last_batch_size() const { return batch_size_.load(); }

 private:
  struct Batch {
    std::vector<std::unique_ptr<DiskJob>> jobs;
  };

  uint32_t threshold_locked() const REQUIRES(lock_);
  // Under the lock: the other queue, with the write queue in front when a
  // flush is due (or `force_writes`). Clears the flush flag.
  Batch take_batch(bool force_writes);
  // Runs the batch and returns the pause that should follow (ms).
  uint32_t process_batch(Batch& batch);
  void run_job(DiskJob& job);
  // Runs jobs [first, last), adjacent writes or reads, as one vectored call.
  void run_merged(std::vector<std::unique_ptr<DiskJob>>& jobs, size_t first, size_t last);
  // Runs the check jobs from `first` on, reading each here and hashing it
  // on the pool while the next is read; completes them in order. Returns
  // the index after the last one it ran.
  size_t run_checks(std::vector<std::unique_ptr<DiskJob>>& jobs, size_t first);
  static bool poolable(const DiskJob& job);
  void complete(std::unique_ptr<DiskJob> job);
  // Calls the notifier when a wake-up is owed and due.
  void wake_engine(bool batch_done);
  // Waits after a write batch, unless a read or hash is (or gets) queued.
  void pause(uint32_t ms);
  void end_pause();
  void thread_main();

  mutable Mutex lock_;  // the disk lock
  DiskConfig config_ GUARDED_BY(lock_);
  std::vector<std::unique_ptr<DiskJob>> write_queue_ GUARDED_BY(lock_);
  std::vector<std::unique_ptr<DiskJob>> other_queue_ GUARDED_BY(lock_);
  uint64_t held_bytes_ GUARDED_BY(lock_) = 0;
  bool flush_ GUARDED_BY(lock_) = false;
  int quiet_countdown_ GUARDED_BY(lock_) = 0;
  int age_countdown_ GUARDED_BY(lock_) = 0;
  RateHook rate_hook_ GUARDED_BY(lock_);
  os::AutoResetEvent work_event_;

  std::atomic<bool> busy_{false};
  std::atomic<int> overload_countdown_{0};
  std::atomic<int> batch_size_{0};
  std::atomic<uint64_t> pending_write_bytes_{0};
  CompletionStack completions_;

  // Set before start(); read by the disk thread only.
  SleepHook sleep_hook_;
  ClockHook clock_hook_;
  WorkObserver observer_;
  std::function<void()> completion_notifier_;
  std::vector<os::FileSlice> slices_;  // disk thread only
  // Disk thread only: the pool, made at the first check, and the buffers
  // the checks read into, freed when no job is left queued after a batch.
  std::unique_ptr<HashPool> hash_pool_;
  std::vector<std::vector<uint8_t>> hash_buffers_;
  bool wake_owed_ = false;              // disk thread only
  uint64_t wake_owed_since_ = 0;        // disk thread only

  mutable std::mutex thread_mutex_;
  std::condition_variable thread_cv_;  // stop requests and the end of the thread
  std::thread thread_;
  bool stop_requested_ = false;
  bool thread_done_ = false;
  bool pause_cut_ = false;  // a read or hash came since the batch was taken
  std::atomic<bool> stopping_{false};
};

}  // namespace vx
