#pragma once
// What the units of one engine share: its lock, its torrent lists, its
// connection counts, its peer id and listening port, the settings it runs
// with, its tick, where its disk jobs go, and the hooks its parts reach
// each other through. An Engine owns one; a test that needs no threads
// owns one by itself. Units are handed a reference when they are built (a
// torrent when it is created for an engine, a connection by its
// constructor), never look one up.
//
// Threading: every field is read and changed under `lock`, except the
// counters (atomics, read without it) and `disk`, which is set before any
// thread runs.
#include <cstdint>
#include <memory>

#include "base/sha1.h"
#include "engine/apply_settings.h"
#include "engine/block_transfer.h"
#include "engine/engine_lock.h"
#include "engine/engine_tick.h"
#include "engine/peer_connection.h"
#include "engine/torrent_hooks.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "net/peer_counters.h"

namespace vx {

class DiskThread;
struct DiskJob;

struct EngineServices {
  EngineServices();
  // The lists are emptied first: a torrent's destructor may still look
  // at the hooks.
  ~EngineServices();
  EngineServices(const EngineServices&) = delete;
  EngineServices& operator=(const EngineServices&) = delete;

  EngineLock lock;
  TorrentVector torrents;  // in the order they were added
  TorrentVector removed;   // wait for their trackers and disk jobs
  PeerCounters counters;
  Sha1Digest peer_id{};
  uint16_t listen_port = 0;  // what the listener bound; 0 before
  // Where disk jobs go unless torrent_hooks.queue_job routes them; set
  // before any thread runs.
  DiskThread* disk = nullptr;
  SettingsApplier applier;
  EngineTicker ticker;

  // What torrents need from their connections (null: no connections to
  // tell anything).
  std::unique_ptr<TorrentPeers> peers;
  TorrentHooks torrent_hooks;
  PeerHooks peer_hooks;
  TorrentOpsHooks ops_hooks;

  const AppliedSettings& applied() const { return applier.applied(); }
  // torrent_hooks.queue_job when set, else the disk thread.
  void queue_job(std::unique_ptr<DiskJob> job);
  DiskThread& disk_thread();
};

}  // namespace vx
