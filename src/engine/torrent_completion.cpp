// What happens once a torrent has every wanted piece: its data and its
// .torrent file may move to the folders for finished downloads.
#include "base/log.h"
#include "base/path.h"
#include "engine/apply_settings.h"
#include "engine/torrent.h"
#include "platform/file.h"
#include "platform/socket.h"
#include "storage/safe_path.h"

namespace vx {

namespace {

// Whether `path` lies in `folder`: the folder is a prefix of at least three
// characters that ends at a '/' of the path (or is the whole path).
bool lies_in_folder(std::u16string_view path, std::u16string_view folder) {
  if (folder.size() < 3 || path.size() < folder.size()) return false;
  if (path.substr(0, folder.size()) != folder) return false;
  return folder.back() == u'/' || path.size() == folder.size() || path[folder.size()] == u'/';
}

}  // namespace

bool Torrent::run_completion_actions(const EngineFolders& folders, bool add_label) {
  flags2 |= kFlag2CompletionDone;
  bool started = false;

  if (!folders.completed_download.empty()) {
    // With "move only from the default folder", data saved elsewhere stays.
    const bool allowed =
        folders.default_save.empty() || lies_in_folder(storage->base_path(), folders.default_save);
    if (allowed) {
      std::u16string target = folders.completed_download;
      // Label and name come from outside: each joins as one safe component.
      if (add_label && label && !label->empty()) target = path_join(target, safe_path_component(*label));
      if (storage->multi_file()) target = path_join(target, storage->on_disk_name());
      auto job = new_disk_job(
          DiskJobKind::move, storage.get(),
          [](DiskJob& j) { static_cast<Torrent*>(j.context.load())->on_move_complete(j); }, this);
      job->new_base_path = std::move(target);
      queue_job(std::move(job));
      started = true;
    }
  }

  if (!folders.completed_torrents.empty() && !torrent_path.empty()) {
    const std::u16string target =
        path_join(folders.completed_torrents, safe_path_component(wformat(u"%s.torrent", name())));
    if (target != torrent_path) {
      if (os::move_path(torrent_path, target) == 0) torrent_path = target;
      started = true;
    }
  }

  if (started && hooks().save_resume) hooks().save_resume();
  return started;
}

void Torrent::on_move_complete(DiskJob& job) {
  if (job.result != 0) log_format(u"%s: Unable to move: %s", name(), os::socket_error_text(job.result));
}

}  // namespace vx
