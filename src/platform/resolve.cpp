/*
 * Resolves a host name to its first IPv4 address through getaddrinfo restricted to AF_INET; empty
 * names and names holding a NUL are refused before the lookup.
 */
#include "platform/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace vx::os {

std::optional<uint32_t> resolve_ipv4(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return std::nullopt;
  std::optional<uint32_t> out;
  // Stops at the first AF_INET entry large enough to be a sockaddr_in; ntohl turns s_addr into
  // host order.
  for (addrinfo* a = list; a && !out; a = a->ai_next)
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
      out = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(list);
  return out;
}

}  // namespace vx::os
