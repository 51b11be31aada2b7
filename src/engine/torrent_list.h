#pragma once
// The engine's torrents: the list in the order they were added, and the
// removed ones that still wait for their trackers and disk jobs before they
// are freed (both kept in EngineServices). Both are touched only under the
// engine's lock.
#include <memory>
#include <vector>

namespace vx {

class Torrent;

using TorrentVector = std::vector<std::unique_ptr<Torrent>>;

struct EngineServices;

// Appends the torrent to the engine's list (it then belongs to that
// engine) and returns it.
Torrent* add_to_torrent_list(EngineServices& engine, std::unique_ptr<Torrent> t);
// Takes a torrent out of the list (the others keep their order); null when
// it is not listed.
std::unique_ptr<Torrent> take_from_torrent_list(TorrentVector& list, const Torrent* t);
bool in_torrent_list(const TorrentVector& list, const Torrent* t);

// The first listed torrent with the checking bit, or null.
Torrent* first_checking_torrent(const TorrentVector& list);
// Whether any listed torrent checks or still has check jobs in flight.
bool any_torrent_checking(const TorrentVector& list);

}  // namespace vx
