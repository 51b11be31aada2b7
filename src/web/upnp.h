#pragma once
// Maps the listening port on the local router so that peers outside it can
// connect. The mapping is made by a short-lived worker thread (talking to
// the router blocks), kept while mapping stays wanted and the port does not
// change, and removed when it is no longer wanted or the program exits.
//
// Threading: apply, reset, busy, mapped_port and shutdown are called under
// the engine lock (or by the single owner); the worker touches only the
// shared state behind its own mutex and the router it found. A worker still
// talking to a dead router when shutdown gives up keeps that state alive
// by itself, so the owner may go away.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// What mapping needs of a router; tests give a fake.
class PortMappingRouter {
 public:
  struct Entry {
    std::string internal_client;
    uint16_t internal_port = 0;
  };
  virtual ~PortMappingRouter() = default;
  // The local address that reaches the router (dotted), for the mapping.
  virtual std::string lan_address() = 0;
  virtual std::optional<Entry> mapping(uint16_t external_port) = 0;
  virtual bool add(uint16_t external_port, uint16_t internal_port, std::string_view internal_client) = 0;
  virtual void remove(uint16_t external_port) = 0;
};

// Finds the router (null: none answered). Called on the worker thread.
using RouterFinder = std::function<std::unique_ptr<PortMappingRouter>()>;

// How many external ports after the listening port are tried.
inline constexpr uint16_t kUpnpPortSearch = 256;

// Maps `port` on the router to local_address (0: the address that reaches
// the router): the first free external port from `port` on, or one that
// already points at this address and port. Returns it, or 0.
uint16_t add_port_mapping(PortMappingRouter& router, uint32_t local_address, uint16_t port);

class UpnpMapper {
 public:
  explicit UpnpMapper(RouterFinder find);
  ~UpnpMapper();
  UpnpMapper(const UpnpMapper&) = delete;
  UpnpMapper& operator=(const UpnpMapper&) = delete;

  // Whether a mapping of `port` is wanted. A worker starts when this
  // differs from what was last applied and none is running; a change that
  // arrives while one runs is taken up when it ends. A failed mapping is
  // not retried until the request or the port changes.
  void apply(bool on, uint32_t local_address, uint16_t port);
  // The listener re-opened: the next apply maps again.
  void reset();
  bool busy() const;
  // The external port mapped, 0 when none.
  uint16_t mapped_port() const;
  // Removes the mapping, waiting at most wait_ms. True when nothing is
  // left mapped and no worker runs.
  bool shutdown(int wait_ms);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The status bar's text: "UPnP(%d)%s" with " OK" once peers came in; empty
// while nothing is mapped.
std::u16string upnp_status_text(uint16_t mapped_port, bool incoming_ok);

// A router found by SSDP discovery through the platform's gateway client.
RouterFinder upnp_router_finder(int wait_ms, std::string multicast_interface = {});

}  // namespace vx
