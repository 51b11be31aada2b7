#include "app/resume_file.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/client_engine.h"
#include "base/bencode.h"
#include "base/bencode_file.h"
#include "base/log.h"
#include "config/settings_file.h"
#include "engine/metainfo.h"
#include "engine/queue.h"
#include "engine/resume_data.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "platform/utf.h"

namespace vx {

namespace {

// Outcome of one save's sync jobs, shared with their callbacks.
struct SyncRound {
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
};

}  // namespace

ResumeFile::ResumeFile(ClientEngine& client, std::u16string path) : client_(client), path_(std::move(path)) {}

bool ResumeFile::save(bool at_exit) {
  auto round = std::make_shared<SyncRound>();
  int queued = 0;
  // The entries first, then the syncs: every piece an entry calls complete
  // was written before its hash passed, so the sync queued after it covers it.
  BencValue top = client_.with([&] {
    BencValue dict = BencValue::make_dict();
    const int64_t now = client_.ticker().now();
    for (const auto& owned : client_.services().torrents) {
      const Torrent& t = *owned;
      // A magnet still without metadata has no .torrent to be keyed by.
      if (t.metadata_fetch) continue;
      dict.dict_set(os::utf16_to_utf8(t.torrent_path), build_resume_entry(t, at_exit, now));
      auto job = new_disk_job(
          DiskJobKind::sync, t.storage.get(),
          [round](DiskJob& j) {
            if (j.result != 0) round->failed.fetch_add(1);
            round->done.fetch_add(1);
          },
          round.get());
      client_.engine().disk().queue_disk_job(std::move(job));
      ++queued;
    }
    return dict;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(sync_timeout_ms);
  while (round->done.load() < queued) {
    if (std::chrono::steady_clock::now() >= deadline) {
      log_format(u"Resume file not saved: the data did not reach the disk in time");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (round->failed.load() != 0) {
    log_format(u"Resume file not saved: the data could not be synced to disk");
    return false;
  }
  return save_bencoded_file(path_, BencWriter::encode(top));
}

ResumeLoad ResumeFile::load() {
  ResumeLoad out;
  std::optional<BencValue> top;
  load_bencoded_file(
      path_,
      [&](std::string_view bytes) {
        std::optional<BencValue> v = BencValue::parse_whole(bytes);
        if (!v || !v->is_dict()) return false;
        top = std::move(v);
        return true;
      },
      &out.set_aside);
  // Damaged copies are moved out of the way, so that no save replaces the
  // last readable one with them; the user is told where they are.
  tell_set_aside(out.set_aside);
  if (!top) return out;
  out.file_found = true;

  ResumeDefaults defaults;
  if (global_goals) global_goals(defaults.seed_time, defaults.seed_ratio);

  for (const BencValue::Entry& item : *top->as_dict()) {
    if (!item.second.is_dict()) continue;
    const std::u16string torrent_path = os::utf8_to_utf16(item.first);
    std::optional<Metainfo> m = load_metainfo_file(torrent_path);
    if (!m) {
      ++out.dropped;
      log_format(u"Resume: %s no longer loads; its entry is dropped", torrent_path);
      continue;
    }
    client_.with([&] {
      EngineServices& engine = client_.services();
      auto t = std::make_unique<Torrent>();
      t->set_services(engine);
      if (!t->load_metainfo(*m) || find_torrent(engine, t->info_hash)) {
        ++out.dropped;
        return 0;
      }
      t->torrent_path = torrent_path;
      const ResumeApplied applied = apply_resume(*t, item.second, defaults, client_.ticker().now());
      int started = applied.started;
      if (applied.refused) {
        ++out.refused;
        log_format(u"Resume: %s has a bad \"%s\" value; the torrent will be checked", t->name(),
                   os::utf8_to_utf16(applied.bad_key));
        const BencValue* s = item.second.find("started");
        started = s && s->is_int() && *s->as_int() >= 0 && *s->as_int() <= 2 ? int(*s->as_int()) : 2;
      }
      if (t->storage->base_path().empty() && fallback_folder) t->storage->choose_save_path(*fallback_folder);
      // Listing marks a torrent without files checked; one that claims
      // pieces or blocks must then be checked all the same.
      const bool checked = t->has_state(kStateChecked);
      const bool claims = t->pieces_had > 0 || !t->partial_pieces.empty();
      Torrent* listed = insert_torrent(engine, std::move(t), false);
      if (!checked && claims) listed->state &= uint8_t(~kStateChecked);
      if (started == 1)
        force_start(*listed);
      else if (started == 2)
        start(*listed);
      if (is_listed(engine, listed)) out.listed.push_back(listed);
      return 0;
    });
  }
  client_.with([this] {
    renumber_queue(client_.services().torrents);
    return 0;
  });
  return out;
}

}  // namespace vx
