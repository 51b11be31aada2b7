/*
 * Builds and runs the engine as the client uses it. start installs the cross-module hooks and
 * applies the settings under the lock to choose the listen address, port and disk configuration,
 * then starts the engine. Next it wires the resolver and HTTP client into the network thread, then
 * the IP filter, UPnP, the tracker client and the optional DHT. Last it registers settings hooks
 * so that later applications reach these parts. shutdown unwinds this: UPnP release, repeated
 * shut-down steps, the disk-idle callback, hook removal, trackers and DHT, then the helper threads
 * before the engine itself.
 */
#include "app/client_engine.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "app/client_trackers.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sha1.h"
#include "base/text_codec.h"
#include "config/settings.h"
#include "config/settings_folder.h"
#include "engine/apply_settings.h"
#include "engine/block_transfer.h"
#include "engine/peer_connection.h"
#include "engine/peer_lookups.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "net/listen_socket.h"
#include "net/net_clock.h"

namespace vx {

namespace {

DiskConfig disk_config_from(const DiskParams& d) {
  DiskConfig c;
  c.write_queue_size_kib = d.write_queue_kib;
  // A negative sleep setting is clamped to 0 before the unsigned cast.
  c.sleep_ms = uint32_t(std::max(0, d.sleep_ms));
  c.coalesce_writes = d.coalesce_writes;
  c.sparse_files = d.sparse_files;
  c.use_partfile = d.use_partfile;
  c.flush_files = d.flush_files;
  return c;
}

}  // namespace

void install_client_hooks(EngineServices& engine) {
  install_peer_torrent_hooks(engine);
  install_block_transfer_hooks(engine);
  install_engine_hooks(engine);
  install_torrent_ops_hooks(engine);
  // HTTP on the peer port goes to this engine's embedded tracker, and its
  // tracker work to its tracker client, through its tick's hooks (set and
  // cleared as those parts come and go).
  EngineTicker* k = &engine.ticker;
  // The lambda reads k->hooks when called, not when installed, so whatever tracker_accept holds at
  // that moment is used, and nothing happens while it is empty.
  engine.peer_hooks.tracker_handoff = [k](PeerConnection& c) {
    if (const auto& accept = k->hooks.tracker_accept) accept(c);
  };
  // Same late lookup: update_tracker and trackers_changed do nothing after ClientTrackers::close
  // clears them.
  engine.ops_hooks.update_tracker = [k](Torrent& t, bool running) {
    if (auto& hook = k->hooks.update_tracker) hook(t, running);
  };
  engine.ops_hooks.trackers_changed = [k](Torrent& t) {
    if (auto& hook = k->hooks.trackers_changed) hook(t);
  };
}

void seed_random_once() {
  static bool seeded = false;
  if (seeded) return;
  // The static flag makes every later call return at once.
  seeded = true;
  // Clocks and the system's entropy source, mixed through SHA-1.
  uint8_t material[32] = {};
  const uint64_t steady = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  const uint64_t wall = uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
  std::random_device device;
  uint32_t extra[4];
  for (uint32_t& e : extra) e = device();
  // The 32 bytes hold the steady clock (8), the wall clock (8) and four random_device words (16).
  std::memcpy(material, &steady, 8);
  std::memcpy(material + 8, &wall, 8);
  std::memcpy(material + 16, extra, 16);
  const Sha1Digest digest = sha1_hash(material, sizeof material);
  uint32_t key[5];
  // The first 20 bytes of the digest become the five 32-bit seed words.
  std::memcpy(key, digest.data(), sizeof key);
  seed_random(key, 5);
}

namespace {

ResolverThread::Options resolver_options(Engine& engine) {
  ResolverThread::Options o;
  // An empty task is posted only to wake the network thread, which then delivers waiting results.
  o.wake = [&engine] { engine.network().post([] {}); };
  return o;
}

HttpClient::Options http_options(Engine& engine) {
  HttpClient::Options o;
  o.wake = [&engine] { engine.network().post([] {}); };
  return o;
}

}  // namespace

// The resolver and the HTTP client wake the network thread; they run only
// while it exists (started after it, stopped before it).
ClientEngine::ClientEngine()
    : tracker_(TrackerLimits{}, [] { return now_seconds(); }, [] { return random_u32(); }),
      resolver_(resolver_options(engine_)),
      http_(http_options(engine_)) {}

ClientEngine::~ClientEngine() {
  // A started engine that was never shut down is shut down here; a failed start leaves started_
  // false, so nothing runs.
  if (started_ && !shut_down_) shutdown();
  trackers_.reset();
  // After shutdown() the list is already empty, so no hook is removed twice.
  for (int id : settings_hooks_) services().applier.remove_hook(id);
}

bool ClientEngine::start(const ClientOptions& options, std::string& error) {
  if (started_) {
    error = "already started";
    return false;
  }
  seed_random_once();
  EngineServices& services = engine_.services();
  install_client_hooks(services);
  EngineTicker& ticker = services.ticker;
  ticker.hooks.tracker_housekeeping = [this] { tracker_.housekeeping(); };
  ticker.hooks.tracker_accept = [this](PeerConnection& c) { tracker_.accept(c); };
  // Every tick goes to the ticker; on whole-second ticks the peer lookups run as well.
  engine_.tick = [this, &ticker](uint32_t elapsed_ms, bool second) {
    ticker.tick(elapsed_ms, second);
    if (second) look_up_peers();
  };

  EngineOptions eo;
  // The settings are applied under the lock before the engine starts, because the listen address,
  // port and disk configuration are read from them.
  with([&] {
    apply_settings(services);
    const AppliedSettings& a = services.applied();
    eo.listen_address = a.listen.ip;
    // An explicit port overrides the setting; 0 from either source picks a free port.
    eo.listen_port = options.port ? *options.port : a.listen.port;
    eo.disk = disk_config_from(a.disk);
    return 0;
  });
  if (!engine_.start(eo)) {
    error = "cannot listen on port " + std::to_string(eo.listen_port) + " or start the engine's threads";
    return false;
  }
  // Set only after the engine starts, so a failed start leaves shutdown and the destructor with
  // nothing to do.
  started_ = true;

  with([&] {
    NetworkThread& net = engine_.network();
    net.table().resolver = resolver_.socket_hooks(net.table());
    // Results from both helpers are delivered on the network thread.
    net.hooks.resolver_results = [this] {
      resolver_.deliver();
      http_.deliver();
    };
    return 0;
  });
  // The helpers start only now, after the network thread they wake exists.
  resolver_.start();
  http_.start();

  with([&] {
    // The same blocking test serves the ticker and the listener, so both reject the same
    // addresses.
    auto blocked = [this](uint32_t address) { return ip_filter_.blocks(address); };
    ticker.hooks.ip_blocked = blocked;
    if (ListenSocket* listener = engine_.listener()) {
      listener->hooks().blocked = blocked;
      // Peers that call once the exit has begun are turned away.
      listener->hooks().shutting_down = [&ticker] { return ticker.shutting_down(); };
    }
    if (options.upnp) {
      upnp_ = std::make_unique<UpnpMapper>(upnp_router_finder(options.upnp_discovery_ms));
      ticker.hooks.upnp_apply = [this](bool on) {
        // Uses the listen address from the settings as they stand at each call.
        upnp_->apply(on, this->services().applied().listen.ip, engine_.listen_port());
      };
      ticker.hooks.upnp_busy = [this] { return upnp_->busy(); };
    }
    trackers_ = std::make_unique<ClientTrackers>(engine_, ticker, http_, resolver_,
                                                 [this] { return upnp_ ? upnp_->mapped_port() : uint16_t(0); });
    std::string why;
    // Without the UDP socket only udp:// trackers fail.
    if (!trackers_->open(why)) log_text(u"Trackers: " + decode_utf8(why));
    return 0;
  });
  // From now on every application of the settings reaches this engine.
  settings_hooks_.push_back(services.applier.add_hook(ApplyStage::network, [this](const AppliedSettings& a) {
    copy_settings_words(a.network, engine_.network().limiter().params);
  }));
  settings_hooks_.push_back(services.applier.add_hook(ApplyStage::engine, [this](const AppliedSettings& a) {
    engine_.disk().set_config(disk_config_from(a.disk));
    // Settings hooks run under their own engine's lock (apply_settings
    // takes it).
    engine_.lock().assert_held();
    // Storage settings are pushed to every current torrent.
    apply_storage_settings(a.disk, engine_.torrents());
  }));
  settings_hooks_.push_back(services.applier.add_hook(ApplyStage::ip_filter, [this](const AppliedSettings& a) {
    apply_ip_filter(a.ip_filter_enable);
  }));
  if (options.dht) {
    DhtClientOptions d;
    d.state_file = options.dht_state_file;
    if (options.dht_nodes)
      d.bootstrap = *options.dht_nodes;
    else
      d.bootstrap = with([] { return parse_dht_contacts(wide_to_utf8(settings().general.dht_bootstrap)); });
    dht_ = std::make_unique<DhtClient>(engine_, ticker, resolver_, std::move(d));
    with([this] {
      dht_->start();
      return 0;
    });
    // The DHT shares the listening port: UDP beside the TCP listener.
    settings_hooks_.push_back(services.applier.add_hook(ApplyStage::dht, [this](const AppliedSettings& a) {
      // A dht_port of 0 passes port 0 to the node.
      dht_->apply(a.listen.ip, a.dht_port != 0 ? engine_.listen_port() : 0, a.dht_rate);
    }));
  }
  // A second application, so the hooks registered above receive the current settings at once.
  apply_settings(services);
  return true;
}

void ClientEngine::look_up_peers() {
  // Also called from the tick on the network thread, hence the check of the atomic flags.
  if (!started_ || shut_down_) return;
  PeerLookupSettings s;
  s.resolve_peerips = services().applied().engine.resolve_peerips;
  s.resolve_country = settings().engine.peer_resolve_country;
  // Nothing is looked up while resolve_peerips is off, even when country lookups are on.
  if (!s.resolve_peerips) return;
  for (const auto& t : services().torrents)
    for (const auto& e : t->peer_entries)
      if (e->connection) peer_lookups(*e, resolver_, s);
}

void ClientEngine::apply_ip_filter(bool enabled) {
  if (!enabled) {
    // "IP filter off" is logged only if entries are being dropped.
    if (!ip_filter_.empty()) log_text(u"IP filter off");
    ip_filter_.clear();
    return;
  }
  switch (ip_filter_.load(data_file_path(u"ipfilter.dat"))) {
    case IpFilter::LoadResult::loaded:
      log_format(u"Loaded ipfilter.dat (%d entries)", static_cast<int64_t>(ip_filter_.entries()));
      if (ip_filter_.skipped() != 0)
        log_format(u"ipfilter.dat: %d lines skipped", static_cast<int64_t>(ip_filter_.skipped()));
      break;
    case IpFilter::LoadResult::cleared:
      log_text(u"ipfilter.dat is gone: IP filter cleared");
      break;
    // unchanged and missing log nothing and leave the filter as load left it.
    case IpFilter::LoadResult::unchanged:
    case IpFilter::LoadResult::missing:
      break;
  }
}

int ClientEngine::shutdown(int tries, int pause_ms, const std::function<void()>& disk_idle) {
  if (!started_ || shut_down_) return 0;
  // Set first, so that the tick's peer lookups stop during the steps.
  shut_down_ = true;
  // The router is asked to drop the mapping while the shut-down steps run.
  if (upnp_) with([&] {
    upnp_->apply(false, 0, 0);
    return 0;
  });
  int bits = 0;
  // At least one step runs even if tries is 0 or less; the loop ends early once a step reports no
  // bits. With the defaults (200 tries, 50 ms) this lasts about 10 s at most.
  for (int i = 0; i < std::max(tries, 1); ++i) {
    bits = shutdown_step(services());
    if (bits == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  // Held writes are data: they reach the disk however long that takes.
  while (bits & kShutdownDiskJobs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    bits = shutdown_step(services());
  }
  // Runs while the threads are still up, so the resume file can be written.
  if (disk_idle) disk_idle();
  if (upnp_ && !upnp_->shutdown(kUpnpShutdownWaitMs))
    log_text(u"UPnP: the router did not answer; the mapping may remain");
  // Cleared so that the destructor has nothing left to remove.
  for (int id : settings_hooks_) services().applier.remove_hook(id);
  settings_hooks_.clear();
  if (trackers_) with([this] {
      trackers_->close();
      return 0;
    });
  if (dht_)
    with([this] {
      dht_->stop();
      return 0;
    });
  // The helpers stop before the engine, since they wake its network thread.
  http_.stop();
  resolver_.stop();
  engine_.stop();
  return bits;
}

}  // namespace vx
