#pragma once
// A disk for tests of torrent state: the torrent's jobs queue here and run on
// the test's thread when the test says so, each with its real file work
// unless the test made it fail. Optionally checks the piece progress of
// watched torrents after every job. One thread only.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "engine/piece_invariant.h"
#include "engine/torrent.h"
#include "engine/engine_services.h"
#include "storage/disk_job.h"

namespace vx::test {

// Runs the disk jobs of one engine's torrents on the test's thread, on
// command.
class FakeDisk {
 public:
  explicit FakeDisk(EngineServices& engine) : engine_(engine) {
    engine_.torrent_hooks.queue_job = [this](std::unique_ptr<DiskJob> job) { jobs_.push_back(std::move(job)); };
  }
  ~FakeDisk() {
    // Whatever is left is delivered as cancelled so the storage counts drop.
    for (auto& j : jobs_)
      if (j->storage) j->storage->pending_jobs.fetch_sub(1);
    engine_.torrent_hooks.queue_job = nullptr;
  }
  FakeDisk(const FakeDisk&) = delete;
  FakeDisk& operator=(const FakeDisk&) = delete;

  size_t queued() const { return jobs_.size(); }
  size_t queued(DiskJobKind kind) const {
    size_t n = 0;
    for (const auto& j : jobs_) n += j->kind == kind;
    return n;
  }
  const std::vector<std::unique_ptr<DiskJob>>& jobs() const { return jobs_; }

  // The next job of `kind` completes with `code` without touching the disk.
  void fail_next(DiskJobKind kind, int code) { failures_[kind].push_back(code); }

  // Runs the oldest job; false when none is queued.
  bool run_one() {
    if (jobs_.empty()) return false;
    std::unique_ptr<DiskJob> job = std::move(jobs_.front());
    jobs_.erase(jobs_.begin());
    execute(*job);
    if (job->storage) job->storage->pending_jobs.fetch_sub(1);
    if (!job->cancelled() && job->callback) job->callback(*job);
    for (const Torrent* t : watched_) EXPECT_EQ(check_invariant(*t), "") << "after a disk job";
    return true;
  }

  // Checks the piece progress of `t` after every job this disk runs. `t`
  // outlives the disk.
  void watch(const Torrent& t) { watched_.push_back(&t); }

  // Runs jobs (and the jobs their completions queue) until none is left.
  size_t run_all(size_t limit = 100000) {
    size_t n = 0;
    while (n < limit && run_one()) ++n;
    return n;
  }

 private:
  void execute(DiskJob& job) {
    auto& f = failures_[job.kind];
    if (!f.empty()) {
      job.result = f.front();
      f.erase(f.begin());
      return;
    }
    TorrentStorage* s = job.storage;
    switch (job.kind) {
      case DiskJobKind::write:
        job.result = s->io(IoKind::write, job.buffer->data(), job.offset, job.length);
        break;
      case DiskJobKind::read:
        if (!job.buffer) job.buffer = make_disk_block(job.length);
        job.result = s->io(IoKind::read, job.buffer->data(), job.offset, job.length);
        break;
      case DiskJobKind::hash:
        job.result = s->io(IoKind::hash, &job.sha1, job.offset, job.length);
        break;
      case DiskJobKind::check:
        job.result = s->io(IoKind::check, &job.sha1, job.offset, job.length);
        break;
      case DiskJobKind::move:
        job.result = s->move_to(job.new_base_path);
        break;
      case DiskJobKind::close:
        s->close_file(job.file_index);
        job.result = 0;
        break;
      case DiskJobKind::allocate:
        job.result = s->allocate_files();
        break;
      case DiskJobKind::part_file_upkeep:
        job.result = s->part_file_upkeep();
        break;
      default:
        job.result = 0;
    }
  }

  EngineServices& engine_;
  std::vector<std::unique_ptr<DiskJob>> jobs_;
  std::map<DiskJobKind, std::vector<int>> failures_;
  std::vector<const Torrent*> watched_;
};

}  // namespace vx::test
