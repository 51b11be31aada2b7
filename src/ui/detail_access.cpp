/*
 * Builds plain-value snapshots of one torrent or of the whole engine for the detail panes and
 * status bar, and carries out the panes' few commands. Each public method does its work inside one
 * engine_.locked pass. Torrents are found by info hash through find_torrent, and a missing torrent
 * yields nullopt, false or an empty result. The anonymous-namespace helpers copy one part each
 * (rates, general fields, a peer row, files, partial pieces), and torrent() chooses among them
 * with the parts bits. engine_status() keeps incoming_seen_ across calls as a high-water mark, and
 * fill_status_inputs turns its result into status-bar inputs.
 */
#include "ui/detail_access.h"

#include <algorithm>

#include "app/client_engine.h"
#include "base/log.h"
#include "base/text_codec.h"
#include "config/settings.h"
#include "engine/add_peer.h"
#include "engine/engine_services.h"
#include "engine/peer_connection.h"
#include "engine/queue.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "net/net_clock.h"
#include "net/peer_identity.h"
#include "ui/display_text.h"
#include "ui/engine_access.h"
#include "ui/torrent_row.h"
#include "web/tracker_tier.h"

namespace vx::ui {

namespace {

// Decodes UTF-8 first, then passes the result through display_text, so peer-supplied host names
// get the same cleaning and length cut as other outside text.
std::u16string utf8_text(std::string_view s) { return display_text(decode_utf8(s)); }

// Per piece: had, started (being downloaded or not wanted) or still wanted.
std::vector<uint8_t> piece_states(const Torrent& t) {
  // Every piece starts as "started". A piece in have becomes had; otherwise a piece flagged in
  // unstarted becomes missing. Example with 3 pieces, have={0} and unstarted={2}: the result is
  // {Had, Started, Missing}.
  std::vector<uint8_t> s(t.piece_count, kPieceStarted);
  for (uint32_t i = 0; i < t.piece_count; ++i) {
    if (t.have.get(i))
      s[i] = kPieceHad;
    else if (t.unstarted.get(i))
      s[i] = kPieceMissing;
  }
  return s;
}

// Called for every snapshot, whatever the parts bits, so the Speed pane's kDetailRates request
// gets these four values without the cost of fill_general.
void fill_rates(const Torrent& t, GeneralInfo& g) {
  g.download_rate = t.download_rate;
  g.upload_rate = t.upload_rate;
  g.download_limit = t.rate_group.download_limit;
  g.upload_limit = t.rate_group.upload_limit;
}

void fill_tracker(const Torrent& t, int64_t now, GeneralInfo& g) {
  if (t.tracker_tiers.empty()) return;
  // The tier index is clamped to the last tier, so a current_tier past the end still reads a real
  // tier. With 2 tiers and current_tier 5, tier 1 is used; the URL index is clamped the same way
  // on the next line.
  const TrackerTier& tier = *t.tracker_tiers[std::min<size_t>(t.current_tier, t.tracker_tiers.size() - 1)];
  if (!tier.urls.empty()) g.tracker_url = display_text(tier.urls[std::min<size_t>(tier.current_url, tier.urls.size() - 1)]);
  if (t.has_state(kStateRunning)) {
    g.tracker_status = display_text(tier.status);
    // An announce in progress, or one never made, shows 0 seconds until the next update.
    if (tier.busy || tier.last_announce == 0) {
      g.update_in = 0;
    } else {
      // The next announce is due at last_announce + interval. Example: last 1000, interval 1800,
      // now 2500 gives 300; at now 3000 it gives -200, which the clamp turns into 0.
      const int64_t due = tier.last_announce + tier.interval - now;
      g.update_in = int32_t(std::clamp<int64_t>(due, 0, INT32_MAX));
    }
  } else {
    // A stopped torrent shows scrape status instead. It passes 2 when the tier's scrape is
    // unsupported (else 0), whether a scrape is in flight, and whether any seed or leecher count
    // is known.
    g.tracker_status = scrape_status_text(tier.scrape_state == kScrapeUnsupported ? 2 : 0,
                                          tier.scrape_state == kScrapeInFlight, tier.seeds > 0 || tier.leechers > 0);
  }
}

void fill_general(const Torrent& t, EngineServices& engine, GeneralInfo& g) {
  // Time left and the swarm seed and peer counts are taken from a TorrentRow built with the
  // current queue configuration, not computed here.
  const TorrentRow row = make_torrent_row(t, current_queue_config(engine), true);
  g.elapsed = t.running_time;
  g.time_left = row.time_left;
  g.downloaded = t.downloaded;
  g.uploaded = t.uploaded;
  g.completed = t.bytes_had;
  g.unwanted_bytes = t.unwanted_bytes;
  g.total_size = t.total_size();
  const PeerCounts counts = t.peer_counts();
  g.connected_seeds = counts.connected_seeds;
  g.known_seeds = counts.known_seeds;
  g.swarm_seeds = row.swarm_seeds;
  g.connected_peers = counts.connected_peers;
  g.known_peers = counts.known_peers;
  g.swarm_peers = row.swarm_peers;
  g.hash_failures = t.hash_failures;
  g.wasted = t.wasted_bytes;
  g.progress = t.progress();
  g.availability = t.availability();
  g.piece_count = t.piece_count;
  g.piece_length = t.piece_length;
  // A multi-file torrent shows its base folder; a single-file torrent shows the path of file 0.
  g.save_as = display_text(t.storage->multi_file() ? t.storage->base_path() : t.storage->file_path(0));
  fill_tracker(t, now_seconds(), g);
  // Collects the global DHT setting, the torrent's private and allowed flags, whether it runs, and
  // its lookup state, countdown and peer count; dht_status_text turns these into the status line.
  DhtTorrentState d;
  d.setting_on = settings().general.dht != 0;
  d.is_private = (t.dht_flags & kDhtPrivate) != 0;
  d.allowed = (t.dht_flags & kDhtAllowed) != 0;
  d.started = t.has_state(kStateRunning);
  d.announcing = t.dht_lookup_running;
  d.next_announce = t.dht_countdown;
  d.peers_found = t.dht_peers;
  g.dht_status = dht_status_text(d);
  g.created = t.creation_date;
  g.comment = display_text(t.comment);
  g.info_hash = t.info_hash;
  g.have.resize(t.piece_count);
  // Copies the bitfield into one byte per piece (1 had, 0 not).
  for (uint32_t i = 0; i < t.piece_count; ++i) g.have[i] = t.have.get(i) ? 1 : 0;
  g.availability_counts = t.piece_availability_bytes();
}

PeerRow peer_row(const Torrent& t, const PeerConnection& c, int64_t now, bool relevance) {
  PeerRow r;
  const PeerEntry* e = c.entry;
  r.address = c.remote_address;
  if (e) {
    // The host name is shown only when one was resolved and the resolve_peerips setting is on.
    // Entry-based fields stay at their defaults when the connection has no entry.
    if (e->host_name && settings().general.resolve_peerips) r.host = utf8_text(*e->host_name);
    r.port = e->port;
    r.uploaded = e->uploaded_to;
    r.downloaded = e->downloaded_from;
    r.hash_failures = e->hash_failures;
    if (e->from_dht) r.flags |= kPeerFromDht;
    if (e->has_peer_id) r.client = display_text(client_name(e->peer_id));
  }
  // The extension handshake's own name is the more precise one.
  if (!c.client_text.empty()) r.client = display_text(c.client_text);
  if (c.we_choke) r.flags |= kPeerWeChoke;
  if (c.we_interested) r.flags |= kPeerWeInterested;
  if (c.peer_chokes) r.flags |= kPeerChokesUs;
  if (c.peer_interested) r.flags |= kPeerInterested;
  if (c.optimistic_unchoke) r.flags |= kPeerOptimistic;
  if (c.snubbed) r.flags |= kPeerSnubbed;
  if (c.incoming) r.flags |= kPeerIncoming;
  // The product is formed in 64 bits so a large piece count cannot overflow. Example: 250 of 1000
  // pieces gives 250 per mille. A torrent with no pieces gives 0.
  r.have_permille = t.piece_count ? uint32_t(uint64_t(c.peer_pieces) * 1000 / t.piece_count) : 0;
  // Relevance scans every piece, so it is computed only when the pane asks for it. It counts
  // pieces the peer has, we lack, and whose key is not in the unwanted class, per mille of all
  // pieces. Example: 40 such pieces of 200 gives 200.
  if (relevance && t.piece_count) {
    uint32_t wanted = 0;
    for (uint32_t i = 0; i < t.piece_count; ++i)
      if (c.peer_bits.get(i) && !t.have.get(i) && key_class(t.piece_keys[i]) != kUnwantedClass) ++wanted;
    r.relevance = int32_t(uint64_t(wanted) * 1000 / t.piece_count);
  }
  r.download_rate = c.rate.download_average;
  r.upload_rate = c.rate.upload_average;
  r.our_requests = uint32_t(c.requests.size());
  r.peer_requests = uint32_t(c.uploads.size());
  // -1 marks a connection that is not waiting. Otherwise the time waited is never negative, even
  // if wait_start lies ahead of now.
  r.waited = c.wait_start == 0 ? -1 : std::max<int64_t>(0, now - c.wait_start);
  // A negative rate estimate shows as 0.
  r.peer_download_rate = uint32_t(std::max(0.0f, c.peer_rate_estimate));
  r.max_up = c.rate.upload_allotment;
  r.max_down = c.rate.download_allotment;
  // The queue length is capped to fit the 32-bit field.
  r.send_queued = uint32_t(std::min<size_t>(c.send_chain.size(), UINT32_MAX));
  // A connection that has never shown activity reads 0 rather than the whole clock value.
  r.inactive = c.last_activity == 0 ? 0 : uint32_t(std::max<int64_t>(0, now - c.last_activity));
  r.debug = {c.request_target, c.estimate_count, c.hold_seconds};
  return r;
}

void fill_files(const Torrent& t, std::vector<FileRow>& out) {
  // The piece states are computed once and shared by every file's completed bytes and colour bar.
  const std::vector<uint8_t> states = piece_states(t);
  const auto& files = t.storage->files();
  out.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const TorrentFile& f = files[i];
    FileRow r;
    r.index = uint32_t(i);
    r.name = display_text(f.path, 1024);
    const auto [first, count] = file_piece_span(f.offset, f.size, t.piece_length);
    r.first_piece = first;
    r.piece_count = count;
    r.size = f.size;
    // Only had pieces count, and each counts just the bytes it shares with this file.
    r.completed = file_completed_bytes(f.offset, f.size, t.piece_length, states);
    // Progress is in per mille. An empty file reads 1000 (complete) and avoids a division by zero.
    r.progress = f.size == 0 ? 1000 : uint32_t(r.completed * 1000 / f.size);
    r.priority = f.priority.load() / 4;
    // 2 is shown as "write" by file_cell_text and 0 as an empty cell.
    r.mode = f.opened_for_writing.load() ? 2 : 0;
    r.bar.reserve(count);
    // Bounded by states.size() as well as the span, so a span that reaches past the last piece
    // stops at the end of the torrent.
    for (uint32_t p = first; p < first + count && p < states.size(); ++p)
      r.bar.push_back(file_bar_colour(states[p], r.priority));
    out.push_back(std::move(r));
  }
}

void fill_pieces(const Torrent& t, std::vector<PieceRow>& out) {
  // One row per partial piece. written counts the blocks with the received bit set, and each block
  // adds one colour to the bar.
  for (const auto& p : t.partial_pieces) {
    PieceRow r;
    r.index = p->piece;
    r.size = t.piece_size(p->piece);
    r.blocks = p->blocks;
    r.bar.reserve(p->blocks);
    // Bounded by block_states.size() as well, so a shorter state vector is never read past its
    // end.
    for (uint32_t b = 0; b < p->blocks && b < p->block_states.size(); ++b) {
      const uint8_t st = p->block_states[b];
      if (st & vx::kBlockReceived) ++r.written;
      r.bar.push_back(block_colour(st));
    }
    // A piece index outside piece_keys shows availability 0.
    r.availability = p->piece < t.piece_keys.size() ? key_availability(t.piece_keys[p->piece]) : 0;
    out.push_back(std::move(r));
  }
}

}  // namespace

// The DHT input is reset first, so a stopped DHT leaves it empty instead of keeping the previous
// tick's values.
void fill_status_inputs(StatusInputs& in, const EngineStatusInfo& s) {
  in.network.listening = s.listening;
  in.network.upnp_on = s.upnp_on;
  in.network.upnp_port = s.upnp_port;
  in.network.incoming_accepted = s.incoming_connections;
  // The 64-bit handshake count is capped at UINT32_MAX for the 32-bit field.
  in.network.outgoing_made = uint32_t(std::min<uint64_t>(s.outgoing_handshakes, UINT32_MAX));
  in.dht.reset();
  if (!s.dht_running) return;
  DhtStatus d;
  d.enabled = true;
  // The node counts -1 (its own lookup) and 0 (pinging) as logging in, -2 as in.
  d.login_countdown = s.dht_login;
  d.nodes = s.dht_nodes;
  d.refreshing = s.dht_refreshing;
  in.dht = d;
}

// Returns nullopt only when the torrent is not found. Otherwise the name and rates are always
// filled, and each parts bit adds one section.
std::optional<TorrentDetail> ClientDetailAccess::torrent(const Sha1Digest& id, uint32_t parts) {
  std::optional<TorrentDetail> d;
  engine_.locked([&] {
    EngineServices& engine = engine_.services();
    const Torrent* t = find_torrent(engine, id);
    if (!t) return;
    // The optional is created only once the torrent is found, so callers can tell a missing
    // torrent from an empty one.
    d.emplace();
    d->name = display_text(t->name());
    fill_rates(*t, d->general);
    if (parts & kDetailGeneral) fill_general(*t, engine, d->general);
    if (parts & kDetailPeers) {
      const int64_t now = now_seconds();
      // Null entries and connections without a completed handshake are skipped, so only peers past
      // the handshake appear. The relevance bit becomes the bool flag for peer_row.
      for (const PeerConnection* c : t->connections)
        if (c && c->handshake_completed) d->peers.push_back(peer_row(*t, *c, now, parts & kDetailRelevance));
    }
    if (parts & kDetailFiles) fill_files(*t, d->files);
    if (parts & kDetailPieces) fill_pieces(*t, d->pieces);
  });
  return d;
}

EngineStatusInfo ClientDetailAccess::engine_status() {
  EngineStatusInfo s;
  engine_.locked([&] {
    EngineServices& engine = engine_.services();
    // figures() is called here because it must run with the lock held.
    s.listening = engine_.figures().listening;
    s.outgoing_handshakes = engine.counters.outgoing_handshakes.load();
    s.connections = engine.counters.connections.load();
    s.half_open = engine.counters.half_open.load();
    uint32_t incoming = 0;
    // Counts incoming connections with a completed handshake across all torrents.
    for (const auto& t : engine.torrents)
      for (const PeerConnection* c : t->connections)
        if (c && c->incoming && c->handshake_completed) ++incoming;
    // Once peers have dialled in, the network is known to be reachable.
    incoming_seen_ = std::max(incoming_seen_, incoming);
    s.incoming_connections = incoming_seen_;
    const GeneralSettings& g = settings().general;
    // The rate settings are multiplied by 1024 to give bytes per second. Negative settings become
    // 0, which means no limit.
    s.download_limit = uint32_t(std::max(0, g.max_dl_rate)) * 1024;
    s.upload_limit = uint32_t(std::max(0, g.max_ul_rate)) * 1024;
    s.upnp_on = g.upnp != 0;
    // Without a client, the UPnP port and every DHT field keep their defaults.
    if (!client_) return;
    s.upnp_port = client_->upnp_mapped_port();
    // DHT fields are filled only when the client has a DHT and the dht setting is on. The node
    // counts as running when its port is nonzero.
    if (DhtClient* dht = client_->dht(); dht && g.dht) {
      DhtNode& node = dht->node();
      s.dht_running = node.port() != 0;
      s.dht_login = node.bootstrap_state();
      s.dht_nodes = uint32_t(node.table().contact_count());
      s.dht_refreshing = node.running_lookups() > 0;
    }
  });
  return s;
}

std::vector<TrackedRow> ClientDetailAccess::tracked_torrents() {
  std::vector<TrackedRow> rows;
  // Without a client there is no tracker to read, so the list is empty and the lock is never
  // taken.
  if (!client_) return rows;
  engine_.locked([&] {
    for (const TrackerStatusRow& r : client_->tracker().status()) {
      TrackedRow row;
      row.info_hash = r.info_hash;
      row.seeds = r.seeds;
      row.peers = r.leechers;
      row.announces = r.announces;
      row.completed = r.completed;
      rows.push_back(row);
    }
  });
  return rows;
}

bool ClientDetailAccess::set_file_priority(const Sha1Digest& id, std::span<const uint32_t> files, int level) {
  bool done = false;
  engine_.locked([&] {
    Torrent* t = find_torrent(engine_.services(), id);
    if (!t) return;
    // Indexes past the file count are skipped, and the level is clamped to 0..3. Priorities are
    // recomputed once after the loop, even when no index was valid, and the result is true
    // whenever the torrent exists.
    for (uint32_t f : files)
      if (f < t->storage->file_count()) t->set_file_priority(f, std::clamp(level, 0, 3));
    t->recompute_priorities(false);
    done = true;
  });
  return done;
}

bool ClientDetailAccess::add_peer(const Sha1Digest& id, uint32_t address, uint16_t port) {
  bool added = false;
  engine_.locked([&] {
    // True only when vx::add_peer returns a non-null peer.
    if (Torrent* t = find_torrent(engine_.services(), id)) added = vx::add_peer(*t, address, port) != nullptr;
  });
  return added;
}

std::u16string ClientDetailAccess::peer_list_text(const Sha1Digest& id) {
  std::u16string text;
  engine_.locked([&] {
    const Torrent* t = find_torrent(engine_.services(), id);
    if (!t) return;
    for (const auto& e : t->peer_entries) {
      const std::string line = ip_text(e->address) + ":" + std::to_string(e->port) + "\r\n";
      // Each byte of the line is widened to one UTF-16 unit.
      text += std::u16string(line.begin(), line.end());
    }
  });
  return text;
}

std::vector<std::u16string> ClientDetailAccess::file_paths(const Sha1Digest& id, std::span<const uint32_t> files) {
  std::vector<std::u16string> paths;
  engine_.locked([&] {
    const Torrent* t = find_torrent(engine_.services(), id);
    if (!t) return;
    // A bad index still adds an empty string, so the result stays aligned with the input order.
    for (uint32_t f : files) paths.push_back(f < t->storage->file_count() ? t->storage->file_path(f) : u"");
  });
  return paths;
}

// Logs nothing without a client. It logs one notice when the client has no DHT; otherwise it logs
// each line of the tracked-torrent dump or the bucket dump.
void ClientDetailAccess::dump_dht(bool tracked) {
  if (!client_) return;
  engine_.locked([&] {
    DhtClient* dht = client_->dht();
    if (!dht) {
      log_text(u"DHT is not running");
      return;
    }
    for (const std::string& line : tracked ? dht->node().dump_tracked() : dht->node().dump_buckets())
      log_text(ansi_to_wide(line));
  });
}

}  // namespace vx::ui
