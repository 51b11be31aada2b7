/*
 * Keeps a TCP port mapping on the local router in step with what the owner wants. apply and
 * shutdown write the wanted request into state shared with a detached worker thread. The worker
 * removes the previous mapping and adds the new one through add_port_mapping, looping until what
 * it applied equals what is wanted. busy allows at most one worker at a time, and the worker holds
 * its own shared_ptr to the state.
 */
#include "web/upnp.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "net/peer_identity.h"
#include "platform/upnp_gateway.h"

namespace vx {

namespace {

struct Request {
  bool on = false;
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const Request&) const = default;
};

// add counts a gateway return of 0 as success.
class GatewayRouter : public PortMappingRouter {
 public:
  explicit GatewayRouter(std::unique_ptr<os::UpnpGateway> gateway) : gateway_(std::move(gateway)) {}
  std::string lan_address() override { return gateway_->lan_address(); }
  std::optional<Entry> mapping(uint16_t external_port) override {
    auto entry = gateway_->get_tcp_mapping(external_port);
    if (!entry) return std::nullopt;
    return Entry{entry->internal_client, entry->internal_port};
  }
  bool add(uint16_t external_port, uint16_t internal_port, std::string_view client) override {
    return gateway_->add_tcp_mapping(external_port, internal_port, client, "Vellox") == 0;
  }
  void remove(uint16_t external_port) override { gateway_->delete_tcp_mapping(external_port); }

 private:
  std::unique_ptr<os::UpnpGateway> gateway_;
};

}  // namespace

uint16_t add_port_mapping(PortMappingRouter& router, uint32_t local_address, uint16_t port) {
  if (port == 0) return 0;
  // With local_address 0, the router's view of this host is used; an empty answer gives up.
  std::string client = local_address != 0 ? ip_text(local_address) : router.lan_address();
  if (client.empty()) return 0;
  // At most kUpnpPortSearch candidates are tried, cut at 65535, so from port 65500 only 36 are
  // tried.
  for (uint32_t e = port; e < uint32_t{port} + kUpnpPortSearch && e <= 0xFFFF; ++e) {
    const uint16_t external = static_cast<uint16_t>(e);
    auto existing = router.mapping(external);
    // A mapping left by an earlier run of ours is taken over, not skipped.
    if (existing && !(existing->internal_client == client && existing->internal_port == port))
      continue;
    // Only the first usable port is tried. If the router refuses it, no other port is attempted.
    return router.add(external, port, client) ? external : 0;
  }
  return 0;
}

struct UpnpMapper::Shared {
  explicit Shared(RouterFinder f) : find(std::move(f)) {}
  RouterFinder find;
  mutable std::mutex mutex;
  std::condition_variable idle;
  Request wanted;
  std::optional<Request> applied;  // what the last worker was started with
  uint16_t mapped = 0;
  bool busy = false;

  // The worker: brings the router to `wanted`, again while it changes.
  static void run(std::shared_ptr<Shared> self) {
    std::unique_lock lock(self->mutex);
    // applied is set before the lock drops, so an apply made during the router talk leaves wanted
    // different and causes one more round.
    while (!self->applied || *self->applied != self->wanted) {
      Request request = self->wanted;
      self->applied = request;
      uint16_t previous = self->mapped;
      lock.unlock();
      uint16_t mapped = 0;
      // Nothing to remove and nothing wanted means no router search. The old mapping goes before
      // the new one is added, even when the port would be the same.
      if (request.on || previous != 0) {
        std::unique_ptr<PortMappingRouter> router = self->find ? self->find() : nullptr;
        if (!router) {
          log_text(u"UPnP: no router answered");
        } else {
          if (previous != 0) {
            router->remove(previous);
            log_format(u"UPnP: removed the mapping of port %d", previous);
          }
          if (request.on) {
            mapped = add_port_mapping(*router, request.address, request.port);
            if (mapped != 0)
              log_format(u"UPnP: port %d mapped to %d", mapped, request.port);
            else
              log_format(u"UPnP: mapping port %d failed", request.port);
          }
        }
      }
      lock.lock();
      // A mapping the router could not be asked to remove is forgotten all
      // the same: nothing more can be done about it.
      self->mapped = mapped;
    }
    self->busy = false;
    self->idle.notify_all();
  }

  // The caller holds the mutex. The thread gets its own copy of self, so Shared outlives the
  // mapper while it works.
  void start_worker_locked(const std::shared_ptr<Shared>& self) {
    if (busy || (applied && *applied == wanted)) return;
    busy = true;
    std::thread(run, self).detach();
  }
};

UpnpMapper::UpnpMapper(RouterFinder find) : shared_(std::make_shared<Shared>(std::move(find))) {}

UpnpMapper::~UpnpMapper() = default;

void UpnpMapper::apply(bool on, uint32_t local_address, uint16_t port) {
  std::lock_guard guard(shared_->mutex);
  // Off is stored with address and port zeroed, so any apply(false, ...) matches an applied off
  // and starts nothing.
  shared_->wanted = Request{on, on ? local_address : 0, on ? port : uint16_t{0}};
  shared_->start_worker_locked(shared_);
}

void UpnpMapper::reset() {
  std::lock_guard guard(shared_->mutex);
  // The next apply then differs even with the same arguments, so the worker removes and maps
  // again.
  shared_->applied.reset();
}

bool UpnpMapper::busy() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->busy;
}

uint16_t UpnpMapper::mapped_port() const {
  std::lock_guard guard(shared_->mutex);
  return shared_->mapped;
}

bool UpnpMapper::shutdown(int wait_ms) {
  std::unique_lock lock(shared_->mutex);
  shared_->wanted = Request{};
  if (shared_->mapped != 0 || shared_->busy) {
    // Something is or may become mapped: make sure a worker removes it.
    if (!shared_->busy) shared_->applied.reset();
    shared_->start_worker_locked(shared_);
  }
  // Returns true only when the worker ended within wait_ms and left nothing mapped.
  return shared_->idle.wait_for(lock, std::chrono::milliseconds(wait_ms),
                                [&] { return !shared_->busy; }) &&
         shared_->mapped == 0;
}

std::u16string upnp_status_text(uint16_t mapped_port, bool incoming_ok) {
  if (mapped_port == 0) return {};
  // For example, port 6881 with peers coming in gives "UPnP(6881) OK".
  return wformat(u"UPnP(%d)%s", mapped_port, std::u16string_view(incoming_ok ? u" OK" : u""));
}

RouterFinder upnp_router_finder(int wait_ms, std::string multicast_interface) {
  // Each call runs a fresh discovery; its error text is dropped, and null means no router
  // answered.
  return [wait_ms, interface = std::move(multicast_interface)]() -> std::unique_ptr<PortMappingRouter> {
    std::string error;
    auto gateway = os::UpnpGateway::discover({wait_ms, interface}, error);
    if (!gateway) return nullptr;
    return std::make_unique<GatewayRouter>(std::move(gateway));
  };
}

}  // namespace vx
