#pragma once
// The router's port mapping service (a UPnP Internet Gateway Device), found
// by SSDP discovery on the local network. A thin layer over libminiupnpc;
// every call blocks on the network, so callers run it on a worker thread.
//
// Threading: one object per thread; the library keeps no shared state.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx::os {

struct UpnpDiscoverOptions {
  int wait_ms = 2000;        // how long discovery waits for answers
  std::string interface;     // multicast interface (address or name); empty = default route
};

struct UpnpMappingEntry {
  std::string internal_client;  // dotted IPv4
  uint16_t internal_port = 0;
  std::string description;
};

class UpnpGateway {
 public:
  // The first connected gateway that answers; null when none does
  // (`error` says why, for the log).
  static std::unique_ptr<UpnpGateway> discover(const UpnpDiscoverOptions& options,
                                               std::string& error);
  ~UpnpGateway();
  UpnpGateway(const UpnpGateway&) = delete;
  UpnpGateway& operator=(const UpnpGateway&) = delete;

  // The local address that reaches the gateway.
  const std::string& lan_address() const { return lan_address_; }

  // The mapping of an external TCP port, when one exists.
  std::optional<UpnpMappingEntry> get_tcp_mapping(uint16_t external_port);
  // 0 on success, else the gateway's error code.
  int add_tcp_mapping(uint16_t external_port, uint16_t internal_port,
                      std::string_view internal_client, std::string_view description);
  int delete_tcp_mapping(uint16_t external_port);

 private:
  struct Impl;
  explicit UpnpGateway(std::unique_ptr<Impl> impl, std::string lan_address);
  std::unique_ptr<Impl> impl_;
  std::string lan_address_;
};

}  // namespace vx::os
