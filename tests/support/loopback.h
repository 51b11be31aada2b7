#pragma once
// Ports on 127.0.0.1 for servers a test starts, and whether one accepts.
// A free port is only free a moment ago: the caller hands it to its server
// at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace vx::test {

inline constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

// Binds `fd` to 127.0.0.1:0 and returns the port the system gave it (the
// whole address in `a`); 0 on failure.
inline uint16_t bound_loopback_port(int fd, sockaddr_in& a) {
  a = sockaddr_in{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none.
inline uint16_t free_loopback_port() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a;
  const uint16_t port = bound_loopback_port(s, a);
  close(s);
  return port;
}

// A port on 127.0.0.1 free for both TCP and UDP a moment ago; 0 when none.
inline uint16_t free_tcp_udp_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a;
    const uint16_t port = bound_loopback_port(t, a);
    const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool udp_free = port != 0 && bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    close(t);
    if (udp_free) return port;
  }
  return 0;
}

// Whether a TCP connect to address:port (host order) succeeds now.
inline bool port_accepts(uint32_t address_host_order, uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address_host_order);
  a.sin_port = htons(port);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

inline bool tcp_accepts(uint16_t port) { return port_accepts(kLoopback, port); }

}  // namespace vx::test
