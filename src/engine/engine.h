#pragma once
// One running engine: its lock, disk thread, network thread, torrent lists,
// listening socket and peer id. The program has one; tests may run several
// side by side in one process, each on its own threads. Code running on an
// engine's network thread reaches that engine's parts through the usual
// accessors (engine_lock(), disk_thread(), torrent_list()), which follow the
// thread's engine context.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/engine_context.h"
#include "base/sha1.h"
#include "engine/engine_lock.h"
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

  // Called on every pass of the network thread, under the lock, with the
  // engine context set. Set before start() or under the lock.
  std::function<void(uint32_t elapsed_ms, bool one_second)> tick;

  EngineContext& context() { return context_; }
  EngineLock& lock() RETURN_CAPABILITY(lock_) { return lock_; }
  DiskThread& disk() { return disk_; }
  NetworkThread& network() { return *network_; }
  TorrentVector& torrents() REQUIRES(lock_) { return torrents_; }
  const Sha1Digest& peer_id() const { return peer_id_; }
  ListenSocket* listener() { return listener_; }
  uint16_t listen_port() const { return listen_port_; }

  // Runs fn on the calling thread as this engine's code: with its context
  // set and its lock held.
  template <class F>
  decltype(auto) with(F&& fn) {
    ScopedEngineContext scope(&context_);
    EngineLock::Guard hold(lock_);
    return std::forward<F>(fn)();
  }

 private:
  EngineLock lock_;
  // The overall download rate (bytes per second), copied once a second on
  // the network thread for the disk thread's write threshold.
  std::atomic<uint32_t> download_rate_{0};
  DiskThread disk_;
  TorrentVector torrents_ GUARDED_BY(lock_);
  TorrentVector removed_ GUARDED_BY(lock_);
  Sha1Digest peer_id_{};
  EngineContext context_;
  // The pool is not thread-safe: each engine's network thread has its own.
  BufferPool pool_;
  std::unique_ptr<NetworkThread> network_;
  ListenSocket* listener_ = nullptr;  // owned by the socket table
  uint16_t listen_port_ = 0;
  bool started_ = false;
};

// A peer id in the client's style: "-VX123B-" and twelve random digits.
Sha1Digest make_peer_id();

}  // namespace vx
