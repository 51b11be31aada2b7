#pragma once
// The listening socket for incoming peer connections. What happens to an
// accepted socket is decided by hooks: the peer protocol creates its
// connection there, the IP filter may refuse the address.
#include <cstdint>
#include <functional>

#include "net/socket_handler.h"

namespace vx {

// Connections the kernel may queue before they are accepted.
inline constexpr int kListenBacklog = 1024;

struct ListenHooks {
  // While true, accepted sockets are closed at once.
  std::function<bool()> shutting_down;
  // The IP filter: true closes the socket (and logs the blocked peer).
  std::function<bool(uint32_t address)> blocked;
  // Takes ownership of an accepted socket (addresses in host order).
  std::function<void(os::SocketHandle socket, uint32_t address, uint16_t port)> accepted;
};

class ListenSocket : public SocketHandler {
 public:
  explicit ListenSocket(SocketTable& table, ListenHooks hooks = {});

  // Closes any previous socket, then binds (address 0 = any) and listens
  // with a backlog of kListenBacklog. The result is kept for the status bar.
  bool open_listener(uint32_t address, uint16_t port);
  void close_listener() { close_socket(); }

  bool listening() const { return listening_; }
  int open_error() const { return open_error_; }
  // The port actually bound (useful after binding port 0).
  uint16_t bound_port() const { return bound_port_; }
  uint64_t incoming_count() const { return incoming_count_; }
  ListenHooks& hooks() { return hooks_; }

  void on_network_events(uint32_t mask) override;
  uint32_t event_mask() const override { return net_event::accept; }
  void on_error(int code) override { (void)code; }
  bool process() override;
  void on_timeout() override {}

 private:
  ListenHooks hooks_;
  bool listening_ = false;
  int open_error_ = 0;
  uint16_t bound_port_ = 0;
  uint64_t incoming_count_ = 0;
};

}  // namespace vx
