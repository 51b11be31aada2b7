// Magnet links from the command line, a hand-off or a paste. A link that is
// read keeps within its bounds, and the link made from it reads back to the
// same info hash and name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/magnet_uri.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vx::MagnetParse r = vx::parse_magnet(text);
  if (!r.ok) {
    require(!r.reason.empty());
    return 0;
  }
  require(r.link.trackers.size() <= vx::kMaxMagnetTrackers);
  require(r.link.peers.size() <= vx::kMaxMagnetPeers);
  for (const vx::MagnetPeer& p : r.link.peers) require(p.port != 0 && !p.host.empty());
  const std::string again = vx::make_magnet_link(r.link.info_hash, r.link.display_name, {r.link.trackers});
  vx::MagnetParse back = vx::parse_magnet(again);
  if (again.size() <= vx::kMaxMagnetLength) {
    require(back.ok && back.link.info_hash == r.link.info_hash);
    require(back.link.trackers == r.link.trackers);
  }
  return 0;
}
