/*
 * Wraps Linux sockets and epoll for IPv4 TCP and UDP, plus local stream pairs. Every socket is
 * opened non-blocking and close-on-exec, and each call retries on EINTR. Failures come back as
 * sock_err codes translated from errno through one table, which also drives the reverse lookup
 * used for error text. Poller uses edge-triggered epoll with an eventfd registered under key 0, so
 * another thread can call wake to end a wait early.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/utf.h"

namespace vx::os {

namespace {

// One row of the table below; several errno values may share a code, and the reverse lookup then
// returns the errno listed first, e.g. access_denied maps back to EACCES.
struct CodePair {
  int errno_value;
  int code;
};

// The first entry for a code is the one used to go back to an errno.
constexpr CodePair kCodes[] = {
    {EWOULDBLOCK, sock_err::would_block},
    {EINPROGRESS, sock_err::would_block},
    {EINTR, sock_err::interrupted},
    {EBADF, sock_err::bad_handle},
    {EACCES, sock_err::access_denied},
    {EPERM, sock_err::access_denied},
    {EFAULT, sock_err::bad_address},
    {EINVAL, sock_err::invalid_argument},
    {EMFILE, sock_err::too_many_sockets},
    {ENFILE, sock_err::too_many_sockets},
    {EALREADY, sock_err::already},
    {ENOTSOCK, sock_err::not_socket},
    {EMSGSIZE, sock_err::message_size},
    {EAFNOSUPPORT, sock_err::family_not_supported},
    {EADDRINUSE, sock_err::address_in_use},
    {EADDRNOTAVAIL, sock_err::address_not_available},
    {ENETDOWN, sock_err::network_down},
    {ENETUNREACH, sock_err::network_unreachable},
    {ECONNABORTED, sock_err::connection_aborted},
    {EPIPE, sock_err::connection_aborted},
    {ECONNRESET, sock_err::connection_reset},
    {ENOBUFS, sock_err::no_buffers},
    {ENOMEM, sock_err::no_buffers},
    {EISCONN, sock_err::is_connected},
    {ENOTCONN, sock_err::not_connected},
    {ESHUTDOWN, sock_err::shut_down},
    {ETIMEDOUT, sock_err::timed_out},
    {ECONNREFUSED, sock_err::connection_refused},
    {EHOSTDOWN, sock_err::host_down},
    {EHOSTUNREACH, sock_err::host_unreachable},
};

// Must be called right after the failing call, before anything else can change errno.
int last_code() { return socket_code_from_errno(errno); }

sockaddr_in make_address(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

uint32_t epoll_interest(uint32_t interest) {
  // Every registration is edge-triggered: a socket is reported once per change, so its owner must
  // read or write until would_block before another event arrives.
  uint32_t ev = EPOLLET;
  if (interest & poll_bits::readable) ev |= EPOLLIN;
  if (interest & poll_bits::writable) ev |= EPOLLOUT;
  if (interest & poll_bits::peer_closed) ev |= EPOLLRDHUP;
  return ev;
}

SocketHandle open_socket(int type, int* error) {
  // The flags are set at creation, so there is no moment when the descriptor is blocking or could
  // pass into a program started in between.
  int s = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    if (error) *error = last_code();
    return invalid_socket;
  }
  if (error) *error = 0;
  return s;
}

std::mutex g_text_mutex;
// Custom texts by code, shared by all threads and guarded by g_text_mutex; set_socket_error_text
// adds or replaces entries.
std::map<int, std::u16string>& text_overrides() {
  static std::map<int, std::u16string> texts = {
      {sock_err::timed_out, u"offline (timed out)"},
      {sock_err::connection_aborted, u"connection closed by peer"},
      {sock_err::host_not_found, u"hostname not found"},
  };
  return texts;
}

}  // namespace

int socket_code_from_errno(int e) {
  if (e == 0) return 0;
  for (const auto& p : kCodes)
    if (p.errno_value == e) return p.code;
  // An errno without a table row is passed on as errno_base plus its value, so it can be recovered
  // later.
  return sock_err::errno_base + e;
}

int errno_from_socket_code(int code) {
  // Undoes the offset above; codes below errno_base go through the table, and 0 means no errno is
  // known.
  if (code >= sock_err::errno_base) return code - sock_err::errno_base;
  for (const auto& p : kCodes)
    if (p.code == code) return p.errno_value;
  return 0;
}

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  // With SIGPIPE ignored, writing to a closed peer fails with EPIPE instead of ending the process.
  sigaction(SIGPIPE, &sa, nullptr);
}

SocketHandle open_tcp_socket(int* error) {
  SocketHandle s = open_socket(SOCK_STREAM, error);
  return s;
}

SocketHandle open_udp_socket(int* error) { return open_socket(SOCK_DGRAM, error); }

SocketPair open_stream_pair(int* error) {
  int fds[2];
  SocketPair pair;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    if (error) *error = last_code();
    return pair;
  }
  pair.first = fds[0];
  pair.second = fds[1];
  return pair;
}

void close_socket(SocketHandle s, bool abortive) {
  if (s < 0) return;
  if (abortive) {
    // SO_LINGER switched on with a zero time makes close drop unsent data and reset the connection
    // instead of shutting it down gracefully.
    linger lg{};
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  ::close(s);
}

int set_reuse_address(SocketHandle s) {
  int one = 1;
  return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 ? 0 : last_code();
}

int bind_ipv4(SocketHandle s, uint32_t address, uint16_t port) {
  sockaddr_in sa = make_address(address, port);
  return ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : last_code();
}

int listen_on(SocketHandle s, int backlog) { return ::listen(s, backlog) == 0 ? 0 : last_code(); }

int local_address(SocketHandle s, uint32_t* address, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return last_code();
  if (address) *address = ntohl(sa.sin_addr.s_addr);
  if (port) *port = ntohs(sa.sin_port);
  return 0;
}

int connect_ipv4(SocketHandle s, uint32_t address, uint16_t port) {
  sockaddr_in sa = make_address(address, port);
  for (;;) {
    // On a non-blocking socket this normally ends with EINPROGRESS, reported as would_block; the
    // outcome is read later with take_socket_error once the socket is writable.
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    if (errno == EINTR) continue;
    return last_code();
  }
}

int take_socket_error(SocketHandle s) {
  int value = 0;
  socklen_t len = sizeof value;
  // Reading SO_ERROR also clears the pending error, so a second call returns 0.
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return last_code();
  return socket_code_from_errno(value);
}

AcceptResult accept_ipv4(SocketHandle listener) {
  AcceptResult r;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  for (;;) {
    int s = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      r.socket = s;
      r.address = ntohl(sa.sin_addr.s_addr);
      r.port = ntohs(sa.sin_port);
      return r;
    }
    if (errno == EINTR) continue;
    r.error = last_code();
    return r;
  }
}

IoResult receive_vector(SocketHandle s, const IoSlice* slices, int count) {
  // IoSlice is handed to readv as iovec, so its layout must match; only the size is checked here.
  static_assert(sizeof(IoSlice) == sizeof(iovec));
  IoResult r;
  for (;;) {
    ssize_t n = ::readv(s, reinterpret_cast<const iovec*>(slices), count);
    if (n >= 0) {
      r.bytes = static_cast<size_t>(n);
      return r;
    }
    if (errno == EINTR) continue;
    r.error = last_code();
    return r;
  }
}

IoResult send_vector(SocketHandle s, const ConstIoSlice* slices, int count) {
  static_assert(sizeof(ConstIoSlice) == sizeof(iovec));
  IoResult r;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(reinterpret_cast<const iovec*>(slices));
  msg.msg_iovlen = static_cast<size_t>(count);
  for (;;) {
    // MSG_NOSIGNAL prevents SIGPIPE for this call even if ignore_sigpipe was never called.
    ssize_t n = ::sendmsg(s, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      r.bytes = static_cast<size_t>(n);
      return r;
    }
    if (errno == EINTR) continue;
    r.error = last_code();
    return r;
  }
}

DatagramResult receive_datagram(SocketHandle s, void* buffer, size_t capacity) {
  DatagramResult r;
  sockaddr_in sa{};
  iovec iov{buffer, capacity};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof sa;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (;;) {
    ssize_t n = ::recvmsg(s, &msg, 0);
    if (n >= 0) {
      r.bytes = static_cast<size_t>(n);
      r.address = ntohl(sa.sin_addr.s_addr);
      r.port = ntohs(sa.sin_port);
      // A datagram longer than capacity is cut to capacity bytes and the rest is lost; MSG_TRUNC
      // tells the caller.
      r.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
      return r;
    }
    if (errno == EINTR) continue;
    r.error = last_code();
    return r;
  }
}

int send_datagram(SocketHandle s, const void* data, size_t length, uint32_t address, uint16_t port) {
  sockaddr_in sa = make_address(address, port);
  for (;;) {
    ssize_t n = ::sendto(s, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Success means the datagram was queued whole; UDP does not send part of one.
    if (n >= 0) return 0;
    if (errno == EINTR) continue;
    return last_code();
  }
}

std::u16string socket_error_text(int code) {
  {
    std::lock_guard lock(g_text_mutex);
    auto& texts = text_overrides();
    auto it = texts.find(code);
    // A custom text wins over the system description.
    if (it != texts.end()) return it->second;
  }
  std::string text;
  int e = errno_from_socket_code(code);
  if (e != 0) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not be in buf.
    const char* msg = strerror_r(e, buf, sizeof buf);
    text = msg ? msg : "";
  } else {
    // A code with no errno behind it is shown as its number, as in "error 42".
    text = "error " + std::to_string(code);
  }
  // One line: each run of CR/LF becomes one space, and never two spaces.
  std::string out;
  out.reserve(text.size());
  // Trace: "a\r\nb" gives "a b", and "a \nb" gives "a b" too, because the space already there is
  // kept and none is added.
  bool pending_break = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      pending_break = true;
      continue;
    }
    if (pending_break) {
      if (!out.empty() && out.back() != ' ' && c != ' ') out.push_back(' ');
      pending_break = false;
    }
    out.push_back(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > 256) out.resize(256);
  return utf8_to_utf16(out);
}

void set_socket_error_text(int code, std::u16string text) {
  std::lock_guard lock(g_text_mutex);
  text_overrides()[code] = std::move(text);
}

std::string ipv4_to_text(uint32_t address) {
  return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 255) + '.' +
         std::to_string((address >> 8) & 255) + '.' + std::to_string(address & 255);
}

Poller::Poller() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ >= 0 && wake_fd_ >= 0) {
    epoll_event ev{};
    // The wake eventfd is level-triggered and keyed 0, so sockets must be added with nonzero keys,
    // or their events would be taken for wakes.
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  }
}

Poller::~Poller() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

int Poller::add(SocketHandle s, uint64_t key, uint32_t interest) {
  epoll_event ev{};
  ev.events = epoll_interest(interest);
  ev.data.u64 = key;
  // A descriptor that is already registered fails here; modify is the call that changes it.
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s, &ev) == 0 ? 0 : last_code();
}

int Poller::modify(SocketHandle s, uint64_t key, uint32_t interest) {
  epoll_event ev{};
  ev.events = epoll_interest(interest);
  ev.data.u64 = key;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, s, &ev) == 0 ? 0 : last_code();
}

void Poller::remove(SocketHandle s) {
  if (s < 0) return;
  epoll_event ev{};
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s, &ev);
}

int Poller::wait(PollEvent* out, int capacity, int timeout_ms, bool* woken) {
  if (woken) *woken = false;
  constexpr int kMax = 256;
  epoll_event events[kMax];
  // At most 256 events are taken per call and the rest stay pending for the next wait; out needs
  // room for min(capacity, 256) entries.
  int n = epoll_wait(epoll_fd_, events, capacity < kMax ? capacity : kMax, timeout_ms);
  if (n < 0) return 0;  // EINTR: treat as a pass with no events
  int count = 0;
  for (int i = 0; i < n; ++i) {
    // Key 0 is the wake eventfd; its event is consumed here and not returned in out, so count may
    // be lower than n.
    if (events[i].data.u64 == 0) {
      // One read takes the whole count and resets it.
      uint64_t value;
      ssize_t ignored = ::read(wake_fd_, &value, sizeof value);
      (void)ignored;
      if (woken) *woken = true;
      continue;
    }
    uint32_t bits = 0;
    if (events[i].events & EPOLLIN) bits |= poll_bits::readable;
    if (events[i].events & EPOLLOUT) bits |= poll_bits::writable;
    if (events[i].events & EPOLLRDHUP) bits |= poll_bits::peer_closed;
    // epoll reports hang-up and error even when they were not asked for, so they may arrive on any
    // registration.
    if (events[i].events & EPOLLHUP) bits |= poll_bits::hang_up;
    if (events[i].events & EPOLLERR) bits |= poll_bits::error;
    out[count].key = events[i].data.u64;
    out[count].bits = bits;
    ++count;
  }
  return count;
}

void Poller::wake() {
  uint64_t one = 1;
  // Each write adds 1 to the counter, so several wakes before a wait show up as a single woken
  // pass.
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

}  // namespace vx::os
