#pragma once
// One running engine: its disk thread, network thread and listening socket,
// and its EngineServices (lock, torrent lists, counters, peer id, applied
// settings, tick and hooks). The program has one; tests may run several side
// by side in one process, each on its own threads. Every unit of the engine
// is handed the services when it is built; nothing is found through the
// calling thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/sha1.h"
#include "engine/engine_lock.h"
#include "engine/engine_services.h"
#include "engine/incoming_gate.h"
#include "engine/network_thread.h"
#include "engine/torrent_list.h"
#include "storage/disk_thread.h"

namespace vx {

class ListenSocket;

struct EngineOptions {
  uint32_t listen_address = 0;  // host order; 0 = every interface
  uint16_t listen_port = 0;     // 0 = any free port
  bool listen = true;
  DiskConfig disk;
  // Zero: a fresh random id.
  Sha1Digest peer_id{};
};

class Engine {
 public:
  Engine();
  // Stops the threads; torrents still listed are destroyed after their disk
  // jobs came back.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the disk thread, opens the listener and starts the network
  // thread. False (with nothing left running) when a part fails.
  bool start(const EngineOptions& options);
  // Ends the network thread, then lets the disk thread finish its queue.
  void stop();
  bool running() const { return started_; }

  // Called on every pass of the network thread, under the lock. Set
  // before start() or under the lock.
  std::function<void(uint32_t elapsed_ms, bool one_second)> tick;

  EngineServices& services() { return services_; }
  EngineLock& lock() RETURN_CAPABILITY(services_.lock) { return services_.lock; }
  DiskThread& disk() { return disk_; }
  NetworkThread& network() { return *network_; }
  TorrentVector& torrents() REQUIRES(services_.lock) { return services_.torrents; }
  const Sha1Digest& peer_id() const { return services_.peer_id; }
  ListenSocket* listener() { return listener_; }
  uint16_t listen_port() const { return listen_port_; }

  // Runs fn on the calling thread with the engine's lock held.
  template <class F>
  decltype(auto) with(F&& fn) {
    EngineLock::Guard hold(services_.lock);
    return std::forward<F>(fn)();
  }

 private:
  // Ends the network thread's handlers (connections detach from their
  // torrents as they go) and forgets the listener.
  void drop_network();

  // First in, last out: the threads and the disk work for it.
  EngineServices services_;
  // The overall download rate (bytes per second), copied once a second on
  // the network thread for the disk thread's write threshold.
  std::atomic<uint32_t> download_rate_{0};
  DiskThread disk_;
  // The pool is not thread-safe: each engine's network thread has its own.
  BufferPool pool_;
  std::unique_ptr<NetworkThread> network_;
  ListenSocket* listener_ = nullptr;  // owned by the socket table
  // Incoming connections still in their handshake, within bounds.
  IncomingGate incoming_gate_;
  uint16_t listen_port_ = 0;
  bool started_ = false;
};

// A peer id in the client's style: "-VX123B-" and twelve random digits.
Sha1Digest make_peer_id();

}  // namespace vx
