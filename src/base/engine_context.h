#pragma once
// Several engines can live in one process (tests run a seeder and its
// downloaders side by side). Each engine's threads carry a pointer to that
// engine's lock, disk thread and torrent lists; the accessors engine_lock(),
// disk_thread(), torrent_list() and removed_torrents() consult it first and
// fall back to the process-wide instances on threads that belong to no
// engine.
#include <cstdint>
#include <memory>
#include <vector>

namespace vx {

class EngineLock;
class DiskThread;
class Torrent;
struct Sha1Digest;

struct EngineContext {
  EngineLock* lock = nullptr;
  DiskThread* disk = nullptr;
  std::vector<std::unique_ptr<Torrent>>* torrents = nullptr;
  std::vector<std::unique_ptr<Torrent>>* removed = nullptr;
  const Sha1Digest* peer_id = nullptr;  // this engine's own peer id
  uint16_t listen_port = 0;             // the port its listener bound; 0 before
  void* owner = nullptr;  // the Engine these belong to
};

// The calling thread's context, or null.
EngineContext* current_engine_context();
void set_current_engine_context(EngineContext* context);

// Sets the calling thread's context for a scope and restores the previous one.
class ScopedEngineContext {
 public:
  explicit ScopedEngineContext(EngineContext* context)
      : previous_(current_engine_context()) {
    set_current_engine_context(context);
  }
  ~ScopedEngineContext() { set_current_engine_context(previous_); }
  ScopedEngineContext(const ScopedEngineContext&) = delete;
  ScopedEngineContext& operator=(const ScopedEngineContext&) = delete;

 private:
  EngineContext* previous_;
};

}  // namespace vx
