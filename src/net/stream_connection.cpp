#include "net/stream_connection.h"

#include <algorithm>

#include "net/socket_table.h"
#include "platform/error_codes.h"

namespace vx {

namespace {

constexpr int kMaxSendBuffers = 10;
// A receive laid out around block bodies: up to this many buffers and bytes
// (a few bodies with their headers).
constexpr int kMaxLayoutBuffers = 64;
constexpr size_t kMaxLayoutBytes = 256 * 1024;
// Receive rounds and bytes per process() call before other handlers get
// their turn; the rest is read at the next pass.
constexpr int kMaxReceiveRounds = 128;
constexpr size_t kMaxReceiveBytesPerCall = 4 << 20;

}  // namespace

std::optional<uint32_t> parse_dotted_ipv4(std::string_view text) {
  uint32_t address = 0;
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    uint32_t value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[i] - '0');
      if (++digits > 3 || value > 255) return std::nullopt;
      ++i;
    }
    address = (address << 8) | value;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

StreamConnection::StreamConnection(SocketTable& table)
    : SocketHandler(table), receive_chain(table.pool()), send_chain(table.pool()) {
  flags = handler_flag::needs_processing;
}

StreamConnection::~StreamConnection() {
  if (state == stream_state::resolving && table().resolver.cancel) table().resolver.cancel(id());
}

uint32_t StreamConnection::event_mask() const {
  return net_event::read | net_event::write | net_event::connect | net_event::close;
}

void StreamConnection::on_network_events(uint32_t mask) {
  using namespace handler_flag;
  // A completed connection first, so that data reported in the same batch
  // is not lost: readiness is reported once per change.
  if (state == stream_state::connecting && (mask & net_event::connect)) state = stream_state::connected;
  if (mask & net_event::write) flags |= connected | writable | needs_processing;
  if ((state == stream_state::connected || state == stream_state::peer_closed) &&
      (mask & (net_event::read | net_event::close))) {
    flags |= readable;
    if (!(flags & read_limited)) flags |= needs_processing;
    if (mask & net_event::close) state = stream_state::peer_closed;
  }
}

void StreamConnection::on_error(int code) {
  if (state == stream_state::resolving || state == stream_state::connecting) close_stream();
  flags |= handler_flag::needs_processing;
  protocol_state = error_state;
  last_error = code;
}

void StreamConnection::on_timeout() { on_error(err::timed_out); }

void StreamConnection::connect_to(uint32_t address, uint16_t port) {
  int error = 0;
  os::SocketHandle s = os::open_tcp_socket(&error);
  if (s == os::invalid_socket) {
    on_error(error);
    return;
  }
  // Watched only once the attempt is under way, so that the fresh socket's
  // "not connected" state is never mistaken for a hang-up.
  error = os::connect_ipv4(s, address, port);
  if (error != 0 && error != err::would_block) {
    os::close_socket(s);
    on_error(error);
    return;
  }
  int watch_error = watch_socket(s);
  if (watch_error != 0) {
    on_error(watch_error);
    return;
  }
  if (error == 0) {
    state = stream_state::connected;
  } else {
    state = stream_state::connecting;
    set_connect_pending(true);
  }
}

void StreamConnection::connect_to_host(std::string_view name, uint16_t port) {
  if (auto address = parse_dotted_ipv4(name)) {
    connect_to(*address, port);
    return;
  }
  state = stream_state::resolving;
  resolve_port_ = port;
  if (!table().resolver.resolve || name.empty()) {
    complete_resolve(false, 0);
    return;
  }
  table().resolver.resolve(id(), std::string(name));
}

void StreamConnection::complete_resolve(bool ok, uint32_t address) {
  if (state != stream_state::resolving) return;
  state = stream_state::idle;
  if (!ok) {
    on_error(err::host_not_found);
    return;
  }
  on_resolved(address);
  connect_to(address, resolve_port_);
}

void StreamConnection::attach_socket(os::SocketHandle s) {
  flags = handler_flag::connected | handler_flag::needs_processing;
  state = stream_state::connected;
  int error = watch_socket(s);
  if (error != 0) on_error(error);
}

void StreamConnection::start_stream_ciphers(Rc4 receive, Rc4 send) {
  receive_cipher_ = std::make_unique<Rc4>(receive);
  send_cipher_ = std::make_unique<Rc4>(send);
  receive_chain.for_last(receive_chain.size(), [&](uint8_t* p, size_t n) { receive_cipher_->apply(p, n); });
}

void StreamConnection::encrypt_last(size_t n) {
  send_chain.for_last(n, [&](uint8_t* p, size_t k) { send_cipher_->apply(p, k); });
}

void StreamConnection::close_stream() {
  if (state == stream_state::resolving && table().resolver.cancel) table().resolver.cancel(id());
  close_socket();
  receive_chain.clear();
  send_chain.clear();
  state = stream_state::idle;
  timeout = 0;
  flags = 0;
}

void StreamConnection::close_and_finish() {
  close_stream();
  state = stream_state::closing;
  flags = handler_flag::connected | handler_flag::needs_processing;
}

void StreamConnection::finish() {
  if (send_chain.empty())
    close_and_finish();
  else
    state = stream_state::closing;
}

void StreamConnection::parse_all(bool* closing, bool* eof_reported) {
  for (;;) {
    if (state == stream_state::resolving || state == stream_state::connecting) return;
    if (state == stream_state::closing) {
      *closing = true;
      return;
    }
    bool again = parse_input();
    if (state == stream_state::closing) {
      *closing = true;
      return;
    }
    if (again) continue;
    // Everything queued has gone out and the peer's data is all consumed:
    // now the protocol hears of the end of the stream. Once per call, so a
    // protocol that ignores it cannot hold the thread.
    if (state == stream_state::end_of_stream && send_chain.empty() && !*eof_reported) {
      *eof_reported = true;
      on_error(err::connection_closed);
      continue;
    }
    return;
  }
}

bool StreamConnection::process() {
  using namespace handler_flag;
  // Cleared first: whatever asks for processing during this call (an error
  // met while starting a connection, say) is served at the next pass.
  flags &= static_cast<uint8_t>(~needs_processing);

  // Receives and parsing take turns, so that each receive is laid out by
  // the parser's latest state and the chain holds one receive at most.
  bool eof_reported = false;
  bool closing = false;
  size_t received = 0;
  for (int round = 0;; ++round) {
    bool more = false;
    if ((flags & readable) && !(flags & read_limited) && round < kMaxReceiveRounds &&
        received < kMaxReceiveBytesPerCall)
      more = receive_round(&received);
    parse_all(&closing, &eof_reported);
    if (closing || !more) break;
    // Requests the parser queued leave now rather than after the last round.
    if ((flags & connected) && (flags & writable) && !(flags & send_hold) && !send_chain.empty()) send_pending();
  }
  if (closing && send_chain.empty()) {
    table().destroy_handler(this);
    return true;
  }

  if ((flags & connected) && (flags & writable) && !(flags & send_hold) && !send_chain.empty()) send_pending();
  if (state == stream_state::closing && send_chain.empty()) {
    table().destroy_handler(this);
    return true;
  }
  if (receive_chain.empty() && receive_chain.first()) receive_chain.release_head();
  // Input left unread (a round limit) is picked up at the next pass: the
  // socket will not report readiness again until it is drained.
  if ((flags & readable) && !(flags & read_limited) && has_socket()) flags |= needs_processing;
  return false;
}

void StreamConnection::send_pending() {
  if (!has_socket()) return;
  RateLimiter& limiter = table().limiter();
  while (!send_chain.empty()) {
    uint32_t allowance = limiter.send_allowance(rate, send_chain.size());
    if (allowance == 0) break;
    os::ConstIoSlice slices[kMaxSendBuffers];
    int count = 0;
    size_t total = 0;
    for (BufferNode* node = send_chain.first(); node && count < kMaxSendBuffers && total < allowance;
         node = node->next) {
      if (node->unread() == 0) continue;
      size_t length = std::min<size_t>(node->unread(), allowance - total);
      slices[count++] = {node->data + node->read_pos, length};
      total += length;
    }
    os::IoResult r = os::send_vector(socket(), slices, count);
    if (r.error != 0) {
      if (r.error == err::would_block)
        flags &= static_cast<uint8_t>(~handler_flag::writable);
      else
        on_error(r.error);
      break;
    }
    send_chain.discard(r.bytes);
    limiter.count_sent(rate, static_cast<uint32_t>(r.bytes));
  }
  // A closing stream or one waiting to report its end goes on once drained.
  if (send_chain.empty() && (state == stream_state::closing || state == stream_state::end_of_stream))
    flags |= handler_flag::needs_processing;
}

void StreamConnection::receive_available() {
  size_t received = 0;
  for (int round = 0; round < kMaxReceiveRounds; ++round) {
    if (!(flags & handler_flag::readable) || (flags & handler_flag::read_limited)) return;
    if (!receive_round(&received)) return;
  }
}

namespace {

// Walks a ReceiveLayout: what kind of bytes come next and how many of them.
class LayoutCursor {
 public:
  explicit LayoutCursor(const ReceiveLayout& layout) : layout_(layout), left_(layout.gap) { settle(); }
  bool in_body() const { return phase_ == 1 || phase_ == 3; }
  // Bytes left in the current part.
  uint32_t left() const { return left_; }
  void consume(uint32_t n) {
    left_ -= n;
    settle();
  }

 private:
  void settle() {
    while (left_ == 0) {
      switch (phase_) {
        case 0:
          phase_ = 1;
          left_ = layout_.body;
          break;
        case 1:
        case 3:
          phase_ = 2;
          // Without a guess for later bodies, plain bytes from here on.
          left_ = layout_.next_body != 0 ? layout_.header : UINT32_MAX;
          break;
        default:
          phase_ = 3;
          left_ = layout_.next_body;
          break;
      }
    }
  }

  ReceiveLayout layout_;
  int phase_ = 0;  // 0 gap, 1 first body, 2 header, 3 later body
  uint32_t left_;
};

// Where the bytes of one posted buffer go once received.
struct ReceiveTarget {
  enum Kind : uint8_t { spare, pooled, block } kind;
  int slot = 0;  // pooled: the pre-taken slot
  DiskBlock body;
};

}  // namespace

bool StreamConnection::receive_round(size_t* received) {
  using namespace handler_flag;
  if (!has_socket()) {
    flags &= static_cast<uint8_t>(~readable);
    return false;
  }
  RateLimiter& limiter = table().limiter();
  BufferPool& pool = receive_chain.pool();
  const uint32_t allowance = limiter.receive_allowance(rate);
  if (allowance == 0) {
    flags |= read_limited;
    return false;
  }

  os::IoSlice slices[kMaxLayoutBuffers];
  ReceiveTarget targets[kMaxLayoutBuffers];
  int count = 0;
  size_t posted = 0;
  int taken = 0;
  BufferNode* last = receive_chain.last();
  const ReceiveLayout layout = receive_layout();
  if (!layout.any()) {
    // Plain: the last node's spare room, then up to 15 pooled nodes.
    if (last && last->spare() > 0) {
      const uint32_t n = std::min(last->spare(), allowance);
      targets[count] = {ReceiveTarget::spare, 0, {}};
      slices[count++] = {last->data + last->end_pos, n};
      posted += n;
    }
    while (posted < allowance && taken < BufferPool::pretaken_count) {
      BufferNode* node = pool.pretaken(taken);
      const size_t n = std::min<size_t>(node->capacity, allowance - posted);
      targets[count] = {ReceiveTarget::pooled, taken++, {}};
      slices[count++] = {node->data, n};
      posted += n;
    }
  } else {
    // Laid out: plain bytes into the last node's spare room and pooled
    // nodes, each body whole into a block of its own.
    const size_t limit = std::min<size_t>(allowance, kMaxLayoutBytes);
    LayoutCursor cursor(layout);
    if (last && last->spare() > 0 && !cursor.in_body()) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>({last->spare(), cursor.left(), limit}));
      targets[count] = {ReceiveTarget::spare, 0, {}};
      slices[count++] = {last->data + last->end_pos, n};
      posted += n;
      cursor.consume(n);
    }
    while (posted < limit && count < kMaxLayoutBuffers) {
      const size_t room = limit - posted;
      if (cursor.in_body()) {
        DiskBlock body = pool.take_block(cursor.left());
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(cursor.left(), room));
        slices[count] = {body->data(), n};
        targets[count++] = {ReceiveTarget::block, 0, std::move(body)};
        posted += n;
        cursor.consume(n);
      } else {
        if (taken >= BufferPool::pretaken_capacity) break;
        BufferNode* node = pool.pretaken(taken);
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>({node->capacity, cursor.left(), room}));
        targets[count] = {ReceiveTarget::pooled, taken++, {}};
        slices[count++] = {node->data, n};
        posted += n;
        cursor.consume(n);
      }
    }
  }

  // Never an empty receive: its 0 would read as the end of the stream.
  if (count == 0) return false;
  os::IoResult r = os::receive_vector(socket(), slices, count);
  size_t got = r.error == 0 ? r.bytes : 0;
  // Every posted buffer is accounted for: filled ones join the chain in
  // order, unfilled blocks are kept for the next receive.
  size_t left = got;
  for (int i = 0; i < count; ++i) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, slices[i].length));
    left -= n;
    ReceiveTarget& t = targets[i];
    if (t.kind == ReceiveTarget::block) {
      if (n > 0)
        receive_chain.append_received_block(std::move(t.body), n);
      else
        pool.give_block(std::move(t.body));
      continue;
    }
    if (n == 0) continue;
    if (t.kind == ReceiveTarget::spare) {
      receive_chain.commit_to_last(n);
    } else {
      BufferNode* node = pool.detach_pretaken(t.slot);
      node->read_pos = 0;
      node->end_pos = n;
      receive_chain.append_node(node);
    }
  }

  if (receive_cipher_ && got > 0)
    receive_chain.for_last(got, [&](uint8_t* p, size_t n) { receive_cipher_->apply(p, n); });

  if (r.error != 0) {
    if (r.error != err::would_block) on_error(r.error);
    flags &= static_cast<uint8_t>(~readable);
    return false;
  }
  if (got == 0) {
    if (state == stream_state::connected || state == stream_state::peer_closed) state = stream_state::end_of_stream;
    flags &= static_cast<uint8_t>(~readable);
    return false;
  }
  *received += got;
  if (got >= allowance) flags |= read_limited;
  limiter.count_received(rate, static_cast<uint32_t>(got));
  if (flags & read_limited) return false;
  if (got < posted && state == stream_state::connected) {
    flags &= static_cast<uint8_t>(~readable);
    return false;
  }
  return true;
}

}  // namespace vx
