/*
 * Converts between IpAddress values and their text, and asks the system name service for the
 * addresses of a name or the name of an address. IPv4 travels in IpAddress in host order and is
 * swapped to network order wherever it meets the socket library, while IPv6 bytes are copied as
 * they are. Every lookup failure collapses into err::host_not_found.
 */
#include "platform/name_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "platform/error_codes.h"

namespace vx::os {

namespace {

// Every failure of the name service reads as an unknown name: callers
// report them alike.
int code_from_gai(int) { return err::host_not_found; }

}  // namespace

std::string ip_address_text(const IpAddress& address) {
  // Zeroed so that an address of family none comes back as an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.is_v4()) {
    const uint32_t n = htonl(address.v4);
    inet_ntop(AF_INET, &n, text, sizeof text);
  } else if (address.is_v6()) {
    inet_ntop(AF_INET6, address.v6.data(), text, sizeof text);
  }
  return text;
}

IpAddress parse_ip_address(const std::string& text) {
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return IpAddress::ipv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6, 16);
    return IpAddress::ipv6(bytes);
  }
  return {};
}

int lookup_host_addresses(const std::string& name, std::vector<IpAddress>& out) {
  out.clear();
  // A name with an embedded NUL would be cut short by c_str and look up a different name, so it is
  // refused.
  if (name.empty() || name.find('\0') != std::string::npos) return err::host_not_found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per socket type
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) return code_from_gai(rc);
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      a = IpAddress::ipv4(ntohl(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      a = IpAddress::ipv6(bytes);
    } else {
      continue;
    }
    // The linear search drops repeats and keeps the first occurrence in the system's order.
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(list);
  // Entries of other families are skipped, so a list with nothing left still gives host_not_found.
  return out.empty() ? err::host_not_found : 0;
}

int lookup_address_name(const IpAddress& address, std::string& out) {
  out.clear();
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(address.v4);
    length = sizeof(sockaddr_in);
  } else if (address.is_v6()) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, address.v6.data(), 16);
    length = sizeof(sockaddr_in6);
  } else {
    return err::host_not_found;
  }
  char host[NI_MAXHOST] = {};
  const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&storage), length, host, sizeof host, nullptr, 0,
                             NI_NAMEREQD);
  if (rc != 0) return code_from_gai(rc);
  out = host;
  return 0;
}

}  // namespace vx::os
