#pragma once
// The engine as the program runs it, for the window and the headless client
// alike: the settings pushed into it, the listening port, the disk and
// network threads, the tick with its queue, and the parts tied together
// through their hooks. Also the engine's part of the exit: the shut-down
// steps, then the threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dht_client.h"
#include "engine/engine.h"
#include "engine/engine_tick.h"
#include "net/ip_filter.h"
#include "web/upnp.h"
#include "net/resolver.h"
#include "web/embedded_tracker.h"
#include "web/http_client.h"

namespace vx {

struct ClientOptions {
  // The listening port; 0 picks a free one. None: the setting bind_port.
  std::optional<uint16_t> port;
  // Map the listening port on the router while the upnp setting asks for it.
  bool upnp = false;
  // How long discovery waits for the router to answer.
  int upnp_discovery_ms = 2000;
  // The DHT node: off unless asked for, and then only while the "dht"
  // setting is on.
  bool dht = false;
  // Its bootstrap contacts; none: the dht.bootstrap setting.
  std::optional<std::vector<DhtHostPort>> dht_nodes;
  // Where its dht.dat lives; empty: not kept.
  std::u16string dht_state_file;
};

// The longest the exit waits for the router to drop the mapping.
inline constexpr int kUpnpShutdownWaitMs = 5000;

// Tries and pause of the exit's shut-down steps.
inline constexpr int kShutdownTries = 200;
inline constexpr int kShutdownPauseMs = 50;

// Ties an engine's connections, picker, choker and queue, and torrent
// operations together through its hooks. Once per engine, before its
// threads start.
void install_client_hooks(EngineServices& engine);

// Seeds the random generator from the clocks and the system's entropy
// (once per process).
void seed_random_once();

class ClientTrackers;

class ClientEngine {
 public:
  ClientEngine();
  // Shuts down if that has not happened yet.
  ~ClientEngine();
  ClientEngine(const ClientEngine&) = delete;
  ClientEngine& operator=(const ClientEngine&) = delete;

  // With settings() loaded: applies them, opens the listening port and
  // starts the disk and network threads. False with a reason otherwise.
  bool start(const ClientOptions& options, std::string& error);
  // Shut-down steps up to `tries` times `pause_ms` apart (and on while disk
  // jobs are still pending, so that no held write is lost), then
  // `disk_idle` (the exit's save of the resume file, with the threads
  // still running), then the threads stop. Returns the bits the last step
  // reported.
  int shutdown(int tries = kShutdownTries, int pause_ms = kShutdownPauseMs,
               const std::function<void()>& disk_idle = {});

  bool running() const { return started_ && !shut_down_; }
  uint16_t listen_port() const { return engine_.listen_port(); }
  Engine& engine() { return engine_; }
  // Under the engine lock.
  const IpFilter& ip_filter() const { return ip_filter_; }
  // The external port the router forwards to us, 0 when none.
  uint16_t upnp_mapped_port() const { return upnp_ ? upnp_->mapped_port() : 0; }
  EngineServices& services() { return engine_.services(); }
  EngineTicker& ticker() { return engine_.services().ticker; }
  // Running between start() and shutdown(); their callbacks arrive on the
  // network thread under the engine lock.
  ResolverThread& resolver() { return resolver_; }
  HttpClient& http() { return http_; }
  // Answers HTTP requests on the listening port while "bt.enable_tracker"
  // is on. Network thread, under the engine lock.
  EmbeddedTracker& tracker() { return tracker_; }
  // The DHT node when the options asked for it (use under the lock).
  DhtClient* dht() { return dht_.get(); }
  // The tracker client, from start() until shutdown().
  ClientTrackers* trackers() { return trackers_.get(); }

  // Runs fn with the engine's lock held.
  template <class F>
  decltype(auto) with(F&& fn) {
    return engine_.with(std::forward<F>(fn));
  }

 private:
  // Once a second on the network thread: host names and countries of
  // connected peers, as the settings ask.
  void look_up_peers();
  // Loads, reloads or clears the IP filter as the settings say.
  void apply_ip_filter(bool enabled);

  // Outlives the engine: its connections live in the engine's socket table.
  EmbeddedTracker tracker_;
  IpFilter ip_filter_;   // under the engine lock
  std::unique_ptr<UpnpMapper> upnp_;
  Engine engine_;
  ResolverThread resolver_;
  HttpClient http_;
  std::unique_ptr<DhtClient> dht_;
  std::unique_ptr<ClientTrackers> trackers_;  // before the engine goes
  std::vector<int> settings_hooks_;
  // Read on the network thread (the tick's peer lookups) while the caller's
  // thread starts and shuts down without the engine lock.
  std::atomic<bool> started_{false};
  std::atomic<bool> shut_down_{false};
};

}  // namespace vx
