// The status word of a torrent in the list; the first matching rule wins.
#include "base/format.h"
#include "engine/torrent.h"

namespace vx {

// Error outranks checking, and both outrank every running or stopped state; progress is in
// thousandths, so 1000 means done.
std::u16string torrent_status_text(const Torrent& t) {
  if (t.has_state(kStateError)) return wformat(u"Error: %s", t.error_text);
  if (t.has_state(kStateChecking)) return wformat(u"Checked %:.1d%%", t.check_progress());
  const bool queued = t.has_state(kStateQueued);
  const bool done = t.progress() == 1000;
  const bool super_seeding = (t.flags2 & kFlag2SuperSeeding) != 0;
  if (t.has_state(kStateRunning)) {
    if (t.has_state(kStatePaused)) return u"Paused";
    if (t.metadata_fetch) return u"Downloading metadata";
    // A running torrent that is also queued shows the plain word; one running without the queued
    // state gets the [F] suffix.
    if (queued) {
      if (done) return super_seeding ? u"Super-Seeding" : u"Seeding";
      return u"Downloading";
    }
    if (done) return super_seeding ? u"Super-Seeding [F]" : u"Seeding [F]";
    return u"Downloading [F]";
  }
  // A stopped torrent shows Paused first, then Finished or Queued Seed when done, else Stopped or
  // Queued.
  if (t.has_state(kStatePaused)) return u"Paused";
  if (done) return queued ? u"Queued Seed" : u"Finished";
  return queued ? u"Queued" : u"Stopped";
}

}  // namespace vx
