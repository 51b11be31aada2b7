#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/memory.h"

namespace vx {

// Fixed-size objects carved from blocks of `per_block` slots. Memory is never
// returned while the pool lives: an empty free list takes a new block and
// threads all its slots onto the list (first slot at the head); objects are
// handed out from the head and a released one goes back to the head. The
// pool must outlive every object it handed out. One thread, or under a lock.
template <class T>
class ObjectPool {
 public:
  explicit ObjectPool(uint16_t per_block) : per_block_(per_block ? per_block : 1) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  template <class... Args>
  T* create(Args&&... args) {
    if (!free_) add_block();
    Slot* slot = free_;
    free_ = slot->next;
    --free_count_;
    return ::new (static_cast<void*>(slot->storage)) T(std::forward<Args>(args)...);
  }

  // Destroys the object and puts its slot at the head of the free list.
  void destroy(T* object) {
    if (!object) return;
    object->~T();
    Slot* slot = reinterpret_cast<Slot*>(object);
    slot->next = free_;
    free_ = slot;
    ++free_count_;
  }

  struct Deleter {
    ObjectPool* pool;
    void operator()(T* object) const { pool->destroy(object); }
  };
  using Ptr = std::unique_ptr<T, Deleter>;

  template <class... Args>
  Ptr make(Args&&... args) {
    return Ptr(create(std::forward<Args>(args)...), Deleter{this});
  }

  size_t block_count() const { return blocks_.size(); }
  size_t free_count() const { return free_count_; }
  uint16_t per_block() const { return per_block_; }

 private:
  union Slot {
    Slot* next;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  void add_block() {
    AllocationSizeHint hint(sizeof(Slot) * per_block_);
    blocks_.push_back(std::make_unique<Slot[]>(per_block_));
    Slot* block = blocks_.back().get();
    for (size_t i = per_block_; i-- > 0;) {
      block[i].next = free_;
      free_ = &block[i];
    }
    free_count_ += per_block_;
  }

  uint16_t per_block_;
  std::vector<std::unique_ptr<Slot[]>> blocks_;
  Slot* free_ = nullptr;
  size_t free_count_ = 0;
};

}  // namespace vx
