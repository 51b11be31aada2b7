#include "app/client_trackers.h"

#include <atomic>
#include <thread>

#include "base/random.h"
#include "engine/engine.h"
#include "engine/engine_tick.h"
#include "engine/torrent.h"
#include "net/peer_wire.h"
#include "net/udp_socket.h"
#include "platform/resolve.h"

namespace vx {

namespace {

// The UDP socket also keeps the client's clock: its time-out fires every
// second and drives retransmissions.
class UdpTrackerSocket : public UdpSocket {
 public:
  UdpTrackerSocket(SocketTable& table, Receiver receiver, UdpTrackerClient* client)
      : UdpSocket(table, std::move(receiver)), client_(client) {
    timeout = 1;
  }
  void on_timeout() override {
    timeout = 1;
    client_->tick();
  }

 private:
  UdpTrackerClient* client_;
};

bool listed_in(const TorrentVector& list, const Torrent* t) {
  for (const auto& owned : list)
    if (owned.get() == t) return true;
  return false;
}

}  // namespace

// Lookups run on threads of their own; a result reaches the network thread
// only while the trackers are open.
struct ClientTrackers::Lookups {
  std::mutex mutex;
  bool closed = false;  // under mutex
  NetworkThread* net = nullptr;
};

ClientTrackers::ClientTrackers(Engine& engine, EngineTicker& ticker, UdpTrackerTiming timing)
    : engine_(engine), ticker_(ticker), lookups_(std::make_shared<Lookups>()) {
  lookups_->net = &engine.network();
  UdpTrackerClient::Services us;
  us.send = [this](uint32_t address, uint16_t port, std::span<const uint8_t> data) {
    return socket_ ? socket_->send_to(address, port, data.data(), data.size()) : -1;
  };
  us.resolve = [lookups = lookups_](const std::string& host, std::function<void(std::optional<uint32_t>)> done) {
    std::thread([lookups, host, done = std::move(done)]() mutable {
      const std::optional<uint32_t> address = os::resolve_ipv4(host);
      std::lock_guard hold(lookups->mutex);
      if (lookups->closed) return;
      lookups->net->post([lookups, address, done = std::move(done)] {
        bool closed;
        {
          std::lock_guard again(lookups->mutex);
          closed = lookups->closed;
        }
        if (!closed) done(address);
      });
    }).detach();
  };
  udp_ = std::make_unique<UdpTrackerClient>(std::move(us), timing);

  TrackerClient::Services ts;
  ts.udp = udp_.get();
  ts.http = http_.get();
  ts.port = [&engine] { return engine.listen_port(); };
  ts.alive = [&ticker](const Torrent* t) {
    return listed_in(ticker.torrent_list_ref(), t) || listed_in(ticker.removed_list_ref(), t);
  };
  client_ = std::make_unique<TrackerClient>(std::move(ts), wire::local_peer_id(), random_u32());
}

ClientTrackers::~ClientTrackers() { close(); }

bool ClientTrackers::open(std::string& error) {
  client_->install(ticker_.hooks);
  auto receiver = [this](const uint8_t* data, size_t length, uint32_t address, uint16_t port) {
    udp_->on_datagram({data, length}, address, port);
  };
  socket_ = engine_.network().table().create<UdpTrackerSocket>(std::move(receiver), udp_.get());
  if (int r = socket_->open(0, 0); r != 0) {
    error = "cannot open the UDP socket for trackers (error " + std::to_string(r) + ")";
    engine_.network().table().destroy_handler(socket_);
    socket_ = nullptr;
    return false;
  }
  return true;
}

void ClientTrackers::close() {
  {
    std::lock_guard hold(lookups_->mutex);
    lookups_->closed = true;
  }
  if (udp_) udp_->cancel_all();
  // The ticker outlives this object.
  EngineTickHooks& h = ticker_.hooks;
  h.announce = nullptr;
  h.announce_stopped = nullptr;
  h.scrape = nullptr;
  h.announce_sooner = nullptr;
  h.all_stopped_sent = nullptr;
  h.tracker_counts = nullptr;
  h.update_tracker = nullptr;
  h.trackers_changed = nullptr;
  if (socket_) {
    engine_.network().table().destroy_handler(socket_);
    socket_ = nullptr;
  }
}

uint16_t ClientTrackers::udp_port() const { return socket_ ? socket_->bound_port() : 0; }

}  // namespace vx
