#pragma once
// The DHT node as the running client has it: its UDP socket on the
// listening port in the network thread's table, the engine tick's DHT hooks,
// the peers it finds handed to the torrents, host names resolved off the
// the engine's resolver thread, the ".torrent" files' "nodes" contacts, and dht.dat
// loaded at start and saved at stop.
//
// Threading: start, apply, stop and status run on any thread with the
// engine lock held (ClientEngine::with); everything else runs on the
// network thread under the same lock. Resolutions run on short-lived
// threads of their own and come back through the network thread's queue.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dht/dht_node.h"

namespace vx {

class Engine;
class EngineTicker;
class ResolverThread;
class UdpSocket;

struct DhtClientOptions {
  std::vector<DhtHostPort> bootstrap;
  std::u16string state_file;  // dht.dat; empty: not kept
};

class DhtClient {
 public:
  DhtClient(Engine& engine, EngineTicker& ticker, ResolverThread& resolver, DhtClientOptions options);
  ~DhtClient();
  DhtClient(const DhtClient&) = delete;
  DhtClient& operator=(const DhtClient&) = delete;

  // Loads dht.dat and installs the hooks. Engine lock held.
  void start();
  // Opens the socket on `port` (0 closes it) with the answer budget.
  // Engine lock held.
  void apply(uint32_t listen_address, uint16_t port, uint32_t rate);
  // Saves dht.dat, closes the socket and removes the hooks. Engine lock held.
  void stop();

  std::string status_text() const;
  DhtNode& node() { return *node_; }

 private:
  struct Transport : DhtTransport {
    UdpSocket* socket = nullptr;
    void send(uint32_t address, uint16_t port, std::string_view datagram) override;
  };
  struct Mailbox;  // where contacts from other threads go, while the client lives

  Engine& engine_;
  EngineTicker& ticker_;
  ResolverThread& resolver_;
  DhtClientOptions options_;
  Transport transport_;
  std::shared_ptr<DhtNode> node_;
  std::shared_ptr<Mailbox> mailbox_;
  bool started_ = false;
};

}  // namespace vx
