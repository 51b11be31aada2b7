#pragma once
// Torrents added from a magnet link. Such a torrent is listed at once with
// no pieces and no files ("Downloading metadata"); its trackers, the DHT
// and the link's peers find peers as for any torrent, and the peers that
// offer the info dictionary (ut_metadata) are asked for its pieces. Once
// the dictionary matches the info hash it is loaded into the same torrent:
// the kept .torrent copy is written, the files go in the folder chosen when
// the link was added, and the download goes on as for a torrent added from
// a file. Nothing is written before that check.
//
// add_magnet runs on the caller's thread and takes the engine lock; the
// rest runs on the network thread under it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/magnet_uri.h"
#include "engine/metadata_exchange.h"

namespace vx {

class Torrent;
class PeerConnection;
struct EngineServices;

// Metadata pieces one peer may have in flight.
inline constexpr uint32_t kMetadataRequestsPerPeer = 2;
// A request unanswered this long goes to another peer, and that peer is not
// asked again.
inline constexpr int64_t kMetadataRequestTimeout = 30;

// What a torrent without metadata keeps until the dictionary arrives.
struct MetadataFetch {
  explicit MetadataFetch(const Sha1Digest& info_hash) : assembler(info_hash) {}
  MetadataAssembler assembler;
  // The folder the download goes to once the layout is known, and whether
  // it was chosen for downloads (a multi-file torrent gets its own folder
  // inside it) or names the torrent's folder itself.
  std::u16string folder;
  bool folder_chosen = true;
};

// Whether the torrent still waits for its info dictionary.
bool awaiting_metadata(const Torrent& t);

struct MagnetAddResult {
  Torrent* torrent = nullptr;  // the new torrent, or the one already listed
  bool merged = false;         // already listed: its trackers were merged in
  std::string error;           // nothing added, and why
};

// Lists a torrent for `link` and starts it (unless torrents start stopped).
// `folder` as for add_torrent; without one the folder for active downloads,
// else the last folder used. A torrent already listed takes the link's
// trackers and peers.
MagnetAddResult add_magnet(EngineServices& engine, const MagnetLink& link, int flags,
                           std::optional<std::u16string_view> folder);

// The peer's extension handshake arrived (or a piece came in): asks it for
// metadata pieces while it offers the dictionary and pieces are missing.
void request_metadata(PeerConnection& c);
// A ut_metadata data or reject message for a torrent awaiting metadata.
// False: the peer sent what it was not asked for and is to be dropped.
bool metadata_message_received(PeerConnection& c, const MetadataMessage& m);
// A connection of a torrent awaiting metadata closes: its requests go to
// other peers.
void metadata_connection_closed(PeerConnection& c);
// Once a second: requests unanswered past their time go to other peers.
void metadata_second(Torrent& t);

// The verified dictionary into the torrent: layout, folder, kept copy. The
// connections (which know no pieces) close and their peers are dialled
// again at once. False (the torrent shows the error) when the dictionary
// is one the reader refuses.
bool complete_metadata(Torrent& t, const std::string& info);

// The whole .torrent made from an info dictionary and tracker tiers:
// "announce", "announce-list" and "info" as they stand.
std::string torrent_file_from_metadata(std::string_view info,
                                       const std::vector<std::vector<std::u16string>>& tiers);

}  // namespace vx
