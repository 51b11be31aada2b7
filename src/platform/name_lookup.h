#pragma once
// Blocking host name lookups (getaddrinfo / getnameinfo), IPv4 and IPv6.
// Called only from the resolver's own thread, never from the network thread.
// Failures come back as the program code 11001 (host not found).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vx::os {

// An IPv4 (host order) or IPv6 (network order bytes) address.
struct IpAddress {
  enum class Family : uint8_t { none = 0, v4 = 4, v6 = 6 };
  Family family = Family::none;
  uint32_t v4 = 0;
  std::array<uint8_t, 16> v6{};

  static IpAddress ipv4(uint32_t host_order) {
    IpAddress a;
    a.family = Family::v4;
    a.v4 = host_order;
    return a;
  }
  static IpAddress ipv6(const std::array<uint8_t, 16>& bytes) {
    IpAddress a;
    a.family = Family::v6;
    a.v6 = bytes;
    return a;
  }
  bool is_v4() const { return family == Family::v4; }
  bool is_v6() const { return family == Family::v6; }
  bool valid() const { return family != Family::none; }
  bool operator==(const IpAddress&) const = default;
};

// Dotted quad or RFC 5952 text; "" for none.
std::string ip_address_text(const IpAddress& address);
// Parses a numeric IPv4 or IPv6 address (no names); none on failure.
IpAddress parse_ip_address(const std::string& text);

// Every address of a name, in the order the system returns them, without
// duplicates. 0 or a program code.
int lookup_host_addresses(const std::string& name, std::vector<IpAddress>& out);
// The name registered for an address. 0 or a program code.
int lookup_address_name(const IpAddress& address, std::string& out);

}  // namespace vx::os
