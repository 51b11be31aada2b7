// Moving a torrent's data to another folder and deleting it. Moves never
// replace an existing file; across file systems files are copied, synced
// and only then removed at the source.
#include <algorithm>

#include "base/log.h"
#include "base/path.h"
#include "platform/error_codes.h"
#include "platform/fs.h"
#include "storage/safe_path.h"
#include "storage/torrent_storage.h"

namespace vx {
namespace {

std::u16string parent_folder(std::u16string_view path) {
  std::u16string p(path);
  path_cut_to_folder(p);
  return p;
}

bool absent(int r) { return r == err::file_not_found || r == err::path_not_found; }

}  // namespace

// Moves base/relative to new base/relative; a missing source is no error.
int TorrentStorage::move_one_file(std::u16string_view old_base, std::u16string_view new_base,
                                  std::u16string_view relative_on_disk) {
  std::u16string from = path_join(old_base, relative_on_disk);
  std::u16string to = path_join(new_base, relative_on_disk);
  if (!path_stays_under(old_base, from) || !path_stays_under(new_base, to)) return err::access_denied;
  if (!os::file_exists(from)) return 0;
  int r = os::move_path(from, to);
  if (r == err::path_not_found) {
    int made = os::create_parent_folders(to);
    r = made ? made : os::move_path(from, to);
  }
  return r;
}

int TorrentStorage::move_files_one_by_one(std::u16string_view old_base, std::u16string_view new_base) {
  // Refuse before anything moves when a target is taken, so that a failed
  // move does not leave the torrent split over two folders.
  std::vector<std::u16string> relative;
  relative.push_back(part_file_name());
  for (size_t i = 0; i < files_.size(); ++i) {
    if (join_under(old_base, i).empty() || join_under(new_base, i).empty()) return err::access_denied;
    relative.push_back(on_disk_relative(i));
  }
  for (const std::u16string& rel : relative)
    if (os::file_exists(path_join(old_base, rel)) && os::file_exists(path_join(new_base, rel)))
      return os::error_already_exists;
  for (size_t i = 0; i < relative.size(); ++i) {
    int r = move_one_file(old_base, new_base, relative[i]);
    if (r == 0) continue;
    // Put back what already moved (best effort) so the torrent finds all of
    // its data where its base path still points.
    while (i-- > 0) move_one_file(new_base, old_base, relative[i]);
    remove_emptied_folders(new_base);
    return r;
  }
  return 0;
}

// For each file, walks up from its folder to `base` itself, removing each
// folder and stopping at the first one that is not empty.
void TorrentStorage::remove_emptied_folders(std::u16string_view base_view) const {
  std::u16string base(base_view);
  path_strip_trailing_slashes(base);
  for (size_t i = 0; i < files_.size(); ++i) {
    std::u16string path = join_under(base, i);
    if (path.empty()) continue;
    for (std::u16string folder = parent_folder(path);; folder = parent_folder(folder)) {
      if (folder == base) {
        os::remove_folder(folder);
        break;
      }
      if (!path_stays_under(base, folder) || os::remove_folder(folder) != 0) break;
    }
  }
}

int TorrentStorage::move_to(std::u16string_view new_base_path) {
  close_file(-2);
  std::u16string old_base = base_path();
  std::u16string new_base(new_base_path);
  if (new_base.empty()) return err::path_not_found;
  if (new_base == old_base) return 0;
  if (multi_file_) {
    log_format(u"Moving files from '%s' to '%s'", old_base, new_base);
    if (old_base.empty()) return err::path_not_found;  // never rename the working folder
    int r = os::move_path(old_base, new_base);
    // A folder cannot be renamed onto another file system (access denied),
    // and an existing target folder is filled without replacing anything.
    bool one_by_one = r == err::access_denied || (r == os::error_already_exists && os::is_folder(new_base));
    if (!one_by_one && r) {
      int made = os::create_parent_folders(new_base);
      r = made ? made : os::move_path(old_base, new_base);
      one_by_one = r == err::access_denied;
    }
    if (one_by_one) {
      r = move_files_one_by_one(old_base, new_base);
      if (r) return r;
      remove_emptied_folders(old_base);
    } else if (r) {
      return r;
    }
  } else {
    std::u16string from = join_under(old_base, 0);
    if (files_.empty() || from.empty()) return err::access_denied;
    int r = move_one_file(old_base, new_base, on_disk_relative(0));
    if (r) return r;
  }
  set_base_path_locked(std::move(new_base));
  return 0;
}

int TorrentStorage::delete_data() {
  close_file(-2);
  forget_written();
  std::u16string base = base_path();
  int first_error = 0;
  int r = os::remove_file(path_join(base, part_file_name()));
  if (r && !absent(r)) first_error = r;
  for (size_t i = 0; i < files_.size(); ++i) {
    std::u16string path = join_under(base, i);
    if (path.empty()) continue;
    r = os::remove_file(path);
    if (r && !absent(r) && !first_error) first_error = r;
  }
  if (multi_file_ && !base.empty()) remove_emptied_folders(base);
  return first_error;
}

}  // namespace vx
