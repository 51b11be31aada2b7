// The data check: every piece is hashed from disk, 32 at a time so that the
// disk thread reads long runs in order, and the have bits follow what the
// data really holds. One torrent checks at a time.
#include "engine/queue.h"
#include "engine/torrent.h"
#include "engine/engine_services.h"
#include "platform/error_codes.h"
#include "platform/socket.h"

namespace vx {

namespace {

// Outcomes that describe the data rather than a failure of the disk.
bool normal_check_result(int r) {
  return r == 0 || r == err::file_not_found || r == err::path_not_found || r == err::not_found;
}

}  // namespace

void Torrent::feed_check() {
  while (check_jobs_in_flight < kMaxCheckJobs && check_cursor < piece_count) {
    auto job = new_disk_job(
        DiskJobKind::check, storage.get(),
        [](DiskJob& j) { static_cast<Torrent*>(j.context.load())->on_check_complete(j); }, this);
    job->offset = uint64_t(check_cursor) * piece_length;
    job->length = piece_size(check_cursor);
    ++check_cursor;
    ++check_jobs_in_flight;
    queue_job(std::move(job));
  }
}

uint32_t Torrent::check_progress() const {
  if (piece_count == 0) return 0;
  const uint32_t done = check_cursor > check_jobs_in_flight ? check_cursor - check_jobs_in_flight : 0;
  return uint32_t(uint64_t(done) * 1000 / piece_count);
}

void Torrent::on_check_complete(DiskJob& job) {
  if (check_jobs_in_flight > 0) --check_jobs_in_flight;
  // A stopped check ignores what is still coming back.
  if (has_state(kStateChecking) && piece_length > 0) {
    const uint32_t slot = uint32_t(job.offset / piece_length);
    const int r = job.result;
    if (normal_check_result(r)) {
      Sha1Digest digest;
      const Sha1Digest* found = nullptr;
      if (r == 0) {
        job.sha1.final(digest);
        found = &digest;
      }
      // Without slot maps every piece lives in its own slot.
      const bool own_slots = !storage->config.compact && !storage->has_slot_maps();
      SlotIdentity id = storage->identify_slot(slot, found, piece_hashes);
      // A had piece whose data no longer verifies is had no more, so that
      // "checked" really means the have bits match the disk.
      if (own_slots && id.piece != int(slot) && have[slot]) id.lost = int(slot);
      if (id.lost >= 0 && have[uint32_t(id.lost)]) mark_not_had(uint32_t(id.lost));
      if (id.piece >= 0 && !have[uint32_t(id.piece)] && !find_partial(uint32_t(id.piece)))
        mark_had(uint32_t(id.piece));
    } else {
      state &= uint8_t(~kStateChecked);
      set_error(os::socket_error_text(r));
    }
  }
  if (has_state(kStateChecking)) feed_check();
  if (check_jobs_in_flight != 0) return;
  if (has_state(kStateChecking) && check_cursor >= piece_count) finish_check();
  if (Torrent* next = first_checking_torrent(services().torrents)) next->feed_check();
}

void Torrent::finish_check() {
  auto close = new_disk_job(DiskJobKind::close, storage.get(), nullptr, nullptr);
  close->file_index = kCloseAll;
  queue_job(std::move(close));
  recompute_priorities(false);
  // A checked torrent waits for the queue to start it: at the next tick,
  // not the next periodic run, or incoming peers are refused meanwhile.
  services().ticker.schedule_queue();
  if ((state & kStateStartAfterCheck) && hooks().run) {
    hooks().run(*this);
    return;
  }
  state &= uint8_t(~(kStateChecking | kStateStartAfterCheck));
  state |= kStateChecked;
}

void begin_data_check(Torrent& t) {
  t.drop_partial_pieces();
  t.check_cursor = 0;
  t.state = uint8_t((t.state & (kStateQueued | kStateStartAfterCheck)) | kStateChecking);
  for (const auto& other : t.services().torrents)
    if (other.get() != &t && (other->has_state(kStateChecking) || other->check_jobs_in_flight > 0)) return;
  if (t.check_jobs_in_flight == 0) t.feed_check();
}

}  // namespace vx
