/*
 * Finds the router's gateway with miniupnpc and sends it TCP port mapping requests. discover runs
 * SSDP discovery, then keeps the first valid gateway's control URLs and service data in Impl, with
 * the local address beside them. Each mapping call sends its request to that control URL with the
 * stored service type. Impl frees the URLs when the gateway, or a failed discover, drops it.
 */
#include "platform/upnp_gateway.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdlib>
#include <string>

namespace vx::os {

struct UpnpGateway::Impl {
  UPNPUrls urls{};
  IGDdatas data{};
  ~Impl() { FreeUPNPUrls(&urls); }
};

UpnpGateway::UpnpGateway(std::unique_ptr<Impl> impl, std::string lan_address)
    : impl_(std::move(impl)), lan_address_(std::move(lan_address)) {}

UpnpGateway::~UpnpGateway() = default;

std::unique_ptr<UpnpGateway> UpnpGateway::discover(const UpnpDiscoverOptions& options,
                                                   std::string& error) {
  int code = 0;
  UPNPDev* devices = upnpDiscover(options.wait_ms,
                                  options.interface.empty() ? nullptr : options.interface.c_str(),
                                  nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &code);
  if (!devices) {
    error = "no UPnP device answered (" + std::to_string(code) + ")";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  char lan[64] = {};
  int found = UPNP_GetValidIGD(devices, &impl->urls, &impl->data, lan, sizeof lan);
  // The device list can go here: later calls need only the URLs and service data already filled
  // into impl.
  freeUPNPDevlist(devices);
  // Only 1, a connected gateway, is accepted; 0 means no gateway was found among the devices.
  if (found != 1) {
    // 2 and 3 still filled the URLs; the destructor frees them.
    error = found == 0 ? "no gateway among the UPnP devices" : "the gateway is not connected";
    return nullptr;
  }
  return std::unique_ptr<UpnpGateway>(new UpnpGateway(std::move(impl), lan));
}

std::optional<UpnpMappingEntry> UpnpGateway::get_tcp_mapping(uint16_t external_port) {
  const std::string ext = std::to_string(external_port);
  char client[40] = {}, port[6] = {}, description[80] = {}, enabled[4] = {}, lease[16] = {};
  int r = UPNP_GetSpecificPortMappingEntry(impl_->urls.controlURL, impl_->data.first.servicetype,
                                           ext.c_str(), "TCP", nullptr, client, port,
                                           description, enabled, lease);
  if (r != UPNPCOMMAND_SUCCESS) return std::nullopt;
  UpnpMappingEntry entry;
  entry.internal_client = client;
  // A port text that is not a number parses as 0.
  entry.internal_port = static_cast<uint16_t>(std::strtoul(port, nullptr, 10));
  entry.description = description;
  return entry;
}

int UpnpGateway::add_tcp_mapping(uint16_t external_port, uint16_t internal_port,
                                 std::string_view internal_client, std::string_view description) {
  const std::string ext = std::to_string(external_port);
  const std::string in = std::to_string(internal_port);
  const std::string client(internal_client);
  const std::string desc(description);
  // The lease duration "0" asks the gateway for a mapping with no expiry, and the null remote host
  // applies it to any remote address.
  return UPNP_AddPortMapping(impl_->urls.controlURL, impl_->data.first.servicetype, ext.c_str(),
                             in.c_str(), client.c_str(), desc.c_str(), "TCP", nullptr, "0");
}

int UpnpGateway::delete_tcp_mapping(uint16_t external_port) {
  const std::string ext = std::to_string(external_port);
  return UPNP_DeletePortMapping(impl_->urls.controlURL, impl_->data.first.servicetype, ext.c_str(),
                                "TCP", nullptr);
}

}  // namespace vx::os
