/*
 * Assembles the tracker client. Announces travel over HTTP through the shared HttpClient, using
 * the proxy from the current settings. UDP announces go through a socket in the network thread's
 * table, and host names are looked up through the resolver. TrackerClient sits over both. open
 * installs the client's hooks into the ticker and opens the UDP socket. close, which runs only
 * once and is also called by the destructor, cancels outstanding work, clears the ticker hooks and
 * destroys the socket. The socket's one-second time-out drives the UDP client's tick.
 */
#include "app/client_trackers.h"

#include "base/random.h"
#include "engine/apply_settings.h"
#include "engine/engine.h"
#include "engine/engine_tick.h"
#include "engine/torrent.h"
#include "net/peer_wire.h"
#include "net/resolver.h"
#include "net/udp_socket.h"
#include "web/tracker_http.h"

namespace vx {

namespace {

// The UDP socket also keeps the client's clock: its time-out fires every
// second and drives retransmissions.
class UdpTrackerSocket : public UdpSocket {
 public:
  UdpTrackerSocket(SocketTable& table, Receiver receiver, UdpTrackerClient* client)
      : UdpSocket(table, std::move(receiver)), client_(client) {
    // Armed at construction and rearmed in on_timeout, so the tick repeats every second.
    timeout = 1;
  }
  void on_timeout() override {
    timeout = 1;
    client_->tick();
  }

 private:
  UdpTrackerClient* client_;
};

// Compares by pointer with a linear scan.
bool listed_in(const TorrentVector& list, const Torrent* t) {
  for (const auto& owned : list)
    if (owned.get() == t) return true;
  return false;
}

}  // namespace

ClientTrackers::ClientTrackers(Engine& engine, EngineTicker& ticker, HttpClient& http, ResolverThread& resolver,
                               std::function<uint16_t()> mapped_port, UdpTrackerTiming timing)
    : engine_(engine), ticker_(ticker), resolver_(resolver) {
  EngineServices& services = engine.services();
  http_ = std::make_unique<HttpTrackerFetch>(http,
                                             [&services] { return proxy_from_params(services.applied().network); });

  UdpTrackerClient::Services us;
  us.send = [this](uint32_t address, uint16_t port, std::span<const uint8_t> data) {
    // -1 when no socket is open: before open, after a failed open, or after close.
    return socket_ ? socket_->send_to(address, port, data.data(), data.size()) : -1;
  };
  us.resolve = [this](const std::string& host, std::function<void(std::optional<uint32_t>)> done) {
    // IPv4 only. Any error or non-IPv4 result calls done with nullopt. Tagging with owner() lets
    // close cancel pending lookups.
    resolver_.submit(host, resolve_flag::ipv4_only, owner(), 0,
                     [done = std::move(done)](uint32_t, const ResolveResult& r) {
                       if (r.error == 0 && r.address.is_v4())
                         done(r.address.v4);
                       else
                         done(std::nullopt);
                     });
  };
  udp_ = std::make_unique<UdpTrackerClient>(std::move(us), timing);

  TrackerClient::Services ts;
  ts.udp = udp_.get();
  ts.http = http_.get();
  ts.port = [&engine, mapped_port = std::move(mapped_port)] {
    // The router's mapped port is announced when there is one, otherwise the listening port.
    const uint16_t mapped = mapped_port ? mapped_port() : 0;
    return mapped ? mapped : engine.listen_port();
  };
  ts.tracker_ip = [&services] { return services.applied().engine.tracker_ip; };
  ts.scrape_interval = [&services] { return services.applied().engine.scrape_interval; };
  // A torrent counts as alive while it is in either the torrent list or the removed list.
  ts.alive = [&ticker](const Torrent* t) {
    return listed_in(ticker.torrent_list_ref(), t) || listed_in(ticker.removed_list_ref(), t);
  };
  client_ = std::make_unique<TrackerClient>(std::move(ts), engine.peer_id(), random_u32());
}

ClientTrackers::~ClientTrackers() { close(); }

bool ClientTrackers::open(std::string& error) {
  // The hooks are installed before the socket opens and stay installed when it fails.
  client_->install(ticker_.hooks);
  auto receiver = [this](const uint8_t* data, size_t length, uint32_t address, uint16_t port) {
    udp_->on_datagram({data, length}, address, port);
  };
  socket_ = engine_.network().table().create<UdpTrackerSocket>(std::move(receiver), udp_.get());
  if (int r = socket_->open(0, 0); r != 0) {
    error = "cannot open the UDP socket for trackers (error " + std::to_string(r) + ")";
    // On failure the handler is destroyed and socket_ cleared, so send returns -1 from then on.
    engine_.network().table().destroy_handler(socket_);
    socket_ = nullptr;
    return false;
  }
  return true;
}

void ClientTrackers::close() {
  if (closed_) return;
  // The flag makes the second call, from the destructor after shutdown, a no-op.
  closed_ = true;
  // Pending work is cancelled first, so that no callback arrives after the hooks and socket are
  // gone.
  resolver_.cancel(owner());
  if (http_) http_->cancel_all();
  if (udp_) udp_->cancel_all();
  // The ticker outlives this object.
  EngineTickHooks& h = ticker_.hooks;
  // The ticker stops calling into this client. The forwarding lambdas in install_client_hooks see
  // update_tracker and trackers_changed empty and do nothing.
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

// 0 when no socket is open.
uint16_t ClientTrackers::udp_port() const { return socket_ ? socket_->bound_port() : 0; }

}  // namespace vx
