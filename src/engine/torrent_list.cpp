#include "engine/torrent_list.h"

#include <algorithm>

#include "base/engine_context.h"
#include "engine/torrent.h"

namespace vx {

TorrentVector& torrent_list() {
  if (EngineContext* c = current_engine_context(); c && c->torrents) return *c->torrents;
  static TorrentVector list;
  return list;
}

TorrentVector& removed_torrents() {
  if (EngineContext* c = current_engine_context(); c && c->removed) return *c->removed;
  static TorrentVector list;
  return list;
}

Torrent* add_to_torrent_list(std::unique_ptr<Torrent> t) {
  Torrent* raw = t.get();
  if (raw) torrent_list().push_back(std::move(t));
  return raw;
}

std::unique_ptr<Torrent> take_from_torrent_list(const Torrent* t) {
  TorrentVector& list = torrent_list();
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == t; });
  if (it == list.end()) return nullptr;
  std::unique_ptr<Torrent> taken = std::move(*it);
  list.erase(it);
  return taken;
}

bool in_torrent_list(const Torrent* t) {
  const TorrentVector& list = torrent_list();
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.get() == t; });
}

Torrent* first_checking_torrent() {
  for (const auto& t : torrent_list())
    if (t->has_state(kStateChecking)) return t.get();
  return nullptr;
}

bool any_torrent_checking() {
  for (const auto& t : torrent_list())
    if (t->has_state(kStateChecking) || t->check_jobs_in_flight > 0) return true;
  return false;
}

}  // namespace vx
