#pragma once
// A small pool of hashing threads, one per core, for the SHA-1 work of data
// checks and the torrent maker: the disk thread reads a piece into one of a
// few shared buffers and a pool thread hashes it while the disk thread reads
// the next. The pool touches no file and no engine state; it only hashes the
// bytes it is handed. Threading: submit() and wait() are called by one
// thread (the disk thread); the pool's threads run the hashing.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "base/sha1.h"

namespace vx {

// One piece of hashing: `size` bytes at `data` fed to `ctx`. The submitter
// keeps the task, its context and its bytes alive until wait() returned.
struct HashTask {
  Sha1Context* ctx = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool done = false;  // under the pool's lock
};

class HashPool {
 public:
  // `threads` 0: one per core. With a single core there is no thread at
  // all and submit() hashes on the calling thread.
  explicit HashPool(unsigned threads = 0);
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  unsigned threads() const { return unsigned(threads_.size()); }
  void submit(HashTask& task);
  // Returns once the task is hashed.
  void wait(HashTask& task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable work_;  // tasks queued, or stopping
  std::condition_variable done_;  // a task finished
  std::deque<HashTask*> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vx
