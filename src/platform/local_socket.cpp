/*
 * Implements stream connections over Unix domain sockets named by file paths.
 * LocalListener::listen publishes a socket file, accept hands out LocalSocket objects, and
 * LocalSocket::connect reaches a listener by its path. Every connected descriptor is non-blocking,
 * so send_all and recv_exact loop over partial transfers and wait in poll until one deadline fixed
 * at the start of the call. UnixAddress builds each address, and the listener records the device
 * and inode of its file so that close removes only that file.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/error_codes.h"
#include "platform/os_error.h"
#include "platform/utf.h"

namespace vx::os {
namespace {

using Clock = std::chrono::steady_clock;

void set_error(int* error, int value) {
  if (error) *error = value;
}

// The socket address for a path. sun_path holds 107 bytes; a longer path is
// reached through an O_PATH handle on its folder and /proc/self/fd, which
// bind and connect both resolve.
class UnixAddress {
 public:
  UnixAddress() = default;
  UnixAddress(const UnixAddress&) = delete;
  UnixAddress& operator=(const UnixAddress&) = delete;
  ~UnixAddress() {
    if (dir_fd_ >= 0) ::close(dir_fd_);
  }

  // When the path does not fit sun_path together with its terminating NUL, dir_fd_ stays open for
  // as long as this object lives, because the /proc/self/fd name resolves only while that
  // descriptor is open.
  int build(const std::string& path) {
    std::memset(&addr_, 0, sizeof addr_);
    addr_.sun_family = AF_UNIX;
    if (path.empty() || path.find('\0') != std::string::npos) return err::path_not_found;
    std::string target = path;
    if (target.size() >= sizeof addr_.sun_path) {
      size_t slash = path.rfind('/');
      if (slash == std::string::npos) return err::path_not_found;
      std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
      dir_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir_fd_ < 0) return map_errno(errno);
      // Example: "/a/long/folder/app.sock" with dir_fd_ 7 becomes "/proc/self/fd/7/app.sock";
      // substr(slash) keeps the leading '/'.
      target = "/proc/self/fd/" + std::to_string(dir_fd_) + path.substr(slash);
      if (target.size() >= sizeof addr_.sun_path) return err::path_not_found;
    }
    std::memcpy(addr_.sun_path, target.data(), target.size());
    // The length counts the terminating NUL, which the memset at the start supplies.
    length_ = socklen_t(offsetof(sockaddr_un, sun_path) + target.size() + 1);
    return err::ok;
  }

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t length() const { return length_; }

 private:
  sockaddr_un addr_{};
  socklen_t length_ = 0;
  int dir_fd_ = -1;
};

// Clamps to 0 once the deadline has passed, so poll returns at once instead of reading a negative
// time-out as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : int(left);
}

// Waits for `events` on fd until the deadline: err::ok, err::timed_out, or
// the mapped poll error.
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return err::ok;  // errors and hang-ups show in the next call
    if (n == 0) return err::timed_out;
    // After EINTR the loop polls again with only the time still left, so interruptions never
    // extend the deadline.
    if (errno != EINTR) return map_errno(errno);
  }
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

// ---- LocalSocket ----

LocalSocket::~LocalSocket() { close(); }

LocalSocket::LocalSocket(LocalSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LocalSocket& LocalSocket::operator=(LocalSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void LocalSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

LocalSocket LocalSocket::connect(std::u16string_view path, int timeout_ms, int* error) {
  UnixAddress address;
  if (int e = address.build(utf16_to_utf8(path)); e != err::ok) {
    set_error(error, e);
    return {};
  }
  LocalSocket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    set_error(error, map_errno(errno));
    return {};
  }
  // A blocking AF_UNIX connect waits for room in the listener's backlog for
  // at most the send time-out; a full backlog never blocks us longer.
  timeval tv{};
  // A time-out below 1 ms becomes 1 ms, because a zero SO_SNDTIMEO would mean no time-out at all.
  int ms = timeout_ms < 1 ? 1 : timeout_ms;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  ::setsockopt(sock.fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(sock.fd_, address.get(), address.length());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // EAGAIN here means the send time-out ran out waiting for backlog room.
    set_error(error, errno == EAGAIN ? err::timed_out : map_errno(errno));
    return {};
  }
  // The send time-out is cleared once connected, because later sends are non-blocking and take
  // their deadline from send_all.
  timeval none{};
  ::setsockopt(sock.fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  if (!set_nonblocking(sock.fd_)) {
    set_error(error, map_errno(errno));
    return {};
  }
  set_error(error, err::ok);
  return sock;
}

int LocalSocket::send_all(std::span<const uint8_t> data, int timeout_ms) {
  if (!valid()) return err::connection_closed;
  // One deadline covers the whole transfer: with 500 ms and three partial sends, all the waits in
  // poll together last at most about 500 ms.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int e = wait_for(fd_, POLLOUT, deadline); e != err::ok) return e;
      continue;
    }
    return n == 0 ? err::connection_closed : map_errno(errno);
  }
  return err::ok;
}

int LocalSocket::recv_exact(std::span<uint8_t> out, int timeout_ms) {
  if (!valid()) return err::connection_closed;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(fd_, out.data() + done, out.size() - done, MSG_DONTWAIT);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    // A zero-byte recv is the peer's orderly shutdown; any bytes already stored in out are still
    // reported as a failure.
    if (n == 0) return err::connection_closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (int e = wait_for(fd_, POLLIN, deadline); e != err::ok) return e;
      continue;
    }
    return map_errno(errno);
  }
  return err::ok;
}

// Asks the kernel for the connected peer's credentials; gives nothing when the socket is closed or
// the answer has an unexpected size.
std::optional<unsigned> LocalSocket::peer_uid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (!valid() || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      len != sizeof cred)
    return std::nullopt;
  return unsigned(cred.uid);
}

// ---- LocalListener ----

LocalListener::~LocalListener() { close(); }

LocalListener::LocalListener(LocalListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      dev_(other.dev_),
      ino_(other.ino_) {}

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

LocalListener LocalListener::listen(std::u16string_view path, int* error) {
  std::string narrow = utf16_to_utf8(path);
  if (narrow.empty()) {
    set_error(error, err::path_not_found);
    return {};
  }
  // Bind and listen under a private temporary name first and then link the
  // real name to it: the name never appears before somebody listens on it,
  // and link() never replaces an existing file.
  static std::atomic<unsigned> counter{0};
  // Example: "/run/app.sock" in process 1234 on the first call becomes "/run/app.sock.1234-0.new".
  // The process id and the counter keep concurrent listeners, in this process or in others, from
  // binding the same temporary name.
  std::string temporary =
      narrow + "." + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".new";
  UnixAddress address;
  if (int e = address.build(temporary); e != err::ok) {
    set_error(error, e);
    return {};
  }
  LocalListener listener;
  listener.fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener.fd_ < 0) {
    set_error(error, map_errno(errno));
    return {};
  }
  if (::bind(listener.fd_, address.get(), address.length()) != 0) {
    set_error(error, map_errno(errno));
    return {};
  }
  // Runs on every return after a successful bind, whether it succeeds or fails, so the temporary
  // name never remains; the link made below keeps the real name pointing at the socket.
  struct RemoveTemporary {
    const std::string& name;
    ~RemoveTemporary() { ::unlink(name.c_str()); }
  } remove_temporary{temporary};
  if (::listen(listener.fd_, 16) != 0) {
    set_error(error, map_errno(errno));
    return {};
  }
  // At most two link attempts are made: a second EEXIST means another listener took the name in
  // the meantime, and it is reported as in use.
  for (int attempt = 0;; ++attempt) {
    if (::link(temporary.c_str(), narrow.c_str()) == 0) break;
    if (errno != EEXIST || attempt > 0) {
      set_error(error, errno == EEXIST ? local_address_in_use : map_errno(errno));
      return {};
    }
    // Something is there already. Replace it only when it is a socket file
    // that nobody answers on any more.
    struct stat st{};
    if (::lstat(narrow.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      set_error(error, err::access_denied);
      return {};
    }
    int probe_error = 0;
    // A stale socket file refuses connections. A connection, or a time-out while waiting for
    // backlog room, means a live listener.
    LocalSocket probe = LocalSocket::connect(path, 100, &probe_error);
    if (probe.valid() || probe_error == err::timed_out) {
      set_error(error, local_address_in_use);
      return {};
    }
    if (probe_error != err::connection_refused) {
      set_error(error, probe_error);
      return {};
    }
    // ENOENT is accepted because the stale file may already have been removed since the probe.
    if (::unlink(narrow.c_str()) != 0 && errno != ENOENT) {
      set_error(error, map_errno(errno));
      return {};
    }
  }
  // The identity recorded here lets close tell our file from one another instance links later; if
  // lstat fails, nothing is recorded.
  struct stat st{};
  if (::lstat(narrow.c_str(), &st) == 0) {
    listener.dev_ = uint64_t(st.st_dev);
    listener.ino_ = uint64_t(st.st_ino);
  }
  listener.path_ = std::move(narrow);
  set_error(error, err::ok);
  return listener;
}

LocalSocket LocalListener::accept(int timeout_ms, int* error) {
  if (!valid()) {
    set_error(error, err::connection_closed);
    return {};
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      set_error(error, err::ok);
      return LocalSocket(fd);
    }
    // ECONNABORTED means a pending connection went away before it was accepted, so the call simply
    // tries again.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      set_error(error, map_errno(errno));
      return {};
    }
    // After poll reports readiness the loop accepts again; if that still finds nothing, it polls
    // again until the deadline.
    if (int e = wait_for(fd_, POLLIN, deadline); e != err::ok) {
      set_error(error, e);
      return {};
    }
  }
}

void LocalListener::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  // Another instance may have replaced our file after we stopped answering;
  // remove only our own.
  struct stat st{};
  if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      uint64_t(st.st_dev) == dev_ && uint64_t(st.st_ino) == ino_)
    ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace vx::os
