#include "engine/engine.h"

#include <algorithm>
#include <cstring>

#include "base/random.h"
#include "engine/peer_connection.h"
#include "engine/torrent.h"
#include "net/listen_socket.h"
#include "platform/clock.h"

namespace vx {

Sha1Digest make_peer_id() {
  Sha1Digest id;
  std::memcpy(id.data(), "-VX123B-", 8);
  for (size_t i = 8; i < 20; ++i) id.data()[i] = uint8_t('0' + random_u32() % 10);
  return id;
}

Engine::Engine() {
  services_.disk = &disk_;
  install_peer_torrent_hooks(services_);
}

Engine::~Engine() {
  stop();
  // Torrents may still have jobs on the disk queue; the disk thread has
  // finished them all in stop(), so deliver what came back, then free.
  EngineLock::Guard hold(services_.lock);
  disk_.deliver_disk_completions();
  services_.torrents.clear();
  services_.removed.clear();
}

bool Engine::start(const EngineOptions& options) {
  if (started_) return false;
  services_.peer_id = options.peer_id.is_zero() ? make_peer_id() : options.peer_id;
  disk_.set_config(options.disk);

  NetworkThread::Options net;
  net.lock = &services_.lock;
  net.pool = &pool_;
  network_ = std::make_unique<NetworkThread>(net);
  with([&] {
    services_.ticker.table = &network_->table();
    services_.ticker.limiter = &network_->limiter();
    return 0;
  });
  network_->hooks.disk_completions = [this] {
    // Writes that came back may end a hold on requests: they leave in this
    // pass rather than after the next wait.
    if (disk_.deliver_disk_completions() != 0) services_.ticker.resume_held_requests();
  };
  network_->hooks.engine_tick = [this](uint32_t elapsed_ms, bool one_second) {
    if (one_second) {
      const uint64_t rate = network_->limiter().download_rate();
      download_rate_.store(uint32_t(std::min<uint64_t>(rate, UINT32_MAX)), std::memory_order_relaxed);
    }
    if (tick) tick(elapsed_ms, one_second);
  };
  // Held writes follow the download rate; the hook runs under the disk lock
  // on any thread, so it reads the copy, never the limiter.
  disk_.set_download_rate_hook([this] { return download_rate_.load(std::memory_order_relaxed); });
  // Wake the network thread early when disk work comes back.
  disk_.set_completion_notifier([this] {
    if (NetworkThread* n = network_.get()) n->post([] {});
  });
  if (!disk_.start()) {
    drop_network();
    return false;
  }

  if (options.listen) {
    bool ok = with([&] {
      ListenHooks hooks;
      hooks.accepted = [this](os::SocketHandle socket, uint32_t address, uint16_t) {
        incoming_gate_.make_room(network_->table(), address);
        if (PeerConnection* c = accept_peer_connection(network_->table(), services_, socket, address))
          incoming_gate_.add(*c, address);
      };
      listener_ = network_->table().create<ListenSocket>(std::move(hooks));
      if (!listener_ || !listener_->open_listener(options.listen_address, options.listen_port))
        return false;
      listen_port_ = listener_->bound_port();
      services_.listen_port = listen_port_;
      return true;
    });
    if (!ok) {
      drop_network();
      disk_.stop(UINT32_MAX);
      return false;
    }
  }
  if (!network_->start()) {
    drop_network();
    disk_.stop(UINT32_MAX);
    return false;
  }
  started_ = true;
  return true;
}

void Engine::drop_network() {
  with([&] {
    services_.ticker.table = nullptr;
    services_.ticker.limiter = nullptr;
    network_.reset();
    listener_ = nullptr;
    return 0;
  });
}

void Engine::stop() {
  if (!started_) return;
  started_ = false;
  network_->stop();
  // Held writes reach the files before the engine goes away.
  with([&] {
    disk_.disk_tick(true);
    return 0;
  });
  // A delivered callback may queue more disk work (a finished write asks
  // for its piece's hash, say): run the queue again until a delivery
  // leaves nothing behind, so that no job is stranded with its storage
  // still counting it.
  for (;;) {
    disk_.stop(UINT32_MAX);
    with([&] {
      disk_.deliver_disk_completions();
      return 0;
    });
    if (!disk_.jobs_queued() && !disk_.completions_waiting()) break;
    if (!disk_.start()) {
      // No thread to be had: run the rest here.
      while (disk_.jobs_queued() || disk_.completions_waiting()) {
        disk_.disk_tick(true);
        const bool ran = disk_.run_pending();
        const size_t delivered = with([&] { return disk_.deliver_disk_completions(); });
        if (!ran && delivered == 0) break;
      }
      break;
    }
  }
  // The network thread's handlers go with it; connections detach from
  // their torrents as they are destroyed.
  drop_network();
}

}  // namespace vx
