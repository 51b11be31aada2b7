#pragma once
// Every registered socket handler, in slot order, and the poller that
// watches their sockets. Owned and used by the network thread under the
// engine lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/buffer_chain.h"
#include "net/rate_limiter.h"
#include "net/socket_handler.h"
#include "platform/socket.h"

namespace vx {

// The host name resolver, plugged in by its owner. A lookup's result comes
// back through SocketTable::deliver_resolved on the network thread.
struct ResolverHooks {
  std::function<void(uint64_t owner, const std::string& name)> resolve;
  std::function<void(uint64_t owner)> cancel;
};

class SocketTable {
 public:
  SocketTable(os::Poller& poller, RateLimiter& limiter, BufferPool& pool = BufferPool::process_pool());
  // Destroys every handler still registered.
  ~SocketTable();
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;

  // Constructs T(table, args...) and registers it; the table owns it.
  template <class T, class... Args>
  T* create(Args&&... args) {
    auto handler = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T* raw = handler.get();
    register_handler(std::move(handler));
    return raw;
  }
  // Appends a handler: no socket, no time-out, needs processing.
  SocketHandler* register_handler(std::unique_ptr<SocketHandler> handler);
  // Destroys the handler; the last handler moves into its slot.
  void destroy_handler(SocketHandler* handler);

  size_t size() const { return handlers_.size(); }
  SocketHandler* at(size_t slot) const { return handlers_[slot].get(); }
  // The handler with this id, or null once it is gone.
  SocketHandler* find(uint64_t id) const;

  // Hands one readiness report to its handler (if it still exists) as
  // network events or an error.
  void dispatch(const os::PollEvent& event);

  // Completes a lookup started through `resolver` (ignored when the owner is
  // gone or no longer resolving).
  void deliver_resolved(uint64_t owner, bool ok, uint32_t address);

  os::Poller& poller() const { return poller_; }
  RateLimiter& limiter() const { return limiter_; }
  BufferPool& pool() const { return pool_; }

  ResolverHooks resolver;

 private:
  os::Poller& poller_;
  RateLimiter& limiter_;
  BufferPool& pool_;
  std::vector<std::unique_ptr<SocketHandler>> handlers_;
  std::unordered_map<uint64_t, SocketHandler*> by_id_;
  uint64_t next_id_ = 1;
};

// Poller interest for a handler's net_event mask.
uint32_t poll_interest(uint32_t event_mask);

}  // namespace vx
