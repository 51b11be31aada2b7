/*
 * Connects a DhtNode to the running engine. The constructor builds the node's services: clock,
 * random numbers, handing found peers to the engine, and IPv4 name lookups through the resolver
 * thread. apply owns the UDP socket that feeds received datagrams to the node and carries the
 * node's sends. start loads saved state and installs the ticker and contact hooks, and stop undoes
 * both; apply does nothing outside that window. The shared Mailbox, reached through weak pointers,
 * lets contacts from the global hook reach the node on the network thread only while the client is
 * started and alive.
 */
#include "app/dht_client.h"

#include <mutex>

#include "base/bencode_file.h"
#include "base/log.h"
#include "base/random.h"
#include "engine/engine.h"
#include "engine/engine_tick.h"
#include "engine/metainfo.h"
#include "engine/torrent.h"
#include "net/net_clock.h"
#include "net/resolver.h"
#include "net/udp_socket.h"

namespace vx {

// The mutex guards network and node, so deliver cannot post while stop or the destructor is
// clearing network.
struct DhtClient::Mailbox {
  std::mutex mutex;
  NetworkThread* network = nullptr;  // null once the client stopped
  std::weak_ptr<DhtNode> node;

  // Runs fn with the node on the network thread, unless the client is gone.
  void deliver(std::function<void(DhtNode&)> fn) {
    std::lock_guard hold(mutex);
    if (!network) return;
    // The posted task holds only a weak pointer, so it never keeps the node alive; if the node is
    // gone when the task runs, fn is skipped.
    std::weak_ptr<DhtNode> target = node;
    network->post([target, fn = std::move(fn)] {
      if (std::shared_ptr<DhtNode> n = target.lock()) fn(*n);
    });
  }
};

void DhtClient::Transport::send(uint32_t address, uint16_t port, std::string_view datagram) {
  if (socket) socket->send_to(address, port, datagram.data(), datagram.size());
}

DhtClient::DhtClient(Engine& engine, EngineTicker& ticker, ResolverThread& resolver, DhtClientOptions options)
    : engine_(engine),
      ticker_(ticker),
      resolver_(resolver),
      options_(std::move(options)),
      mailbox_(std::make_shared<Mailbox>()) {
  DhtServices s;
  s.now = [] { return int64_t(now_seconds()); };
  s.random = [] { return random_u32(); };
  EngineServices* services = &engine.services();
  s.peers_found = [services](const Sha1Digest& hash, std::span<const uint8_t> compact) {
    dht_peers_found(*services, hash, compact);
  };
  // Lookups are tagged with this client's address, which lets stop cancel them; done gets the IPv4
  // address, or 0 on an error or a non-IPv4 answer.
  s.resolve = [this](const std::string& host, std::function<void(uint32_t)> done) {
    const bool ok = resolver_.submit(host, resolve_flag::ipv4_only | resolve_flag::tail, uint64_t(uintptr_t(this)), 0,
                                     [done](uint32_t, const ResolveResult& r) {
                                       done(r.error == 0 && r.address.family == IpAddress::Family::v4 ? r.address.v4 : 0);
                                     });
    (void)ok;  // a cache hit has called back already
  };
  // The node sends through transport_, so its datagrams go out on whatever socket apply has set
  // and are dropped while none is open.
  node_ = std::make_shared<DhtNode>(transport_, std::move(s));
  node_->set_bootstrap(options_.bootstrap);
  mailbox_->node = node_;
}

// Clearing network here makes any delivery still in flight from the hook post nothing.
DhtClient::~DhtClient() {
  std::lock_guard hold(mailbox_->mutex);
  mailbox_->network = nullptr;
}

void DhtClient::start() {
  // A second start is ignored.
  if (started_) return;
  started_ = true;
  if (!options_.state_file.empty())
    load_bencoded_file(options_.state_file, [this](std::string_view bytes) { return node_->load_state(bytes); });
  {
    std::lock_guard hold(mailbox_->mutex);
    mailbox_->network = &engine_.network();
  }
  ticker_.hooks.dht_tick = [this] { node_->tick(); };
  ticker_.hooks.dht_announce = [this](Torrent& t) { return node_->announce(t.info_hash); };
  // The hook holds only a weak pointer to the mailbox, so once the client is destroyed the hook
  // does nothing.
  std::weak_ptr<Mailbox> box = mailbox_;
  set_dht_node_hook([box](const std::string& host, int port) {
    if (std::shared_ptr<Mailbox> keep = box.lock())
      keep->deliver([host, port](DhtNode& n) { n.add_node_host(host, uint16_t(port)); });
  });
}

void DhtClient::apply(uint32_t listen_address, uint16_t port, uint32_t rate) {
  if (!started_) return;
  // A socket is opened only when a nonzero port differs from the bound one. For example, with the
  // socket bound to 6881, apply(addr, 6881, r) goes straight to set_port.
  if (port != 0 && (!transport_.socket || transport_.socket->bound_port() != port)) {
    if (!transport_.socket)
      transport_.socket = engine_.network().table().create<UdpSocket>(
          [this](const uint8_t* data, size_t length, uint32_t address, uint16_t from_port) {
            node_->receive(data, length, address, from_port);
          });
    // On a bind failure the socket is destroyed and the node is told port 0.
    if (transport_.socket->open(listen_address, port) != 0) {
      log_text(u"UDP Port bind() failed");
      engine_.network().table().destroy_handler(transport_.socket);
      transport_.socket = nullptr;
      port = 0;
    }
  } else if (port == 0 && transport_.socket) {
    engine_.network().table().destroy_handler(transport_.socket);
    transport_.socket = nullptr;
  }
  node_->set_port(port, rate);
}

void DhtClient::stop() {
  if (!started_) return;
  // Lookups tagged with this client's address are cancelled before anything else is torn down.
  resolver_.cancel(uint64_t(uintptr_t(this)));
  if (!options_.state_file.empty()) save_bencoded_file(options_.state_file, node_->save_state());
  set_dht_node_hook({});
  ticker_.hooks.dht_tick = nullptr;
  ticker_.hooks.dht_announce = nullptr;
  // This runs while started_ is still true, because apply returns early otherwise and the socket
  // would stay open.
  apply(0, 0, 0);
  started_ = false;
  // network is cleared last, so hook deliveries after stop post nothing.
  std::lock_guard hold(mailbox_->mutex);
  mailbox_->network = nullptr;
}

std::string DhtClient::status_text() const { return node_->status_text(); }

}  // namespace vx
