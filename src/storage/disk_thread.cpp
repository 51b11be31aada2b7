#include "storage/disk_thread.h"


#include <algorithm>
#include <chrono>
#include <deque>

#include "platform/clock.h"
#include "platform/error_codes.h"
#include "storage/torrent_storage.h"

namespace vx {

std::unique_ptr<DiskJob> new_disk_job(DiskJobKind kind, TorrentStorage* storage, DiskCallback callback,
                                      void* context) {
  auto job = std::make_unique<DiskJob>();
  job->kind = kind;
  job->storage = storage;
  job->callback = std::move(callback);
  job->context.store(context, std::memory_order_relaxed);
  if (storage) storage->pending_jobs.fetch_add(1);
  return job;
}

// ---------------------------------------------------------------- completions

CompletionStack::~CompletionStack() {
  // Only reached when nobody delivers any more; the records still go.
  take_all();
}

bool CompletionStack::push(std::unique_ptr<DiskJob> job) {
  // Linked in front with one compare-and-swap, so the list never looks
  // empty to the consumer while it is being extended: a push that finds it
  // empty knows the consumer has taken everything before it.
  DiskJob* node = job.release();
  DiskJob* head = head_.load(std::memory_order_acquire);
  do {
    node->next = head;
  } while (!head_.compare_exchange_weak(head, node, std::memory_order_acq_rel, std::memory_order_acquire));
  return head == nullptr;
}

std::vector<std::unique_ptr<DiskJob>> CompletionStack::take_all() {
  std::vector<std::unique_ptr<DiskJob>> out;
  DiskJob* list = head_.exchange(nullptr, std::memory_order_acq_rel);
  while (list) {
    DiskJob* next = list->next;
    list->next = nullptr;
    out.emplace_back(list);
    list = next;
  }
  return out;
}

// ---------------------------------------------------------------- set-up

DiskThread::DiskThread() : clock_hook_([] { return os::tick_count_ms(); }) {}

DiskThread::~DiskThread() {
  while (!stop(60'000)) {
    // Held writes must reach the disk; a stuck device is waited for.
  }
}

void DiskThread::set_config(const DiskConfig& config) {
  MutexLock guard(lock_);
  config_ = config;
}

DiskConfig DiskThread::config() const {
  MutexLock guard(lock_);
  return config_;
}

void DiskThread::set_download_rate_hook(RateHook hook) {
  MutexLock guard(lock_);
  rate_hook_ = std::move(hook);
}

void DiskThread::set_sleep_hook(SleepHook hook) { sleep_hook_ = std::move(hook); }

void DiskThread::set_clock_hook(ClockHook hook) {
  clock_hook_ = hook ? std::move(hook) : ClockHook([] { return os::tick_count_ms(); });
}

void DiskThread::set_work_observer(WorkObserver observer) { observer_ = std::move(observer); }

void DiskThread::set_completion_notifier(std::function<void()> notifier) {
  completion_notifier_ = std::move(notifier);
}

bool DiskThread::start() {
  std::lock_guard guard(thread_mutex_);
  if (thread_.joinable()) return true;
  stop_requested_ = false;
  thread_done_ = false;
  stopping_.store(false);
  try {
    thread_ = std::thread([this] { thread_main(); });
  } catch (const std::system_error&) {
    return false;  // the OS refused a thread
  }
  return true;
}

bool DiskThread::stop(uint32_t timeout_ms) {
  std::unique_lock guard(thread_mutex_);
  if (!thread_.joinable()) return true;
  stop_requested_ = true;
  stopping_.store(true);
  {
    MutexLock queue_guard(lock_);
    flush_ = true;
  }
  work_event_.set();
  thread_cv_.notify_all();
  if (!thread_cv_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [this] { return thread_done_; }))
    return false;
  std::thread finished = std::move(thread_);
  guard.unlock();
  finished.join();
  return true;
}

bool DiskThread::running() const {
  std::lock_guard guard(thread_mutex_);
  return thread_.joinable() && !thread_done_;
}

// ---------------------------------------------------------------- queueing

uint32_t DiskThread::threshold_locked() const {
  if (config_.write_queue_size_kib >= 0)
    return uint32_t(std::min<uint64_t>(uint64_t(config_.write_queue_size_kib) * 1024, UINT32_MAX));
  uint64_t rate = rate_hook_ ? rate_hook_() : 0;
  return uint32_t(std::clamp<uint64_t>(rate * 10, kMinAutoWriteQueue, kMaxAutoWriteQueue));
}

uint32_t DiskThread::write_threshold() const {
  MutexLock guard(lock_);
  return threshold_locked();
}

uint64_t DiskThread::held_write_bytes() const {
  MutexLock guard(lock_);
  return held_bytes_;
}

size_t DiskThread::held_write_count() const {
  MutexLock guard(lock_);
  return write_queue_.size();
}

void DiskThread::queue_disk_job(std::unique_ptr<DiskJob> job) {
  if (!job) return;
  const DiskJobKind kind = job->kind;
  bool flush_now = false;
  MutexLock guard(lock_);
  if (kind == DiskJobKind::write) {
    quiet_countdown_ = kQuietSeconds;
    if (held_bytes_ == 0) age_countdown_ = kAgeSeconds;
    held_bytes_ += job->length;
    pending_write_bytes_.fetch_add(job->length, std::memory_order_acq_rel);
    flush_now = job->flush_writes;
    write_queue_.push_back(std::move(job));
    uint64_t threshold = threshold_locked();
    if (held_bytes_ < threshold && !flush_now) return;
    if (busy_.load() && held_bytes_ >= 2 * std::max<uint64_t>(threshold, kMinAutoWriteQueue))
      overload_countdown_.store(kOverloadSeconds);
    flush_ = true;
  } else {
    // Held writes must reach the files before they are moved or closed.
    if (job->kind == DiskJobKind::move || job->kind == DiskJobKind::sync ||
        (job->kind == DiskJobKind::close && job->file_index == kCloseAllForcingWrites))
      flush_ = true;
    other_queue_.push_back(std::move(job));
  }
  guard.unlock();
  // Reads feed uploads and hashes decide pieces: neither waits out the
  // pause that follows a write batch, nor does a piece's last block, whose
  // hash waits for its writes (while it waited, a fast download held back
  // by its queued writes stood still for the whole pause).
  if (kind == DiskJobKind::read || kind == DiskJobKind::hash || flush_now) end_pause();
  work_event_.set();
}

bool DiskThread::jobs_queued() const {
  MutexLock guard(lock_);
  return !write_queue_.empty() || !other_queue_.empty();
}

void DiskThread::end_pause() {
  std::lock_guard guard(thread_mutex_);
  pause_cut_ = true;
  thread_cv_.notify_all();
}

void DiskThread::queue_close_file(TorrentStorage* storage, int index) {
  auto job = new_disk_job(DiskJobKind::close, storage, nullptr, nullptr);
  job->file_index = index;
  queue_disk_job(std::move(job));
}

void DiskThread::disk_tick(bool force) {
  int overload = overload_countdown_.load();
  while (overload > 0 && !overload_countdown_.compare_exchange_weak(overload, overload - 1)) {
  }
  MutexLock guard(lock_);
  if (write_queue_.empty()) return;
  --age_countdown_;
  --quiet_countdown_;
  if (age_countdown_ < 0 || quiet_countdown_ < 0 || force) {
    flush_ = true;
    guard.unlock();
    work_event_.set();
  }
}

std::string DiskThread::statistics_text() const {
  return "Size of disk queue: " + std::to_string(batch_size_.load());
}

// ---------------------------------------------------------------- delivery

size_t DiskThread::deliver_disk_completions() {
  std::vector<std::unique_ptr<DiskJob>> done = completions_.take_all();
  for (auto& job : done) {
    if (job->storage) job->storage->pending_jobs.fetch_sub(1);
    // A cancelled job only frees its buffer, which its record does.
    if (!job->cancelled() && job->callback) job->callback(*job);
    job.reset();
  }
  return done.size();
}

void DiskThread::complete(std::unique_ptr<DiskJob> job) {
  // The wake-up waits for the end of the batch (or a few milliseconds into
  // a long one): waking the engine per job would let it take the stack
  // after each job, so that every next job needs a wake-up of its own.
  if (completions_.push(std::move(job)) && !wake_owed_) {
    wake_owed_ = true;
    wake_owed_since_ = clock_hook_();
  }
}

void DiskThread::wake_engine(bool batch_done) {
  if (!wake_owed_) return;
  if (!batch_done && clock_hook_() - wake_owed_since_ < kCompletionWakeDelayMs) return;
  wake_owed_ = false;
  if (completion_notifier_) completion_notifier_();
}

// ---------------------------------------------------------------- the batch

DiskThread::Batch DiskThread::take_batch(bool force_writes) {
  Batch batch;
  {
    // Whatever is queued from here on may end the coming pause; what was
    // queued before goes into this batch.
    std::lock_guard thread_guard(thread_mutex_);
    pause_cut_ = false;
  }
  MutexLock guard(lock_);
  if ((flush_ || force_writes) && !write_queue_.empty()) {
    batch.jobs = std::move(write_queue_);
    write_queue_.clear();
    held_bytes_ = 0;
  }
  batch.jobs.reserve(batch.jobs.size() + other_queue_.size());
  for (auto& job : other_queue_) batch.jobs.push_back(std::move(job));
  other_queue_.clear();
  flush_ = false;
  return batch;
}

void DiskThread::run_job(DiskJob& job) {
  TorrentStorage* storage = job.storage;
  if (observer_) observer_(job, job.length);
  if (uint8_t(job.kind) >= uint8_t(DiskJobKind::none)) {
    job.result = 0;
    return;
  }
  if (!storage) {
    job.result = err::invalid_data;
    return;
  }
  switch (job.kind) {
    case DiskJobKind::read:
      // A given buffer too short for the range is replaced, never overrun.
      if (!job.buffer || job.buffer->size() < job.length) job.buffer = make_disk_block(job.length);
      job.result = storage->io(IoKind::read, job.buffer->data(), job.offset, job.length);
      break;
    case DiskJobKind::write:
      if (!job.buffer || job.buffer->size() < job.length) {
        job.result = err::invalid_data;  // never write bytes the requester did not give
        break;
      }
      job.result = storage->io(IoKind::write, job.buffer->data(), job.offset, job.length);
      storage->note_write(job.offset, job.buffer->data(), job.length, job.result);
      break;
    case DiskJobKind::hash:
      job.result = storage->hash_range(job.sha1, job.offset, job.length);
      break;
    case DiskJobKind::check:
      // A data check decides afresh what is on disk.
      storage->forget_written();
      job.result = storage->io(IoKind::check, &job.sha1, job.offset, job.length);
      break;
    case DiskJobKind::move:
      job.result = storage->move_to(job.new_base_path);
      break;
    case DiskJobKind::close:
      storage->close_file(job.file_index);
      job.result = 0;
      break;
    case DiskJobKind::allocate:
      job.result = storage->allocate_files();
      break;
    case DiskJobKind::part_file_upkeep:
      job.result = storage->part_file_upkeep();
      break;
    case DiskJobKind::sync:
      job.result = storage->sync_written_files();
      break;
    default:
      job.result = 0;
      break;
  }
}

void DiskThread::run_merged(std::vector<std::unique_ptr<DiskJob>>& jobs, size_t first, size_t last) {
  uint64_t total = 0;
  for (size_t i = first; i < last; ++i) total += jobs[i]->length;
  DiskJob& head = *jobs[first];
  TorrentStorage& storage = *head.storage;
  if (observer_) observer_(head, uint32_t(total));
  const bool reading = head.kind == DiskJobKind::read;
  // One vectored call straight from (or into) the blocks, no merge copy.
  slices_.clear();
  for (size_t i = first; i < last; ++i) {
    DiskJob& job = *jobs[i];
    if (reading && (!job.buffer || job.buffer->size() < job.length)) job.buffer = make_disk_block(job.length);
    slices_.push_back({job.buffer->data(), job.length});
  }
  const int result = storage.io_vec(reading ? IoKind::read : IoKind::write, slices_, head.offset);
  if (reading) {
    if (result == 0) {
      for (size_t i = first; i < last; ++i) jobs[i]->result = 0;
    } else {
      // Each read gets its own outcome: the run's error may belong to one.
      for (size_t i = first; i < last; ++i) {
        DiskJob& job = *jobs[i];
        job.result = storage.io(IoKind::read, job.buffer->data(), job.offset, job.length);
      }
    }
    return;
  }
  for (size_t i = first; i < last; ++i) {
    jobs[i]->result = result;
    storage.note_write(jobs[i]->offset, jobs[i]->buffer->data(), jobs[i]->length, result);
  }
}

bool DiskThread::poolable(const DiskJob& job) {
  return job.kind == DiskJobKind::check && job.storage && job.length > 0 && job.length <= kMaxPooledCheck &&
         job.sha1.byte_count() == 0;
}

size_t DiskThread::run_checks(std::vector<std::unique_ptr<DiskJob>>& jobs, size_t first) {
  if (!hash_pool_) hash_pool_ = std::make_unique<HashPool>();
  struct InFlight {
    size_t job;
    HashTask task;
  };
  std::deque<InFlight> in_flight;
  size_t buffers_used = 0;
  const auto finish_oldest = [&] {
    InFlight& f = in_flight.front();
    hash_pool_->wait(f.task);
    complete(std::move(jobs[f.job]));
    in_flight.pop_front();
    wake_engine(false);
  };
  size_t i = first;
  size_t largest = 0;
  for (size_t j = first; j < jobs.size() && poolable(*jobs[j]); ++j) largest = std::max<size_t>(largest, jobs[j]->length);
  // Enough buffers for every hashing thread and the one being read, within the byte bound.
  const size_t slots =
      std::clamp<size_t>(kMaxHashBufferBytes / std::max<size_t>(largest, 1), 2,
                         std::min<size_t>(kMaxHashBuffers, size_t(hash_pool_->threads()) + 2));
  if (hash_buffers_.size() < slots) hash_buffers_.resize(slots);
  for (; i < jobs.size() && poolable(*jobs[i]); ++i) {
    DiskJob& job = *jobs[i];
    if (observer_) observer_(job, job.length);
    if (in_flight.size() >= slots) finish_oldest();
    // The buffer of the oldest is free once it was waited for: take turns.
    std::vector<uint8_t>& buffer = hash_buffers_[buffers_used++ % slots];
    if (buffer.size() < job.length) buffer.resize(job.length);
    // A data check decides afresh what is on disk.
    job.storage->forget_written();
    job.result = job.storage->read_for_check(job.offset, job.length, buffer.data());
    if (job.result != 0) {
      // Nothing to hash: it completes after those before it.
      while (!in_flight.empty()) finish_oldest();
      complete(std::move(jobs[i]));
      continue;
    }
    in_flight.push_back({i, HashTask{&job.sha1, buffer.data(), job.length}});
    hash_pool_->submit(in_flight.back().task);
  }
  while (!in_flight.empty()) finish_oldest();
  return i;
}

uint32_t DiskThread::process_batch(Batch& batch) {
  auto& jobs = batch.jobs;
  batch_size_.store(int(jobs.size()));
  // File work first, by storage and position; the rest after, in queue order.
  auto rest = std::stable_partition(jobs.begin(), jobs.end(), [](const auto& j) { return j->is_io(); });
  std::stable_sort(jobs.begin(), rest, [](const auto& a, const auto& b) {
    if (a->storage != b->storage) return std::less<TorrentStorage*>()(a->storage, b->storage);
    return a->offset < b->offset;
  });

  DiskConfig config;
  {
    MutexLock guard(lock_);
    config = config_;
  }
  bool had_check = false;
  bool wrote = false;
  uint64_t started = clock_hook_();
  size_t i = 0;
  while (i < jobs.size()) {
    DiskJob& job = *jobs[i];
    if (job.kind == DiskJobKind::check) had_check = true;
    if (job.kind == DiskJobKind::write) wrote = true;
    if (poolable(job)) {
      i = run_checks(jobs, i);
      continue;
    }
    size_t end = i + 1;
    // A run of adjacent writes (with coalescing on) or reads of one storage
    // becomes one call; not with compact slots, where neighbouring pieces
    // need not be neighbours on disk. Writes must bring all their bytes.
    const bool writing = job.kind == DiskJobKind::write;
    const auto whole = [](const DiskJob& j) {
      return j.kind == DiskJobKind::read || (j.buffer && j.buffer->size() >= j.length);
    };
    if (((writing && config.coalesce_writes) || job.kind == DiskJobKind::read) && job.storage &&
        !job.storage->config.compact && !job.storage->has_slot_maps() && whole(job)) {
      uint64_t next_offset = job.offset + job.length;
      uint64_t total = job.length;
      while (end < jobs.size()) {
        const DiskJob& other = *jobs[end];
        if (other.kind != job.kind || other.storage != job.storage || other.offset != next_offset ||
            !whole(other) || total + other.length > kMaxMergedWrite)
          break;
        next_offset += other.length;
        total += other.length;
        ++end;
      }
    }
    if (end - i >= 2)
      run_merged(jobs, i, end);
    else
      run_job(job);
    for (; i < end; ++i) {
      // Counted off before the completion is pushed: an engine that sees
      // the completion also sees the smaller backlog.
      if (jobs[i]->kind == DiskJobKind::write)
        pending_write_bytes_.fetch_sub(jobs[i]->length, std::memory_order_acq_rel);
      complete(std::move(jobs[i]));
    }
    wake_engine(false);
  }
  jobs.clear();
  wake_engine(true);
  // The check buffers stay while checks keep coming, not for life.
  if (!hash_buffers_.empty()) {
    MutexLock guard(lock_);
    if (other_queue_.empty()) hash_buffers_ = {};
  }

  if (had_check) return 0;  // checks and the torrent maker run back to back
  // The pause spreads writes out; reads and hashes only wait for it when a
  // write batch came first.
  if (!wrote) return 0;
  int64_t took = int64_t(clock_hook_() - started);
  int64_t pause = int64_t(config.sleep_ms) - took;
  return pause > 0 ? uint32_t(pause) : 0;
}

void DiskThread::pause(uint32_t ms) {
  if (ms == 0) return;
  std::unique_lock guard(thread_mutex_);
  if (pause_cut_) return;
  if (sleep_hook_) {
    guard.unlock();
    sleep_hook_(ms);
    return;
  }
  thread_cv_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stop_requested_ || pause_cut_; });
}

bool DiskThread::run_pending() {
  if (running()) return false;
  if (!work_event_.wait(0)) return false;
  Batch batch = take_batch(false);
  if (batch.jobs.empty()) return false;
  busy_.store(true);
  uint32_t ms = process_batch(batch);
  busy_.store(false);
  pause(ms);
  return true;
}

void DiskThread::thread_main() {
  os::set_current_thread_name("vx-disk");
  for (;;) {
    bool stopping = stopping_.load();
    if (!stopping) work_event_.wait();
    Batch batch = take_batch(stopping);
    if (batch.jobs.empty()) {
      if (stopping) break;
      continue;
    }
    busy_.store(true);
    uint32_t ms = process_batch(batch);
    busy_.store(false);
    if (!stopping_.load()) pause(ms);
  }
  std::lock_guard guard(thread_mutex_);
  thread_done_ = true;
  thread_cv_.notify_all();
}

}  // namespace vx
