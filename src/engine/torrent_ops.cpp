// The state changes of a torrent (start, force start, stop, pause, re-check,
// remove, queue moves, priorities) and the engine's shut-down step.
#include "engine/torrent_ops.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/random.h"
#include "config/settings.h"
#include "engine/choker.h"
#include "engine/engine_services.h"
#include "engine/peer_connection.h"
#include "engine/queue.h"
#include "engine/torrent.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "storage/disk_thread.h"

namespace vx {

namespace {

constexpr uint8_t kStopClears =
    kStateRunning | kStateChecking | kStateStartAfterCheck | kStatePaused | kStateQueued;
constexpr auto kDiskWait = std::chrono::milliseconds(20);

// Files are created and sized ahead when the user asked for it and there is
// still something to download.
void maybe_allocate(Torrent& t) {
  if (!t.services().applied().engine.prealloc_space || t.has_all_wanted()) return;
  t.services().queue_job(new_disk_job(
      DiskJobKind::allocate, t.storage.get(),
      [](DiskJob& j) {
        if (j.result) static_cast<Torrent*>(j.context.load())->disk_error(j.result);
      },
      &t));
}

bool data_on_disk(const Torrent& t) { return t.storage->have_data_is_on_disk(t.have.bytes(), t.piece_length); }

void close_connections(Torrent& t) {
  // close_peer takes the connection out of the list.
  TorrentPeers* peers = t.peers();
  while (!t.connections.empty() && peers) {
    const size_t before = t.connections.size();
    peers->close_peer(*t.connections.back());
    if (t.connections.size() == before) break;
  }
}

// Within a tier the URLs are tried in turn; each start begins elsewhere.
void shuffle_tiers(Torrent& t) {
  for (auto& tier : t.tracker_urls) {
    const size_t n = tier.size();
    for (size_t k = 0; k + 1 < n; ++k) {
      const size_t other = k + 1 + random_u32() % (n - k - 1);
      std::swap(tier[k], tier[other]);
    }
  }
}

}  // namespace

void install_torrent_ops_hooks(EngineServices& engine) {
  engine.torrent_hooks.run = [](Torrent& t) { run_torrent(t); };
  engine.torrent_hooks.stop = [](Torrent& t) { stop(t); };
}

// Lets go of the engine lock as often as this thread took it, so the
// analysis cannot follow the count.
void wait_for_disk_jobs(const Torrent& t) NO_THREAD_SAFETY_ANALYSIS {
  EngineServices& engine = t.services();
  EngineLock& lock = engine.lock;
  while (t.storage->pending_jobs.load() != 0) {
    // The lock may have been taken more than once on this thread: let go
    // of it completely, or the network thread could never deliver.
    const int depth = lock.held_by_this_thread() ? lock.depth() : 0;
    for (int i = 0; i < depth; ++i) lock.leave();
    if (engine.ops_hooks.disk_wait)
      engine.ops_hooks.disk_wait();
    else
      std::this_thread::sleep_for(kDiskWait);
    for (int i = 0; i < depth; ++i) lock.enter();
  }
}

void run_torrent(Torrent& t) {
  EngineLock::Guard hold(t.services().lock);
  t.start_time = t.services().ticker.now();
  t.choke_counter = 0;
  t.optimistic_counter = 0;
  // Interested peers are unchoked from the start, not after the first
  // periodic rechoke.
  t.unchoke_slots = regular_unchoke_slots(t, current_choker_config(t.services()));
  t.flags2 = uint8_t((t.flags2 & ~kFlag2EndGame) | kFlag2SeedGoalPending);
  t.state = uint8_t((t.state & kStateQueued) | kStateRunning | kStateChecked);
  t.uploaded_at_start = t.uploaded;
  t.downloaded_at_start = t.downloaded;
  if (settings().engine.bt_compact_allocation && !t.storage->has_slot_maps() && t.pieces_had == 0 &&
      t.partial_pieces.empty())
    t.storage->create_empty_maps();
  t.tracker_mode =
      t.pieces_had == t.piece_count && t.tracker_mode != kTrackerStartedAcked ? kTrackerCompletedAcked : 0;
  shuffle_tiers(t);
}

void start(Torrent& t) {
  EngineLock::Guard hold(t.services().lock);
  t.state &= uint8_t(~kStatePaused);
  t.state = uint8_t((t.state | kStateQueued) & ~kStateError);
  if (t.has_state(kStateRunning)) {
    // A force-started torrent comes back under the queue.
    t.services().ticker.schedule_queue();
    return;
  }
  if (t.has_state(kStateChecking)) {
    t.state &= uint8_t(~kStateStartAfterCheck);
    return;
  }
  if (t.has_state(kStateChecked)) {
    if (!data_on_disk(t)) {
      t.set_error(std::u16string(kFilesMissingText));
      return;
    }
    maybe_allocate(t);
  } else {
    recheck(t);
  }
  t.services().ticker.schedule_queue();
}

void force_start(Torrent& t) {
  EngineLock::Guard hold(t.services().lock);
  if (t.has_state(kStateQueued)) {
    t.state &= uint8_t(~kStateQueued);
    t.services().ticker.schedule_queue();
  }
  if (t.has_state(kStateRunning)) {
    t.state &= uint8_t(~kStatePaused);
    return;
  }
  t.state = uint8_t((t.state & ~(kStateError | kStatePaused)) | kStateStartAfterCheck);
  if (t.has_state(kStateChecking)) return;
  if (t.has_state(kStateChecked)) {
    if (!data_on_disk(t)) {
      t.set_error(std::u16string(kFilesMissingText));
      return;
    }
    maybe_allocate(t);
    run_torrent(t);
    return;
  }
  recheck(t);
}

void stop(Torrent& t) {
  EngineLock::Guard hold(t.services().lock);
  if (t.has_state(kStateRunning)) {
    close_connections(t);
    if (t.hooks().save_resume) t.hooks().save_resume();
    t.storage->queue_close(kCloseAllForcingWrites);
  } else if (t.has_state(kStateChecking)) {
    t.storage->queue_close(kCloseAllForcingWrites);
  }
  t.state &= uint8_t(~kStopClears);
}

void pause(Torrent& t) {
  EngineLock::Guard hold(t.services().lock);
  if (t.has_state(kStateRunning) && !t.has_state(kStatePaused)) {
    // Interest is re-evaluated: no interest while paused.
    t.requestable_changed = true;
    for (PeerConnection* c : t.connections) {
      c->optimistic_unchoke = false;
      c->set_choke(true);
    }
    t.state |= kStatePaused;
  } else if (!t.has_state(kStateRunning) && t.has_state(kStateQueued)) {
    t.state |= kStatePaused;
  }
}

void resume(Torrent& t) {
  EngineLock::Guard hold(t.services().lock);
  if (!t.has_state(kStatePaused)) return;
  t.state &= uint8_t(~kStatePaused);
  // Interest comes back with the pause gone.
  t.requestable_changed = true;
  t.services().ticker.schedule_queue();
}

void recheck(Torrent& t) {
  EngineLock::Guard hold(t.services().lock);
  if (t.has_state(kStateRunning | kStateChecking)) return;
  wait_for_disk_jobs(t);
  // The lock was let go meanwhile: the torrent may have been started or
  // removed by then.
  if (!in_torrent_list(t.services().torrents, &t) || t.has_state(kStateRunning | kStateChecking)) return;
  begin_data_check(t);
}

void remove(EngineServices& engine, Torrent* t, int delete_flags) {
  EngineLock::Guard hold(engine.lock);
  std::unique_ptr<Torrent> owned = take_from_torrent_list(engine.torrents, t);
  if (!owned) return;
  stop(*owned);
  wait_for_disk_jobs(*owned);
  if (delete_flags & kDeleteData) {
    if (int r = owned->storage->delete_data(); r != 0)
      log_format(u"%s: Unable to delete data: %s", owned->name(), os::socket_error_text(r));
  }
  if ((delete_flags & kDeleteTorrentFile) && !owned->torrent_path.empty()) os::remove_file(owned->torrent_path);
  // Sends "stopped" where it is still owed; the tick frees the torrent
  // once every tier has answered.
  EngineTicker& ticker = engine.ticker;
  if (ticker.hooks.all_stopped_sent) ticker.hooks.all_stopped_sent(*owned);
  engine.removed.push_back(std::move(owned));
  renumber_queue(engine.torrents);
}

void queue_move(EngineServices& engine, std::span<Torrent* const> selected, bool up) {
  EngineLock::Guard hold(engine.lock);
  for (Torrent* t : selected)
    if (t && in_torrent_list(engine.torrents, t)) t->queue_order += up ? -3 : 3;
  renumber_queue(engine.torrents);
}

void set_bandwidth_priority(Torrent& t, int priority) {
  EngineLock::Guard hold(t.services().lock);
  t.bandwidth_priority = uint8_t(std::clamp(priority, 0, 2));
  for (PeerConnection* c : t.connections) c->update_weights();
}

void update_tracker(Torrent& t) {
  EngineLock::Guard hold(t.services().lock);
  if (const auto& hook = t.services().ops_hooks.update_tracker) hook(t, t.has_state(kStateRunning));
  t.dht_countdown = 0;
}

void set_label(Torrent& t, std::optional<std::u16string> label) {
  EngineLock::Guard hold(t.services().lock);
  t.label = std::move(label);
}

void pause_all(EngineServices& engine) {
  EngineLock::Guard hold(engine.lock);
  for (const auto& t : engine.torrents) pause(*t);
}

void resume_all(EngineServices& engine) {
  EngineLock::Guard hold(engine.lock);
  for (const auto& t : engine.torrents) resume(*t);
}

int shutdown_step(EngineServices& engine) {
  EngineLock::Guard hold(engine.lock);
  EngineTicker& ticker = engine.ticker;
  TorrentVector& list = engine.torrents;
  TorrentVector& removed = engine.removed;
  if (!ticker.shutting_down()) {
    ticker.set_shutting_down(true);
    if (engine.ops_hooks.upnp_remove) engine.ops_hooks.upnp_remove();
    for (const auto& t : list) {
      close_connections(*t);
      t->state &= uint8_t(~kStateChecking);
    }
    engine.disk_thread().disk_tick(true);
  }
  int bits = 0;
  for (const auto& t : list)
    if (ticker.hooks.all_stopped_sent && !ticker.hooks.all_stopped_sent(*t)) bits |= kShutdownTrackers;
  for (const TorrentVector* v : {&list, &removed})
    for (const auto& t : *v)
      if (t->storage->pending_jobs.load() != 0) bits |= kShutdownDiskJobs;
  if (!removed.empty()) bits |= kShutdownRemoved;
  if (ticker.hooks.upnp_busy && ticker.hooks.upnp_busy()) bits |= kShutdownUpnp;
  return bits;
}

}  // namespace vx
