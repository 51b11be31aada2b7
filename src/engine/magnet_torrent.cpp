/*
 * Drives a torrent added from a magnet link from listing to loaded metadata. add_magnet lists the
 * torrent with a MetadataFetch, whose assembler tracks which info-dictionary pieces are asked of
 * which connection, keyed by the connection's address. The request, message, close and per-second
 * handlers hand pieces out, take them in, and move refused or stalled requests to other peers.
 * When the assembled dictionary matches the info hash, complete_metadata wraps it in a .torrent
 * and loads it into the same torrent. It also closes the existing connections and writes the kept
 * copy.
 */
#include "engine/magnet_torrent.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "base/bencode.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text_codec.h"
#include "config/settings.h"
#include "config/settings_folder.h"
#include "engine/add_peer.h"
#include "engine/apply_settings.h"
#include "engine/engine_services.h"
#include "engine/metainfo.h"
#include "engine/peer_connection.h"
#include "engine/peer_entry.h"
#include "engine/queue.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "net/net_clock.h"
#include "platform/file.h"
#include "storage/safe_path.h"

namespace vx {
namespace {

// Dotted IPv4 to host order; 0 for anything else.
uint32_t ipv4_of(const std::string& host) {
  unsigned a, b, c, d;
  char tail;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
      d > 255)
    return 0;
  return (a << 24) | (b << 16) | (c << 8) | d;
}

void add_link_peers(Torrent& t, const MagnetLink& link) {
  for (const MagnetPeer& p : link.peers) {
    PeerReport r;
    r.port = p.port;
    r.address = ipv4_of(p.host);
    // The engine dials IPv4 only; a name is resolved when dialled.
    if (r.address == 0) {
      // A host with a colon is taken as IPv6 and skipped; any other non-IPv4 host is passed on by
      // name.
      if (p.host.find(':') != std::string::npos) continue;
      r.host_name = p.host;
    }
    add_peer(t, r, now_seconds());
  }
}

std::vector<std::vector<std::u16string>> tiers_of(const MagnetLink& link) {
  std::vector<std::vector<std::u16string>> tiers;
  // Each tracker becomes a tier of its own.
  for (const std::u16string& url : link.trackers) tiers.push_back({url});
  return tiers;
}

// An object address is never 0, which the assembler reserves for a slot nobody has been asked for.
uintptr_t key_of(const PeerConnection& c) { return reinterpret_cast<uintptr_t>(&c); }

std::vector<PeerConnection*> handshaken(const Torrent& t) {
  std::vector<PeerConnection*> out;
  for (PeerConnection* c : t.connections)
    if (c->handshake_completed) out.push_back(c);
  return out;
}

void request_from_all(Torrent& t) {
  for (PeerConnection* c : handshaken(t))
    if (c->torrent == &t && t.metadata_fetch) request_metadata(*c);
}

// The kept copy of a torrent made from a magnet: named after the torrent,
// in the folder for .torrent files. Empty when it could not be written.
std::u16string keep_metadata_copy(const Torrent& t, const std::string& bytes) {
  const GeneralSettings& g = settings().general;
  const std::u16string folder =
      g.dir_torrent_files_flag && !g.dir_torrent_files.empty() ? g.dir_torrent_files : settings_folder().path;
  const std::u16string name = safe_path_component(t.name()) + u".torrent";
  const std::u16string target =
      kept_copy_path(folder, name, [](std::u16string_view p) { return os::file_exists(p); });
  if (target.empty() || !os::write_whole_file(target, bytes)) return {};
  return target;
}

}  // namespace

bool awaiting_metadata(const Torrent& t) { return t.metadata_fetch != nullptr; }

MagnetAddResult add_magnet(EngineServices& engine, const MagnetLink& link, int flags,
                           std::optional<std::u16string_view> folder) {
  MagnetAddResult r;
  EngineLock::Guard hold(engine.lock);
  if (Torrent* listed = find_torrent(engine, link.info_hash)) {
    // The tracker hook fires only when the merge added at least one URL.
    if (merge_tracker_urls(*listed, tiers_of(link)) > 0 && engine.ops_hooks.trackers_changed)
      engine.ops_hooks.trackers_changed(*listed);
    add_link_peers(*listed, link);
    r.torrent = listed;
    r.merged = true;
    return r;
  }
  auto t = std::make_unique<Torrent>();
  t->set_services(engine);
  const EngineParams& goals = engine.applied().engine;
  // Negative seeding goals in the settings become 0 instead of wrapping to huge unsigned values.
  t->wanted_seeding_time = uint32_t(std::max(0, goals.seed_time));
  t->wanted_ratio = uint32_t(std::max(0, goals.seed_ratio));
  t->info_hash = link.info_hash;
  t->tracker_urls = tiers_of(link);
  std::u16string name = link.display_name;
  // Without a dn, the torrent is listed under its info hash in hex.
  if (name.empty()) name = decode_utf8(sha1_hex(link.info_hash));
  t->storage->set_multi_file_name(name);

  auto fetch = std::make_unique<MetadataFetch>(link.info_hash);
  GeneralSettings& g = settings().general;
  if (folder) {
    fetch->folder = std::u16string(*folder);
    // An explicit folder counts as chosen for downloads only with kAddChosenFolder. The default
    // folders keep folder_chosen true.
    fetch->folder_chosen = (flags & kAddChosenFolder) != 0;
  } else {
    fetch->folder = g.dir_active_download_flag && !g.dir_active_download.empty() ? g.dir_active_download
                                                                                 : g.dir_last;
  }
  t->storage->set_base_path(fetch->folder);
  t->metadata_fetch = std::move(fetch);
  if (!g.dht_per_torrent) t->dht_flags &= uint8_t(~kDhtAllowed);

  Torrent* added = insert_torrent(engine, std::move(t), false);
  add_link_peers(*added, link);
  renumber_queue(engine.torrents);
  if (!g.torrents_start_stopped) start(*added);
  log_format(u"%s: added from a magnet link, downloading metadata", added->name());
  r.torrent = added;
  return r;
}

void request_metadata(PeerConnection& c) {
  Torrent* t = c.torrent;
  // Nothing is asked of a peer that has no ut_metadata id or is marked refused. Nothing is asked
  // either once the torrent no longer awaits metadata.
  if (!t || !t->metadata_fetch || c.peer_extensions.ut_metadata == 0 || c.metadata_refused) return;
  MetadataAssembler& a = t->metadata_fetch->assembler;
  // The first peer to offer a size fixes the buffer; a peer offering a different size is never
  // asked.
  if (!a.accept_size(c.peer_extensions.metadata_size)) return;
  // metadata_asked_at is set only when it is zero, so the timeout runs from the first request;
  // each piece received restarts it below.
  while (std::optional<uint32_t> piece = a.next_request(key_of(c), kMetadataRequestsPerPeer)) {
    c.send_extended(c.peer_extensions.ut_metadata, build_metadata_request(*piece));
    if (c.metadata_asked_at == 0) c.metadata_asked_at = now_seconds();
  }
}

bool metadata_message_received(PeerConnection& c, const MetadataMessage& m) {
  // Called only for a torrent awaiting metadata; c.torrent and its fetch are used as they stand.
  Torrent& t = *c.torrent;
  MetadataAssembler& a = t.metadata_fetch->assembler;
  if (m.type == MetadataMessageType::reject) {
    c.log(peer_log_bit::connection, u"Metadata piece %d refused", m.piece);
    // A reject frees every piece this peer held, so request_from_all hands them to the other
    // peers.
    a.release_all(key_of(c));
    c.metadata_refused = true;
    c.metadata_asked_at = 0;
    request_from_all(t);
    return true;
  }
  switch (a.add_piece(key_of(c), m.piece, m.total_size, m.data)) {
    case MetadataAssembler::Result::wrong:
      c.log(peer_log_bit::connection, u"Metadata piece %d not asked for or of the wrong size", m.piece);
      return false;
    case MetadataAssembler::Result::more:
      c.metadata_asked_at = now_seconds();
      // A piece received frees one of this peer's two slots, so the peer is asked again at once.
      request_metadata(c);
      return true;
    case MetadataAssembler::Result::bad_hash: {
      log_format(u"%s: the metadata received does not match the info hash", t.name());
      const std::vector<uintptr_t> senders = a.last_senders();
      for (PeerConnection* other : handshaken(t)) {
        // Only connections that sent a piece of the failed whole are closed, and c may be one of
        // them.
        if (std::find(senders.begin(), senders.end(), key_of(*other)) == senders.end()) continue;
        other->log(peer_log_bit::connection, u"Disconnect: sent metadata that does not match the info hash");
        // A lone sender made the whole: it is not asked again.
        if (senders.size() == 1 && other->entry) other->entry->banned = true;
        other->close_peer();
      }
      // The assembler cleared its size on failure, so the next peer's offer starts the fetch over.
      request_from_all(t);
      return true;
    }
    case MetadataAssembler::Result::done: {
      const std::string info = a.info();
      // complete_metadata takes the fetch out of t, so the torrent stops awaiting metadata
      // whatever the result.
      complete_metadata(t, info);
      return true;
    }
  }
  return true;
}

void metadata_connection_closed(PeerConnection& c) {
  // Without this, pieces asked of a closed connection would stay taken and never be asked again.
  if (c.torrent && c.torrent->metadata_fetch) c.torrent->metadata_fetch->assembler.release_all(key_of(c));
}

void metadata_second(Torrent& t) {
  if (!t.metadata_fetch) return;
  const int64_t now = now_seconds();
  for (PeerConnection* c : handshaken(t)) {
    // A metadata_asked_at of 0 means nothing is outstanding. A peer asked at second 100 times out
    // at 130 and, once marked refused, is not asked again.
    if (c->metadata_asked_at == 0 || now - c->metadata_asked_at < kMetadataRequestTimeout) continue;
    c->log(peer_log_bit::connection, u"Metadata requests unanswered");
    t.metadata_fetch->assembler.release_all(key_of(*c));
    c->metadata_refused = true;
    c->metadata_asked_at = 0;
  }
  request_from_all(t);
}

std::string torrent_file_from_metadata(std::string_view info,
                                       const std::vector<std::vector<std::u16string>>& tiers) {
  BencValue root = BencValue::make_dict();
  // With no tiers, or an empty first tier, the file has no announce keys.
  if (!tiers.empty() && !tiers.front().empty()) {
    root.dict_set("announce", BencValue::make_string(std::u16string_view(tiers.front().front())));
    BencValue list = BencValue::make_list();
    for (const auto& tier : tiers) {
      BencValue urls = BencValue::make_list();
      for (const std::u16string& url : tier) urls.list_append(BencValue::make_string(std::u16string_view(url)));
      list.list_append(std::move(urls));
    }
    root.dict_set("announce-list", std::move(list));
  }
  // Popping the writer's closing "e" lets the raw info bytes go in unchanged, so their SHA-1 still
  // equals the info hash. With no trackers, "de" becomes "d4:info<info>e".
  std::string out = BencWriter::encode(root);
  // "info" sorts after both announce keys: the dictionary stays canonical.
  out.pop_back();
  out += "4:info";
  out.append(info);
  out += "e";
  return out;
}

bool complete_metadata(Torrent& t, const std::string& info) {
  // The fetch is moved out first, so awaiting_metadata is false from here on even if loading
  // fails; the local copy still supplies the folder.
  std::unique_ptr<MetadataFetch> fetch = std::move(t.metadata_fetch);
  const std::string file = torrent_file_from_metadata(info, t.tracker_urls);
  std::string reason;
  std::optional<Metainfo> m = load_metainfo(file, &reason);
  // A dictionary that parses but hashes to another value is handled like one the reader refused.
  if (m && m->info_hash != t.info_hash) m.reset();
  // The connections know no pieces: each closes, and its peer is dialled
  // again at the next pass.
  const std::vector<PeerConnection*> connections = t.connections;
  for (PeerConnection* c : connections) {
    // Only peers with a known port are marked for an early redial.
    if (c->entry && c->entry->port != kUnknownPeerPort) c->entry->retry_soon = true;
    c->close_peer();
  }
  t.retry_soon = true;
  if (!m || !t.load_metainfo(*m)) {
    // An empty reason means the bytes parsed but failed the hash check or Torrent::load_metainfo.
    t.set_error(u"Unusable metadata: " + decode_utf8(reason.empty() ? "inconsistent piece layout" : reason));
    return false;
  }
  t.storage->config = storage_config_from(t.services().applied().disk);
  // A multi-file torrent whose folder was not chosen for downloads takes that folder as its base.
  // Otherwise choose_save_path works from the folder.
  if (t.storage->multi_file() && !fetch->folder_chosen)
    t.storage->set_base_path(fetch->folder);
  else
    t.storage->choose_save_path(fetch->folder);
  t.torrent_path = keep_metadata_copy(t, file);
  // A failed copy is only logged; the call still returns true, with torrent_path empty.
  if (t.torrent_path.empty()) log_format(u"%s: Unable to save the .torrent file", t.name());
  log_format(u"%s: metadata received (%d bytes)", t.name(), int(info.size()));
  return true;
}

}  // namespace vx
