#pragma once
// The engine's torrents: the list in the order they were added, and the
// removed ones that still wait for their trackers and disk jobs before they
// are freed. Both are touched only under the engine lock.
#include <memory>
#include <vector>

namespace vx {

class Torrent;

using TorrentVector = std::vector<std::unique_ptr<Torrent>>;

TorrentVector& torrent_list();
TorrentVector& removed_torrents();

// Appends and returns the torrent.
Torrent* add_to_torrent_list(std::unique_ptr<Torrent> t);
// Takes a torrent out of the list (the others keep their order); null when
// it is not listed.
std::unique_ptr<Torrent> take_from_torrent_list(const Torrent* t);
bool in_torrent_list(const Torrent* t);

// The first listed torrent with the checking bit, or null.
Torrent* first_checking_torrent();
// Whether any listed torrent checks or still has check jobs in flight.
bool any_torrent_checking();

}  // namespace vx
