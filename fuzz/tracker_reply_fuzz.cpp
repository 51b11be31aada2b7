// Bencoded announce and scrape replies of HTTP trackers: the parsers, and a
// whole announce completion through the tracker client into a torrent's
// peer entries, with the bounds a hostile tracker must not break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "engine/metainfo.h"
#include "engine/torrent.h"
#include "web/tracker_client.h"
#include "web/tracker_reply.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Keeps the completion callback instead of sending anything, so the test can later answer the
// request with the fuzz input.
struct OneShotHttp : vx::TrackerHttp {
  Done pending;
  void get(const std::string&, Done done) override { pending = std::move(done); }
};

// A single 131072-byte file in 4 pieces of 32768, with one tier holding one announce URL and the
// running flag set, so the client has something to announce.
std::unique_ptr<vx::Torrent> small_torrent() {
  vx::Metainfo m;
  m.piece_length = 32768;
  m.name = u"f";
  vx::MetainfoFile f;
  f.path = m.name;
  f.components = {f.path};
  f.length = 4 * 32768;
  m.files.push_back(f);
  m.total_size = f.length;
  m.piece_count = 4;
  m.piece_hashes.assign(4 * 20, 'x');
  auto t = std::make_unique<vx::Torrent>();
  check(t->load_metainfo(m));
  t->tracker_urls = {{u"http://t.example/announce"}};
  t->state |= vx::kStateRunning;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  vx::Sha1Digest own;
  // Replies listing this peer id must have it filtered out, which the loop below checks.
  own.bytes.fill(0x56);

  const vx::AnnounceReply r = vx::parse_announce_reply(body, own);
  check(r.peers.size() <= vx::kMaxPeersPerReply);
  for (const vx::PeerReport& p : r.peers) {
    // Each reported peer needs a nonzero address or a non-empty host name, and a port from -1 to
    // 65535.
    check(p.address != 0 || (p.host_name && !p.host_name->empty()));
    check(p.port >= -1 && p.port <= 65535);
    check(!p.peer_id || *p.peer_id != own);
  }
  if (r.outcome != vx::ReplyOutcome::ok) check(!vx::reply_status_text(r).empty());
  (void)vx::parse_scrape_reply(body, own);

  // The same bytes as the answer to an announce.
  OneShotHttp http;
  vx::TrackerClient::Services s;
  s.http = &http;
  // Constant time, random value, port and tracker address keep each run deterministic for the same
  // input.
  s.now = [] { return int64_t(1000000); };
  s.random = [] { return 3u; };
  s.port = [] { return uint16_t(6881); };
  s.tracker_ip = [] { return 0u; };
  s.scrape_interval = [] { return 0; };
  vx::TrackerClient client(std::move(s), own, 1);
  auto t = small_torrent();
  client.announce_due(*t);
  // The announce must have reached the stub's get; its stored callback is then invoked with
  // std::nullopt and the input as body.
  check(static_cast<bool>(http.pending));
  auto done = std::move(http.pending);
  done(std::nullopt, std::string(body));
  // After the reply, the tier is no longer busy, its interval stays within 8 to 3600, it carries
  // status text, and the torrent gains no more peer entries than one reply may hold.
  const vx::TrackerTier& tier = *t->tracker_tiers.at(0);
  check(!tier.busy);
  check(tier.interval >= 8 && tier.interval <= 3600);
  check(t->peer_entries.size() <= vx::kMaxPeersPerReply);
  check(!tier.status.empty());
  return 0;
}
