/*
 * Keeps every socket handler in a dense vector where each handler's slot is its index, plus an id
 * map so that a stale id, from a poll event or a resolver result, finds nothing once its handler
 * is gone. Destroying a handler moves the last one into the freed slot. dispatch turns the
 * poller's readiness bits into a net_event mask, or an error, for the handler; poll_interest maps
 * a mask the other way.
 */
#include "net/socket_table.h"

#include "net/stream_connection.h"

namespace vx {

// read and accept both need readable, and write and connect both need writable; for example,
// read|connect gives readable|writable.
uint32_t poll_interest(uint32_t event_mask) {
  uint32_t interest = 0;
  if (event_mask & (net_event::read | net_event::accept)) interest |= os::poll_bits::readable;
  if (event_mask & (net_event::write | net_event::connect)) interest |= os::poll_bits::writable;
  if (event_mask & net_event::close) interest |= os::poll_bits::peer_closed;
  return interest;
}

SocketTable::SocketTable(os::Poller& poller, RateLimiter& limiter, BufferPool& pool)
    : poller_(poller), limiter_(limiter), pool_(pool) {
  handlers_.reserve(512);
}

SocketTable::~SocketTable() {
  while (!handlers_.empty()) destroy_handler(handlers_.back().get());
}

SocketHandler* SocketTable::register_handler(std::unique_ptr<SocketHandler> handler) {
  SocketHandler* raw = handler.get();
  // The slot is the index push_back is about to use, and destroy_handler checks that the vector
  // really holds this handler there.
  raw->slot_ = static_cast<uint32_t>(handlers_.size());
  // Ids start at 1 and only grow, so an id is never handed out twice and a late event for a
  // destroyed handler finds nothing.
  raw->id_ = next_id_++;
  raw->timeout = 0;
  raw->flags = handler_flag::needs_processing;
  by_id_[raw->id_] = raw;
  handlers_.push_back(std::move(handler));
  return raw;
}

void SocketTable::destroy_handler(SocketHandler* handler) {
  uint32_t slot = handler->slot_;
  // Does nothing unless this slot holds this very handler.
  if (slot >= handlers_.size() || handlers_[slot].get() != handler) return;
  std::unique_ptr<SocketHandler> owned = std::move(handlers_[slot]);
  // Order is not kept: with five handlers, destroying slot 1 moves the one in slot 4 into slot 1
  // and updates its slot_.
  if (slot + 1 != handlers_.size()) {
    handlers_[slot] = std::move(handlers_.back());
    handlers_[slot]->slot_ = slot;
  }
  handlers_.pop_back();
  by_id_.erase(handler->id_);
  // Destroyed after it has left the table, so that nothing it does while
  // going away can find it there.
  owned.reset();
}

SocketHandler* SocketTable::find(uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

void SocketTable::dispatch(const os::PollEvent& event) {
  SocketHandler* h = find(event.key);
  if (!h || !h->has_socket()) return;
  namespace pb = os::poll_bits;
  uint32_t mask = 0;
  int close_error = 0;
  int connect_error = 0;
  // While a connect is pending, writable, error or hang-up all end the attempt; the socket's
  // pending error decides success, and write is added only when it succeeded.
  if (h->connect_pending_) {
    if (event.bits & (pb::writable | pb::error | pb::hang_up)) {
      h->connect_pending_ = false;
      connect_error = os::take_socket_error(h->socket());
      mask |= net_event::connect;
      if (connect_error == 0) mask |= net_event::write;
    }
  } else if (event.bits & pb::writable) {
    mask |= net_event::write;
  }
  // A handler whose mask asks for accept gets accept for readable data; all others get read.
  if (event.bits & pb::readable) mask |= (h->event_mask() & net_event::accept) ? net_event::accept : net_event::read;
  if (event.bits & (pb::peer_closed | pb::hang_up | pb::error)) {
    // The socket error is fetched only if the connect check above did not already fetch it.
    if ((event.bits & pb::error) && connect_error == 0) close_error = os::take_socket_error(h->socket());
    if (event.bits & (pb::peer_closed | pb::hang_up) || close_error != 0) mask |= net_event::close;
  }
  if (mask == 0) return;
  // A close error wins over a connect error, and either one replaces the normal event delivery.
  if ((mask & net_event::close) && close_error != 0)
    h->on_error(close_error);
  else if ((mask & net_event::connect) && connect_error != 0)
    h->on_error(connect_error);
  else
    h->on_network_events(mask);
}

void SocketTable::deliver_resolved(uint64_t owner, bool ok, uint32_t address) {
  SocketHandler* h = find(owner);
  if (!h) return;
  if (StreamConnection* stream = h->as_stream()) stream->complete_resolve(ok, address);
}

}  // namespace vx
