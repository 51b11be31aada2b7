// Adding a .torrent file: loading, duplicates, the save folder, the kept
// copy of the file, and listing the new torrent.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "base/asker.h"
#include "base/log.h"
#include "base/path.h"
#include "engine/apply_settings.h"
#include "config/settings.h"
#include "config/settings_folder.h"
#include "engine/engine_services.h"
#include "engine/metainfo.h"
#include "engine/queue.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "net/rate_limiter.h"
#include "platform/file.h"
#include "platform/utf.h"
#include "storage/safe_path.h"

namespace vx {

namespace {

// Beyond this many numbered names the folder is treated as unusable.
constexpr int kMaxKeptCopyNumber = 100000;
constexpr size_t kMaxFilterExtension = 7;

std::u16string file_name_of(std::u16string_view path) {
  std::optional<std::u16string> part = path_file_part(path);
  return part ? *part : std::u16string(path);
}

bool ends_with_torrent(std::u16string_view name) {
  constexpr std::u16string_view ending = u".torrent";
  if (name.size() < ending.size()) return false;
  std::u16string_view tail = name.substr(name.size() - ending.size());
  for (size_t i = 0; i < ending.size(); ++i) {
    char16_t c = tail[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    if (c != ending[i]) return false;
  }
  return true;
}

// Whether two paths name the same existing file.
bool same_file(std::u16string_view a, std::u16string_view b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(std::filesystem::path(os::utf16_to_utf8(a)),
                                                std::filesystem::path(os::utf16_to_utf8(b)), ec);
  return !ec && same;
}

// A message box, or with `silent` a log line.
void tell(bool silent, const std::u16string& text, int style) {
  if (silent)
    log_text(text);
  else
    current_asker().ask(text, ask::caption, style);
}

// Settings add_torrent reads, copied under the lock.
struct AddSettings {
  bool active_flag = false;
  std::u16string active_dir;
  bool completed_flag = false;
  std::u16string completed_dir;
  bool torrent_files_flag = false;
  std::u16string torrent_files_dir;
};

AddSettings read_add_settings(EngineServices& engine) {
  EngineLock::Guard hold(engine.lock);
  const GeneralSettings& g = settings().general;
  AddSettings s;
  s.active_flag = g.dir_active_download_flag != 0;
  s.active_dir = g.dir_active_download;
  s.completed_flag = g.dir_completed_download_flag != 0;
  s.completed_dir = g.dir_completed_download;
  s.torrent_files_flag = g.dir_torrent_files_flag != 0;
  s.torrent_files_dir = g.dir_torrent_files;
  return s;
}

// A folder named by the caller is the base path as it stands: a multi-file
// torrent's files go straight into it, a single file is saved inside it.
// A folder the user chose for downloads follows the folder-chosen rule.
void apply_given_folder(Torrent& t, std::u16string_view folder, bool chosen) {
  if (t.storage->multi_file() && !chosen)
    t.storage->set_base_path(folder);
  else
    t.storage->choose_save_path(folder);
}

// Step 3 without a given folder; false when the user cancelled.
bool choose_folder(Torrent& t, int flags, const AddSettings& s) {
  const bool silent = (flags & kAddSilent) != 0;
  if ((flags & kAddAskLocation) || !s.active_flag || s.active_dir.empty()) return ask_save_location(t);
  std::u16string target = s.active_dir;
  // A silent add shows no box and keeps to the default folder.
  if (!silent && s.completed_flag && !s.completed_dir.empty() &&
      t.storage->looks_like_existing_data(s.completed_dir)) {
    const int answer =
        current_asker().ask(kUseCompletedDataText, ask::caption, ask::yes_no_cancel | ask::icon_question);
    if (answer == ask::answer_cancel) return false;
    if (answer == ask::answer_yes) target = s.completed_dir;
  }
  t.storage->choose_save_path(target);
  return true;
}

// Step 5: the kept copy. False when the torrent is to be discarded.
bool keep_copy(Torrent& t, std::u16string_view source, const std::string& bytes, bool silent,
               const AddSettings& s) {
  std::u16string folder = s.torrent_files_flag && !s.torrent_files_dir.empty() ? s.torrent_files_dir
                                                                               : settings_folder().path;
  const std::u16string name = file_name_of(source);
  const std::u16string own_place = path_join(folder, name);
  if (same_file(own_place, source)) {
    t.torrent_path = own_place;
    return true;
  }
  for (;;) {
    const std::u16string target =
        kept_copy_path(folder, name, [](std::u16string_view p) { return os::file_exists(p); });
    if (!target.empty() && os::write_private_file(target, bytes) == 0) {
      t.torrent_path = target;
      return true;
    }
    const std::u16string text = wformat(kUnableToSaveTorrentText, target.empty() ? own_place : target);
    if (silent) {
      log_text(text);
      return false;
    }
    if (current_asker().ask(text, ask::caption, ask::retry_cancel | ask::icon_error) != ask::answer_retry)
      return false;
  }
}

bool has_url(const Torrent& t, const std::u16string& url) {
  for (const auto& tier : t.tracker_urls)
    for (const auto& u : tier)
      if (u == url) return true;
  return false;
}

}  // namespace

std::u16string kept_copy_path(std::u16string_view folder, std::u16string_view file_name,
                              const std::function<bool(std::u16string_view)>& exists) {
  std::u16string first = path_join(folder, file_name);
  if (!exists(first)) return first;
  std::u16string stem(file_name);
  if (ends_with_torrent(stem)) stem.resize(stem.size() - 8);
  for (int n = 1; n <= kMaxKeptCopyNumber; ++n) {
    std::u16string candidate = path_join(folder, wformat(u"%s.%d.torrent", stem, n));
    if (!exists(candidate)) return candidate;
  }
  return {};
}

size_t merge_tracker_urls(Torrent& t, const std::vector<std::vector<std::u16string>>& tiers) {
  EngineLock::Guard hold(t.services().lock);
  size_t added = 0;
  for (const auto& tier : tiers) {
    bool created = false;
    for (const auto& url : tier) {
      if (url.empty() || has_url(t, url)) continue;
      if (!created) {
        t.tracker_urls.emplace_back();
        created = true;
      }
      t.tracker_urls.back().push_back(url);
      ++added;
    }
  }
  return added;
}

Torrent* find_torrent(EngineServices& engine, const Sha1Digest& info_hash) {
  EngineLock::Guard hold(engine.lock);
  for (const auto& t : engine.torrents)
    if (t->info_hash == info_hash) return t.get();
  return nullptr;
}

bool is_listed(EngineServices& engine, const Torrent* t) {
  EngineLock::Guard hold(engine.lock);
  return t && in_torrent_list(engine.torrents, t);
}

StorageConfig storage_config_from(const DiskParams& disk) {
  StorageConfig c;
  c.sparse_files = disk.sparse_files;
  c.use_partfile = disk.use_partfile;
  c.flush_files = disk.flush_files;
  c.compact = disk.compact_allocation;
  return c;
}

void apply_storage_settings(const DiskParams& disk, TorrentVector& torrents) {
  const StorageConfig c = storage_config_from(disk);
  for (const auto& t : torrents)
    if (t->storage) t->storage->config = c;
}

Torrent* insert_torrent(EngineServices& engine, std::unique_ptr<Torrent> owned, bool data_complete) {
  EngineLock::Guard hold(engine.lock);
  Torrent& t = *owned;
  t.set_services(engine);
  t.storage->config = storage_config_from(engine.applied().disk);
  if (data_complete) {
    for (uint32_t p = 0; p < t.piece_count; ++p) t.mark_had(p);
    t.pieces_had = t.piece_count;
    t.bytes_had = t.total_size();
    t.state |= kStateChecked;
  } else if (!t.storage->any_file_exists()) {
    // Nothing on disk, so nothing to check.
    t.state |= kStateChecked;
  }
  if (RateLimiter* limiter = engine.ticker.limiter) limiter->add_group(&t.rate_group);
  return add_to_torrent_list(engine, std::move(owned));
}

bool ask_save_location(Torrent& t) {
  EngineServices& engine = t.services();
  TorrentOpsHooks& hooks = engine.ops_hooks;
  SaveLocationQuestion q;
  std::u16string name;
  {
    EngineLock::Guard hold(engine.lock);
    name = t.name();
    q.folder = t.storage->multi_file();
    const std::u16string base = t.storage->base_path();
    q.start_folder = base.empty() ? settings().general.dir_last : base;
  }
  if (q.folder) {
    q.title = wformat(u"Choose where to download '%s' to:", name);
    std::optional<std::u16string> chosen = hooks.choose_location ? hooks.choose_location(q) : std::nullopt;
    if (!chosen) return false;
    EngineLock::Guard hold(engine.lock);
    settings().general.dir_last = *chosen;
    const std::u16string before = t.storage->base_path();
    t.storage->choose_save_path(*chosen);
    if (t.storage->base_path() != before) recheck(t);
    return true;
  }

  q.title = wformat(u"Choose where to save %s", name);
  // The name comes from the .torrent: proposed only in its on-disk form, so
  // that an answer built from it stays in the folder it was made for.
  q.proposed_name = safe_path_component(name);
  std::optional<std::u16string> ext = path_extension(q.proposed_name);
  if (ext && !ext->empty() && ext->size() <= kMaxFilterExtension)
    q.filters = {{*ext + u"-files", u"*." + *ext}, {u"All files (*.*)", u"*.*"}};
  else
    q.filters = {{u"All files", u"*.*"}};
  for (;;) {
    std::optional<std::u16string> chosen = hooks.choose_location ? hooks.choose_location(q) : std::nullopt;
    if (!chosen) return false;
    // A path with a folder and a plain file name in it; "dir/", "dir/.."
    // and the like name no file.
    const size_t slash = chosen->rfind(u'/');
    if (slash == std::u16string::npos ||
        safe_path_component(std::u16string_view(*chosen).substr(slash + 1)) != chosen->substr(slash + 1)) {
      current_asker().ask(kInvalidLocationText, ask::caption, ask::ok | ask::icon_error);
      continue;
    }
    std::u16string folder = *chosen;
    path_cut_to_folder(folder);
    EngineLock::Guard hold(engine.lock);
    settings().general.dir_last = folder;
    const std::u16string before = t.storage->base_path();
    t.storage->set_base_path(*chosen);
    if (t.storage->base_path() != before) recheck(t);
    return true;
  }
}

Torrent* add_torrent(EngineServices& engine, std::u16string_view path, int flags,
                     std::optional<std::u16string_view> folder) {
  const bool silent = (flags & kAddSilent) != 0;
  TorrentOpsHooks& hooks = engine.ops_hooks;

  // 1. The metainfo. The bytes read here are also what the copy keeps.
  std::optional<std::string> bytes = os::read_whole_file(path);
  std::optional<Metainfo> m;
  std::string reason = "cannot read the file";
  if (bytes) m = load_metainfo(*bytes, &reason);
  std::unique_ptr<Torrent> t;
  if (m) {
    m->torrent_path = std::u16string(path);
    EngineLock::Guard hold(engine.lock);
    t = std::make_unique<Torrent>();
    t->set_services(engine);
    // A new torrent starts with the engine's seeding goals.
    const EngineParams& goals = engine.applied().engine;
    t->wanted_seeding_time = uint32_t(std::max(0, goals.seed_time));
    t->wanted_ratio = uint32_t(std::max(0, goals.seed_ratio));
    if (!t->load_metainfo(*m)) {
      t.reset();
      reason = "inconsistent piece layout";
    }
  }
  if (!t) {
    // The reason is the one --show and --check give.
    tell(silent, u"Unable to load \"" + file_name_of(path) + u"\"!\n" + os::utf8_to_utf16(reason),
         ask::ok | ask::icon_warning);
    return nullptr;
  }

  // 2. Already listed: perhaps take its trackers, never list it twice.
  if (Torrent* listed = find_torrent(engine, t->info_hash)) {
    if (!silent && current_asker().ask(kAlreadyListedText, ask::caption, ask::yes_no | ask::icon_question) ==
                       ask::answer_yes) {
      EngineLock::Guard hold(engine.lock);
      if (in_torrent_list(engine.torrents, listed) && merge_tracker_urls(*listed, t->tracker_urls) > 0 &&
          hooks.trackers_changed)
        hooks.trackers_changed(*listed);
    }
    return is_listed(engine, listed) ? listed : nullptr;
  }

  // 3. Where the data goes.
  const AddSettings s = read_add_settings(engine);
  if (folder)
    apply_given_folder(*t, *folder, (flags & kAddChosenFolder) != 0);
  else if (!choose_folder(*t, flags, s))
    return nullptr;

  // 4. The questions ran without the lock: the same torrent may have come
  // in meanwhile.
  if (find_torrent(engine, t->info_hash)) return nullptr;

  // 5. The kept copy.
  if (!keep_copy(*t, path, *bytes, silent, s)) return nullptr;

  // 6. List and start it.
  EngineLock::Guard hold(engine.lock);
  if (find_torrent(engine, t->info_hash)) return nullptr;
  GeneralSettings& g = settings().general;
  if (!g.dht_per_torrent) t->dht_flags &= uint8_t(~kDhtAllowed);
  Torrent* added = insert_torrent(engine, std::move(t), (flags & kAddDataComplete) != 0);
  renumber_queue(engine.torrents);
  if (!g.torrents_start_stopped) start(*added);
  ++g.fd;
  return in_torrent_list(engine.torrents, added) ? added : nullptr;
}

}  // namespace vx
