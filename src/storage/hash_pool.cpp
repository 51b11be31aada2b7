#include "storage/hash_pool.h"

#include <algorithm>

#include "platform/sync.h"

namespace vx {

HashPool::HashPool(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  // A single core gains nothing from a second thread: the caller hashes.
  if (threads < 2) return;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

HashPool::~HashPool() {
  {
    std::lock_guard hold(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void HashPool::submit(HashTask& task) {
  if (threads_.empty()) {
    task.ctx->update(task.data, task.size);
    task.done = true;
    return;
  }
  {
    std::lock_guard hold(mutex_);
    task.done = false;
    queue_.push_back(&task);
  }
  work_.notify_one();
}

void HashPool::wait(HashTask& task) {
  if (threads_.empty()) return;
  std::unique_lock hold(mutex_);
  done_.wait(hold, [&] { return task.done; });
}

void HashPool::run() {
  os::set_current_thread_name("vx-hash");
  std::unique_lock hold(mutex_);
  for (;;) {
    work_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
    // Queued work is finished even when stopping: its submitter waits for it.
    if (queue_.empty()) return;
    HashTask* task = queue_.front();
    queue_.pop_front();
    hold.unlock();
    task->ctx->update(task->data, task->size);
    hold.lock();
    task->done = true;
    done_.notify_all();
  }
}

}  // namespace vx
