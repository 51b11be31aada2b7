/*
 * Answers control requests for a running client. Every torrent access goes through client_.with,
 * which holds the engine lock. Torrents are named by small numeric handles in handles_: handle_of
 * assigns one the first time a torrent is seen, and torrent_of finds it again only while the
 * torrent is still in the engine's list. ControlQueue hands records from the receiver thread to
 * the client thread: push stores each record with a promise and returns its future, and take
 * removes every pending item at once.
 */
#include "app/client_control.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

#include "app/client_engine.h"
#include "config/settings.h"
#include "config/settings_text.h"
#include "engine/apply_settings.h"
#include "engine/engine_tick.h"
#include "engine/magnet_torrent.h"
#include "engine/magnet_uri.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "platform/utf.h"

namespace vx {

void ClientControl::exit_program() { owner_.exit_requested(); }

uint32_t ClientControl::add_torrent(const std::u16string& path, const std::u16string& folder) {
  std::optional<std::u16string_view> where;
  // An empty folder means no folder is passed, so the default save location applies.
  if (!folder.empty()) where = folder;
  Torrent* t = nullptr;
  // Magnet links are parsed as UTF-8; a failed parse leaves t null and the call returns 0.
  if (looks_like_magnet(path)) {
    const MagnetParse parsed = parse_magnet(os::utf16_to_utf8(path));
    if (parsed.ok) t = add_magnet(client_.services(), parsed.link, kAddSilent, where).torrent;
  } else {
    t = vx::add_torrent(client_.services(), path, kAddSilent, where);
  }
  // 0 signals failure, since handles start at 1.
  if (!t) return 0;
  // The owner is told outside the lock, before a handle exists.
  owner_.torrent_added(*t, path);
  return client_.with([&] { return handle_of(*t); });
}

bool ClientControl::torrent_operation(uint32_t handle, int operation) {
  return client_.with([&] {
    Torrent* t = torrent_of(handle);
    if (!t) return false;
    // Codes 1 to 4 are start, stop, pause and remove. Any other code does nothing but still
    // returns true; false means only that the handle is unknown.
    switch (operation) {
      case 1: vx::start(*t); break;
      case 2: vx::stop(*t); break;
      case 3: vx::pause(*t); break;
      case 4:
        owner_.torrent_removing(*t);
        // The map entry goes before the torrent, so handles_ never keeps a pointer to a removed
        // torrent.
        handles_.erase(t);
        vx::remove(client_.services(), t, 0);
        break;
      default: break;
    }
    return true;
  });
}

std::string ClientControl::list_torrents() {
  return client_.with([&] {
    std::string lines;
    for (const auto& owned : client_.services().torrents) {
      const Torrent& t = *owned;
      ControlListRow row;
      row.handle = handle_of(t);
      // The first 20 bytes of the piece hashes, or fewer if the string is shorter.
      row.first_piece_hash = t.piece_hashes.substr(0, 20);
      row.size = int64_t(t.total_size());
      row.progress = int32_t(t.progress());
      row.upload_rate = int32_t(t.upload_rate);
      row.download_rate = int32_t(t.download_rate);
      // -1 when nothing wanted is missing; otherwise the estimate is clamped to INT32_MAX before
      // it is narrowed.
      row.time_left = t.has_all_wanted() ? -1 : int32_t(std::min<int64_t>(time_left(t), INT32_MAX));
      row.name = t.name();
      lines += control_list_line(row);
    }
    return lines;
  });
}

std::optional<std::u16string> ClientControl::setting_text(const std::string& name) {
  const int id = find_setting(name);
  // An unknown name is answered without taking the engine lock.
  if (id < 0) return std::nullopt;
  return client_.with([&] { return vx::setting_text(settings(), id, true); });
}

bool ClientControl::set_setting(const std::string& name, const std::u16string& value) {
  const int id = find_setting(name);
  if (id < 0) return false;
  return client_.with([&] { return set_setting_text(settings(), id, value); });
}

// Not wrapped in with(): apply_settings takes the engine lock itself.
void ClientControl::apply_settings() { vx::apply_settings(client_.services()); }

uint32_t ClientControl::handle_of(const Torrent& t) {
  // try_emplace inserts only when the torrent is absent, and next_handle_ advances only then.
  // Handles therefore start at 1, grow with each new torrent and are never reused.
  auto [it, fresh] = handles_.try_emplace(&t, next_handle_);
  if (fresh) ++next_handle_;
  return it->second;
}

Torrent* ClientControl::torrent_of(uint32_t handle) {
  // A linear scan over the listed torrents, so a handle whose torrent has left the list yields
  // null.
  for (const auto& owned : client_.services().torrents)
    if (auto it = handles_.find(owned.get()); it != handles_.end() && it->second == handle) return owned.get();
  return nullptr;
}

std::future<int32_t> ControlQueue::push(ControlRecord r) {
  std::lock_guard hold(mutex_);
  items_.push_back(std::make_unique<Item>(Item{std::move(r), {}}));
  // The future is taken while the mutex is held; the heap-allocated item keeps the promise at a
  // stable address while other items are pushed.
  return items_.back()->result.get_future();
}

std::deque<std::unique_ptr<ControlQueue::Item>> ControlQueue::take() {
  std::lock_guard hold(mutex_);
  // Swaps in an empty deque, so each item is handed out once.
  return std::exchange(items_, {});
}

}  // namespace vx
