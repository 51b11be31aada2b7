/*
 * Announces and scrapes a torrent's trackers, tier by tier, over the HTTP and UDP services and
 * with engine tick hooks. Each torrent keeps one shared TrackerTier per tier of tracker_urls
 * (sync_tiers), and a hook works on the tier that current_tier picks. Each request holds a
 * reference to its tier, and the completion looks up the torrent again through attached() before
 * touching it. A failed request moves the tier to its next URL with back-off. A working URL is
 * rotated to the front of both lists, and a scrape may follow an announce.
 */
#include "web/tracker_client.h"

#include <algorithm>

#include "base/format.h"
#include "base/random.h"
#include "engine/apply_settings.h"
#include "engine/add_peer.h"
#include "engine/torrent.h"
#include "net/net_clock.h"
#include "web/udp_tracker_client.h"

namespace vx {

namespace {

// Tracker counts are clamped to 16 bits: 70000 becomes 65535, and -3 becomes 0.
uint16_t clamp_count(int64_t n) { return uint16_t(std::clamp<int64_t>(n, 0, 65535)); }

// Back-off in seconds is 2 to the power of the failure rounds, held between 3 and 9. Rounds 0 to 3
// give 8, 5 gives 32, and 12 gives 512.
int32_t back_off_interval(uint32_t failure_rounds) {
  return int32_t(1) << std::min<uint32_t>(std::max<uint32_t>(failure_rounds, 3), 9);
}

// Tests the high byte, so the first octet must sit in the top 8 bits. Any 127.x.x.x address
// counts.
bool is_loopback(uint32_t address) { return (address >> 24) == 127; }

}  // namespace

TrackerClient::TrackerClient(Services services, const Sha1Digest& peer_id, uint32_t key)
    : services_(std::move(services)), peer_id_(peer_id), key_(key) {}

// The hooks capture this, so they must not run after the client is destroyed.
void TrackerClient::install(EngineTickHooks& hooks) {
  hooks.announce = [this](Torrent& t) { announce_due(t); };
  hooks.announce_stopped = [this](Torrent& t) { announce_stopped(t); };
  hooks.scrape = [this](Torrent& t, int32_t interval) { scrape_due(t, interval); };
  hooks.announce_sooner = [this](Torrent& t) { announce_sooner(t); };
  hooks.all_stopped_sent = [this](Torrent& t) { return all_stopped_sent(t); };
  hooks.tracker_counts = [this](const Torrent& t) { return tracker_counts(t); };
  hooks.update_tracker = [this](Torrent& t, bool running) { update_tracker(t, running); };
  hooks.trackers_changed = [this](Torrent& t) { sync_tiers(t); };
}

int64_t TrackerClient::now() const { return services_.now ? services_.now() : now_seconds(); }
uint32_t TrackerClient::random() const { return services_.random ? services_.random() : random_u32(); }
uint16_t TrackerClient::port() const {
  return services_.port ? services_.port() : 0;
}

Torrent* TrackerClient::attached(const TrackerTier& tier) const {
  Torrent* t = tier.torrent;
  if (!t) return nullptr;
  if (services_.alive && !services_.alive(t)) return nullptr;
  // The tier must still be one of the torrent's: a torrent freed and a new
  // one made at the same address would not list it.
  for (const auto& listed : t->tracker_tiers)
    if (listed.get() == &tier) return t;
  return nullptr;
}

// Checked in priority order. A running torrent with every piece gets completed before started even
// when started was never acknowledged.
uint8_t TrackerClient::event_due(const Torrent& t) {
  if (!t.has_state(kStateRunning)) return kEventStopped;
  if (t.pieces_had == t.piece_count && !(t.tracker_mode & kTrackerCompletedAcked)) return kEventCompleted;
  if (!(t.tracker_mode & kTrackerStartedAcked)) return kEventStarted;
  return kEventNone;
}

// Keeps tiers aligned with tracker_urls by index. A tier that is busy or has not stopped only
// gains new URLs and loses none, so its current_url and request_url indices stay valid. Tiers
// beyond the URL list are left in place.
void TrackerClient::sync_tiers(Torrent& t) {
  for (size_t i = 0; i < t.tracker_urls.size(); ++i) {
    const auto& urls = t.tracker_urls[i];
    if (i >= t.tracker_tiers.size()) {
      auto tier = std::make_shared<TrackerTier>();
      tier->urls = urls;
      tier->torrent = &t;
      t.tracker_tiers.push_back(std::move(tier));
      continue;
    }
    TrackerTier& tier = *t.tracker_tiers[i];
    if (tier.urls == urls) continue;
    if (!tier.busy && tier.last_event == kEventStopped) {
      // Idle between runs: take the order chosen at start as it is.
      tier.urls = urls;
      tier.current_url = 0;
      tier.request_url = 0;
      continue;
    }
    for (const auto& url : urls)
      if (std::find(tier.urls.begin(), tier.urls.end(), url) == tier.urls.end()) tier.urls.push_back(url);
  }
}

// Uploaded and downloaded count from the start values and are 0 if a counter fell below them. A
// stopped event asks for no peers.
AnnounceParams TrackerClient::params_for(const Torrent& t, uint8_t event) const {
  AnnounceParams p;
  p.info_hash = t.info_hash;
  p.peer_id = peer_id_;
  p.port = port();
  p.uploaded = t.uploaded >= t.uploaded_at_start ? t.uploaded - t.uploaded_at_start : 0;
  p.downloaded = t.downloaded >= t.downloaded_at_start ? t.downloaded - t.downloaded_at_start : 0;
  const uint64_t total = t.total_size();
  p.left = total > t.bytes_had ? total - t.bytes_had : 0;
  // Still checking, or still without metadata (no size yet): not a seed.
  if (p.left == 0 && (t.pieces_had != t.piece_count || t.piece_count == 0)) p.left = kLeftWhileChecking;
  p.key = key_;
  p.event = event;
  p.numwant = event == kEventStopped ? 0 : 200;
  p.ip = services_.tracker_ip ? services_.tracker_ip() : 0;
  return p;
}

// Busy, last_event, request_url and last_announce are set before the request goes out; the
// completion reads last_event to judge the reply.
void TrackerClient::announce(Torrent& t, const std::shared_ptr<TrackerTier>& tier, uint8_t event) {
  if (tier->busy || tier->urls.empty()) return;
  tier->last_event = event;
  if (tier->current_url >= tier->urls.size()) tier->current_url = 0;
  tier->request_url = tier->current_url;
  const std::u16string url = tier->urls[tier->current_url];
  const AnnounceParams p = params_for(t, event);
  tier->last_announce = now();
  tier->busy = true;

  // The copy keeps the tier alive until the callback runs, even if the torrent drops or frees it.
  std::shared_ptr<TrackerTier> held = tier;  // the request's reference
  switch (tracker_scheme(url)) {
    case TrackerScheme::http:
    case TrackerScheme::https:
      if (!services_.http) break;
      services_.http->get(announce_url(url, p), [this, held](std::optional<std::u16string> error, std::string body) {
        http_announced(held, std::move(error), body);
      });
      return;
    case TrackerScheme::udp:
      if (!services_.udp) break;
      if (std::optional<UdpEndpoint> e = parse_udp_url(url)) {
        services_.udp->announce(*e, p, [this, held](const UdpTrackerResult& r) { udp_announced(held, r); });
        return;
      }
      break;
    case TrackerScheme::unsupported: break;
  }
  // Nothing could be sent: a failure like any other, so the next URL of
  // the tier gets its turn.
  tier->busy = false;
  tier->failed = true;
  // A UDP URL with a UDP service could only fail to parse, so it counts as unsupported; otherwise
  // the text says the transport is missing.
  const TrackerScheme scheme = tracker_scheme(url);
  const bool unsupported = scheme == TrackerScheme::unsupported || (scheme == TrackerScheme::udp && services_.udp);
  fail(*tier, std::u16string(unsupported ? kUnsupportedUrlText : kNoHttpText));
}

// Two URLs, rounds 0: failing on the first moves to the second, with interval 8. Failing on the
// second wraps to the first and makes rounds 1, still 8. Rounds 4 gives 16.
void TrackerClient::fail(TrackerTier& tier, std::u16string text) {
  tier.failed = true;
  if (++tier.current_url >= tier.urls.size()) {
    tier.current_url = 0;
    ++tier.failure_rounds;
  }
  tier.interval = back_off_interval(tier.failure_rounds);
  tier.status = std::move(text);
}

void TrackerClient::http_announced(const std::shared_ptr<TrackerTier>& tier, std::optional<std::u16string> error,
                                   const std::string& body) {
  // Busy is cleared before the torrent check, so a detached tier never stays busy.
  tier->busy = false;
  Torrent* t = attached(*tier);
  if (!t) return;
  // failed stays true unless handle_reply sees an ok reply. The empty reply to a stopped event
  // below is the only other success.
  tier->failed = true;
  tier->many_new_peers = false;
  if (error) {
    fail(*tier, std::move(*error));
    return;
  }
  if (body.empty() && tier->last_event == kEventStopped) {
    tier->failed = false;
    return;
  }
  // A failure reply keeps this default, because handle_reply sets the interval only for other
  // outcomes.
  tier->interval = kDefaultAnnounceInterval;
  const AnnounceReply reply = parse_announce_reply(body, peer_id_);
  if (reply.outcome == ReplyOutcome::not_bencoded) {
    fail(*tier, std::u16string(kInvalidDataText));
    return;
  }
  handle_reply(*t, tier, reply);
}

void TrackerClient::udp_announced(const std::shared_ptr<TrackerTier>& tier, const UdpTrackerResult& result) {
  tier->busy = false;
  Torrent* t = attached(*tier);
  if (!t) return;
  tier->failed = true;
  tier->many_new_peers = false;
  if (result.error) {
    fail(*tier, *result.error);
    return;
  }
  tier->interval = kDefaultAnnounceInterval;
  AnnounceReply reply;
  if (result.failure) {
    reply.outcome = ReplyOutcome::failure;
    reply.failure_reason = *result.failure;
  } else {
    reply.outcome = ReplyOutcome::ok;
    reply.interval = result.interval;
    reply.complete = result.seeders;
    reply.incomplete = result.leechers;
    // The peer list is capped at kMaxPeersPerReply; compact data that does not parse gives an
    // empty list.
    reply.peers = parse_compact_peers(result.peers, kMaxPeersPerReply, &reply.peers_dropped).value_or(std::vector<PeerReport>{});
  }
  handle_reply(*t, tier, reply);
}

void TrackerClient::handle_reply(Torrent& t, const std::shared_ptr<TrackerTier>& tier, const AnnounceReply& reply) {
  // Any reply that reached the tracker resets the back-off, even a failure reply.
  tier->failure_rounds = 0;
  tier->warning = reply.warning.value_or(u"");
  const int64_t now_s = now();
  if (reply.outcome != ReplyOutcome::failure && reply.outcome != ReplyOutcome::not_dictionary) {
    // A reply with zero complete keeps the previous counts and leaves last_scrape alone, so the
    // scrape below may still run.
    if (reply.complete > 0) {
      tier->seeds = clamp_count(reply.complete);
      tier->leechers = clamp_count(reply.incomplete);
      tier->last_scrape = now_s;
    }
    const int64_t asked = reply.interval.value_or(0);
    // An absent interval, read as 0, becomes kMinAnnounceInterval. The tracker's min_interval can
    // then raise it further.
    int64_t interval = std::clamp<int64_t>(asked, kMinAnnounceInterval, kMaxAnnounceInterval);
    tier->min_interval = int32_t(std::clamp<int64_t>(reply.min_interval.value_or(0), 0, kMaxAnnounceInterval));
    tier->interval = int32_t(std::max<int64_t>(interval, tier->min_interval));
  }
  if (reply.outcome == ReplyOutcome::ok) {
    const uint16_t own_port = port();
    const uint32_t own_ip = services_.tracker_ip ? services_.tracker_ip() : 0;
    uint32_t added = 0;
    uint32_t listed = 0;
    for (const PeerReport& r : reply.peers) {
      // Trackers list the asker too; on one machine that is us.
      if (r.port == own_port && r.address != 0 && (r.address == own_ip || is_loopback(r.address))) continue;
      ++listed;
      if (add_peer(t, r, now_s).added) ++added;
    }
    // Completed acknowledges started too, so a torrent that finishes before its started event is
    // acknowledged never sends started afterwards.
    if (tier->last_event == kEventCompleted) t.tracker_mode |= kTrackerStartedAcked | kTrackerCompletedAcked;
    if (tier->last_event == kEventStarted) t.tracker_mode |= kTrackerStartedAcked;
    tier->status = std::u16string(kWorkingText);
    tier->failed = false;
    tier->many_new_peers = added >= kManyNewPeers;
    tier->peers_reported = listed;
  } else {
    tier->status = reply_status_text(reply);
  }
  promote_current_url(t, *tier);

  const int32_t scrape_interval =
      services_.scrape_interval ? services_.scrape_interval() : 0;
  if (tier->last_event != kEventStopped && scrape_interval != 0 && now_s - tier->last_scrape >= kScrapeAfterAnnounce)
    scrape(t, tier);
}

// Moves URL k to the front and keeps the rest in order: [a,b,c] with k=2 becomes [c,a,b].
// current_url still points at the URL just used, because only fail() advances it.
void TrackerClient::promote_current_url(Torrent& t, TrackerTier& tier) {
  const uint32_t k = tier.current_url;
  if (k == 0 || k >= tier.urls.size()) return;
  const std::u16string url = tier.urls[k];
  std::rotate(tier.urls.begin(), tier.urls.begin() + k, tier.urls.begin() + k + 1);
  tier.current_url = 0;
  tier.request_url = 0;
  // The torrent's own list (saved with the resume data) follows.
  for (size_t i = 0; i < t.tracker_tiers.size() && i < t.tracker_urls.size(); ++i) {
    if (t.tracker_tiers[i].get() != &tier) continue;
    auto& urls = t.tracker_urls[i];
    auto it = std::find(urls.begin(), urls.end(), url);
    if (it != urls.end()) std::rotate(urls.begin(), it, it + 1);
  }
}

void TrackerClient::scrape(Torrent& t, const std::shared_ptr<TrackerTier>& tier) {
  if (tier->scrape_state != kScrapeAllowed || tier->urls.empty()) return;
  // Set before any early return below, so a URL that gives no scrape target is not retried until
  // the interval passes again.
  tier->last_scrape = now();
  if (tier->current_url >= tier->urls.size()) tier->current_url = 0;
  const std::u16string& url = tier->urls[tier->current_url];
  std::shared_ptr<TrackerTier> held = tier;
  switch (tracker_scheme(url)) {
    case TrackerScheme::http:
    case TrackerScheme::https: {
      if (!services_.http) return;
      std::optional<std::string> target = scrape_url(url, t.info_hash);
      if (!target) return;
      // In flight blocks further scrapes of the tier until scraped() runs, and it keeps
      // all_stopped_sent false.
      tier->scrape_state = kScrapeInFlight;
      const Sha1Digest hash = t.info_hash;
      services_.http->get(*target, [this, held, hash](std::optional<std::u16string> error, std::string body) {
        scraped(held, std::move(error), error ? std::nullopt : parse_scrape_reply(body, hash));
      });
      return;
    }
    case TrackerScheme::udp: {
      if (!services_.udp) return;
      std::optional<UdpEndpoint> e = parse_udp_url(url);
      if (!e) return;
      tier->scrape_state = kScrapeInFlight;
      services_.udp->scrape(*e, t.info_hash, [this, held](const UdpTrackerResult& r) {
        std::optional<ScrapeCounts> counts;
        if (!r.error && !r.failure) counts = ScrapeCounts{int64_t(r.seeders), int64_t(r.leechers)};
        // A UDP tracker's failure text is passed as the error, so it also clears the counts.
        scraped(held, r.error ? r.error : r.failure, counts);
      });
      return;
    }
    case TrackerScheme::unsupported: return;
  }
}

void TrackerClient::scraped(const std::shared_ptr<TrackerTier>& tier, std::optional<std::u16string> error,
                            std::optional<ScrapeCounts> counts) {
  // Reset before the torrent check, so a detached tier is not left in flight.
  tier->scrape_state = kScrapeAllowed;
  if (!attached(*tier)) return;
  tier->seeds = 0;
  tier->leechers = 0;
  // A 404 marks the tier as not supporting scrape, and scrape() then returns at once for it.
  if (error && *error == kHttp404Text) tier->scrape_state = kScrapeUnsupported;
  if (!error && counts) {
    tier->seeds = clamp_count(counts->complete);
    tier->leechers = clamp_count(counts->incomplete);
    tier->last_scrape = now();
  }
}

void TrackerClient::announce_due(Torrent& t) {
  sync_tiers(t);
  if (t.tracker_tiers.empty()) return;
  // Only the tier picked by current_tier modulo the tier count is announced here.
  const std::shared_ptr<TrackerTier>& tier = t.tracker_tiers[t.current_tier % t.tracker_tiers.size()];
  if (tier->busy) return;
  const uint8_t a = event_due(t);
  const uint8_t b = tier->last_event;
  // Due when the wanted event differs from the last one sent, after a stopped event, when the tier
  // was never announced, or when its interval has run out.
  const bool due = (a != kEventNone && a != b) || b == kEventStopped || tier->last_announce == 0 ||
                   now() - tier->last_announce >= tier->interval;
  if (due) announce(t, tier, a);
}

void TrackerClient::announce_stopped(Torrent& t) {
  // By index: a completion run from inside announce never changes the list.
  for (size_t i = 0; i < t.tracker_tiers.size(); ++i) {
    // The tier is held by copy so it outlives the announce even if the tier list changes.
    const std::shared_ptr<TrackerTier> tier = t.tracker_tiers[i];
    if (!tier->busy && tier->last_event != kEventStopped) announce(t, tier, kEventStopped);
  }
}

void TrackerClient::scrape_due(Torrent& t, int32_t interval) {
  sync_tiers(t);
  // An interval of zero or less turns scraping off.
  if (t.tracker_tiers.empty() || interval <= 0) return;
  const std::shared_ptr<TrackerTier> tier = t.tracker_tiers[t.current_tier % t.tracker_tiers.size()];
  if (now() - tier->last_scrape >= interval) scrape(t, tier);
}

void TrackerClient::announce_sooner(Torrent& t) {
  if (t.tracker_tiers.empty()) return;
  TrackerTier& tier = *t.tracker_tiers[t.current_tier % t.tracker_tiers.size()];
  // Only after a reply that added many peers, and at least 20 seconds after the last announce.
  if (tier.busy || !tier.many_new_peers || now() - tier.last_announce < 20) return;
  // The low byte is below 32 with odds of 32 in 256, so the interval is shortened on about one
  // call in eight.
  if ((random() & 0xFF) >= 32) return;
  tier.many_new_peers = false;
  // The new interval is 0 to 70 in steps of 10, never below min_interval: random()%8 of 3 gives
  // 30.
  tier.interval = std::max<int32_t>(int32_t(10 * (random() % 8)), tier.min_interval);
}

// Sends stopped wherever it is still owed. It is true only when every tier is idle, has sent
// stopped and has no scrape in flight.
bool TrackerClient::all_stopped_sent(Torrent& t) {
  announce_stopped(t);
  for (const auto& tier : t.tracker_tiers)
    if (tier->busy || tier->last_event != kEventStopped || tier->scrape_state == kScrapeInFlight) return false;
  return true;
}

// Reports the largest count over the tiers, not their sum.
TrackerCounts TrackerClient::tracker_counts(const Torrent& t) const {
  TrackerCounts c;
  for (const auto& tier : t.tracker_tiers) {
    c.seeds = std::max<uint32_t>(c.seeds, tier->seeds);
    c.leechers = std::max<uint32_t>(c.leechers, tier->leechers);
  }
  return c;
}

void TrackerClient::update_tracker(Torrent& t, bool running) {
  sync_tiers(t);
  for (const auto& tier : t.tracker_tiers) {
    // A last_announce of 0 makes every tier due at the next announce_due.
    tier->last_announce = 0;
    if (!running) tier->last_scrape = 0;
  }
}

// Priority order: working tiers with their peers summed, so 3 and 1 give "working with 4 peers".
// Then the first failed tier's status, then "announcing", then empty.
std::u16string tracker_summary(const Torrent& t) {
  uint32_t peers = 0;
  bool working = false;
  const TrackerTier* problem = nullptr;
  bool announcing = false;
  for (const auto& tier : t.tracker_tiers) {
    if (!tier->failed && tier->status == kWorkingText) {
      working = true;
      peers += tier->peers_reported;
    } else if (tier->failed && !tier->status.empty()) {
      if (!problem) problem = tier.get();
    } else if (tier->busy) {
      announcing = true;
    }
  }
  if (working) return wformat(u"working with %u %s", peers, peers == 1 ? u"peer" : u"peers");
  if (problem) return problem->status;
  if (announcing) return u"announcing";
  return {};
}

}  // namespace vx
