/*
 * Holds the shared state of one engine and routes disk jobs through a hook or its disk thread.
 */
#include "engine/engine_services.h"

#include "base/check.h"
#include "engine/torrent.h"
#include "storage/disk_thread.h"

namespace vx {

EngineServices::EngineServices() : ticker(*this) {}

// Lists are cleared here because members die in reverse order, so the hooks would be gone before
// the torrents.
EngineServices::~EngineServices() {
  torrents.clear();
  removed.clear();
}

DiskThread& EngineServices::disk_thread() {
  VX_ASSERT(disk != nullptr);
  return *disk;
}

void EngineServices::queue_job(std::unique_ptr<DiskJob> job) {
  if (torrent_hooks.queue_job)
    torrent_hooks.queue_job(std::move(job));
  else
    disk_thread().queue_disk_job(std::move(job));
}

}  // namespace vx
