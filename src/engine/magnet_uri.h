#pragma once
// Magnet links for BitTorrent: "magnet:?xt=urn:btih:<hash>&dn=...&tr=...".
// Reading one is a pure function of its text: the info hash (40 hex digits
// or 32 base32 characters), the display name, each tracker (each its own
// tier) and the peers of `x.pe`. Writing builds the link a torrent is shared
// by. Both run on any thread and touch no engine state.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha1.h"

namespace vx {

// Bounds on what one link may bring in; the rest is left out.
inline constexpr size_t kMaxMagnetLength = 64 * 1024;
inline constexpr size_t kMaxMagnetTrackers = 64;
inline constexpr size_t kMaxMagnetPeers = 200;

struct MagnetPeer {
  std::string host;  // an IPv4 address, a bracketless IPv6 address or a host name
  uint16_t port = 0;
  friend bool operator==(const MagnetPeer&, const MagnetPeer&) = default;
};

struct MagnetLink {
  Sha1Digest info_hash;
  std::u16string display_name;          // "dn", empty when absent
  std::vector<std::u16string> trackers;  // "tr", in order, duplicates left out
  std::vector<MagnetPeer> peers;         // "x.pe"
};

// Either a link or the reason it was refused ("no BitTorrent info hash").
struct MagnetParse {
  bool ok = false;
  MagnetLink link;
  std::string reason;
};

// Whether `text` starts like a magnet link ("magnet:", any case), so a
// command line or a hand-off can tell it from a file name.
bool looks_like_magnet(std::string_view text);
bool looks_like_magnet(std::u16string_view text);

// Reads a magnet link. Parameters other than xt, dn, tr (and tr.N), x.pe are
// ignored, as are trackers that are not http, https or udp URLs, and peers
// whose port is not 1 to 65535. Refused: not a magnet link, longer than
// kMaxMagnetLength, no urn:btih, a malformed hash, two different hashes.
MagnetParse parse_magnet(std::string_view text);

// "magnet:?xt=urn:btih:<40 lower-case hex>&dn=<name>&tr=<url>..." with the
// name and each tracker of every tier percent-encoded (dn left out when the
// name is empty).
std::string make_magnet_link(const Sha1Digest& info_hash, std::u16string_view name,
                             const std::vector<std::vector<std::u16string>>& tiers);

}  // namespace vx
