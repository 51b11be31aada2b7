#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error_codes.h"

// AF_UNIX stream sockets for talking to another process of the same program
// on this machine. Every call that waits takes a time-out in milliseconds.
namespace vx::os {

// The socket file is held by a process that still listens (Winsock's
// WSAEADDRINUSE number, kept beside the program's other codes).
inline constexpr int local_address_in_use = err::address_in_use;

class LocalSocket {
 public:
  LocalSocket() = default;
  explicit LocalSocket(int fd) : fd_(fd) {}
  ~LocalSocket();
  LocalSocket(LocalSocket&& other) noexcept;
  LocalSocket& operator=(LocalSocket&& other) noexcept;
  LocalSocket(const LocalSocket&) = delete;
  LocalSocket& operator=(const LocalSocket&) = delete;

  // Connects to the listening socket at `path`. Errors: err::file_not_found
  // (no socket file), err::connection_refused (nobody listens),
  // err::timed_out, others mapped from errno.
  static LocalSocket connect(std::u16string_view path, int timeout_ms, int* error);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // Sends every byte or fails; err::connection_closed when the peer left.
  int send_all(std::span<const uint8_t> data, int timeout_ms);
  // Receives exactly out.size() bytes; err::connection_closed when the
  // stream ends first.
  int recv_exact(std::span<uint8_t> out, int timeout_ms);

  // The user id of the process at the other end (SO_PEERCRED).
  std::optional<unsigned> peer_uid() const;

 private:
  int fd_ = -1;
};

class LocalListener {
 public:
  LocalListener() = default;
  ~LocalListener();
  LocalListener(LocalListener&& other) noexcept;
  LocalListener& operator=(LocalListener&& other) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;

  // Binds and listens at `path`. A socket file left behind by a process that
  // no longer listens is replaced; one with a live listener gives
  // local_address_in_use. Anything at the path that is not a socket is left
  // alone (err::access_denied).
  static LocalListener listen(std::u16string_view path, int* error);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Waits up to timeout_ms for a connection; an invalid socket and
  // err::timed_out when none came.
  LocalSocket accept(int timeout_ms, int* error);

  // Stops listening and removes the socket file if it is still ours.
  void close();

 private:
  int fd_ = -1;
  std::string path_;  // UTF-8, for unlinking
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};

}  // namespace vx::os
