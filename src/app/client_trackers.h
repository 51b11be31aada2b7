#pragma once
// The tracker client as a running engine uses it: its own UDP socket for
// udp:// trackers (apart from the DHT's), host names through the engine's
// resolver, the engine's HTTP client (with the proxy settings) for http://
// and https://, and the engine tick's tracker hooks pointed at it.
//
// Made, opened and closed by ClientEngine under the engine lock; afterwards
// everything runs on the engine's network thread under that lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "web/tracker_client.h"
#include "web/udp_tracker_client.h"

namespace vx {

class Engine;
class EngineTicker;
class HttpClient;
class HttpTrackerFetch;
class ResolverThread;
class UdpSocket;

class ClientTrackers {
 public:
  // `mapped_port`: the external port of the UPnP mapping, 0 when none
  // (unset: none); announces name it instead of the listening port.
  ClientTrackers(Engine& engine, EngineTicker& ticker, HttpClient& http, ResolverThread& resolver,
                 std::function<uint16_t()> mapped_port = {}, UdpTrackerTiming timing = {});
  ~ClientTrackers();
  ClientTrackers(const ClientTrackers&) = delete;
  ClientTrackers& operator=(const ClientTrackers&) = delete;

  // With the engine started, under its lock: opens the UDP socket and
  // installs the hooks. False with a reason when the socket cannot open
  // (udp:// trackers then fail; the rest works).
  bool open(std::string& error);
  // Under the engine lock, before the network thread, the HTTP client and
  // the resolver stop: pending requests and lookups are dropped without
  // completions, the hooks are cleared and the socket closes.
  void close();

  TrackerClient& client() { return *client_; }
  UdpTrackerClient& udp() { return *udp_; }
  uint16_t udp_port() const;

 private:
  uint64_t owner() const { return reinterpret_cast<uintptr_t>(this); }

  Engine& engine_;
  EngineTicker& ticker_;
  ResolverThread& resolver_;
  std::unique_ptr<HttpTrackerFetch> http_;
  std::unique_ptr<UdpTrackerClient> udp_;
  std::unique_ptr<TrackerClient> client_;
  UdpSocket* socket_ = nullptr;  // owned by the engine's socket table
  bool closed_ = false;
};

}  // namespace vx
