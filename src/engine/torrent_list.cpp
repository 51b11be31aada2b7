/*
 * Keeps the engine's list of owned torrents: adding binds a torrent to the engine before the list
 * takes ownership, taking hands ownership back to the caller, and the checking queries look in
 * list order.
 */
#include "engine/torrent_list.h"

#include <algorithm>

#include "engine/engine_services.h"
#include "engine/torrent.h"

namespace vx {

Torrent* add_to_torrent_list(EngineServices& engine, std::unique_ptr<Torrent> t) {
  Torrent* raw = t.get();
  // A null torrent leaves the list unchanged.
  if (!raw) return nullptr;
  raw->set_services(engine);
  engine.torrents.push_back(std::move(t));
  return raw;
}

std::unique_ptr<Torrent> take_from_torrent_list(TorrentVector& list, const Torrent* t) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == t; });
  if (it == list.end()) return nullptr;
  std::unique_ptr<Torrent> taken = std::move(*it);
  list.erase(it);
  return taken;
}

bool in_torrent_list(const TorrentVector& list, const Torrent* t) {
  return std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.get() == t; });
}

// Unlike any_torrent_checking, this ignores check jobs still in flight; the earliest-added
// checking torrent wins.
Torrent* first_checking_torrent(const TorrentVector& list) {
  for (const auto& t : list)
    if (t->has_state(kStateChecking)) return t.get();
  return nullptr;
}

bool any_torrent_checking(const TorrentVector& list) {
  for (const auto& t : list)
    if (t->has_state(kStateChecking) || t->check_jobs_in_flight > 0) return true;
  return false;
}

}  // namespace vx
