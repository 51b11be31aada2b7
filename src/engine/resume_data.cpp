/*
 * Builds and reads back one torrent's resume entry as a bencoded dictionary. build_resume_entry
 * turns the torrent's counters, have bits, file priorities, trackers, finished blocks of half-done
 * pieces and recent peers into keys. apply_resume matches an entry to the torrent by info hash and
 * runs first_bad_resume_value over it. If no value is out of range, it copies the keys back in
 * numbered steps. Both sides share packed layouts: four little-endian bytes of piece index before
 * a block bitmap, six bytes per peer (address, then port), and one byte per file holding a
 * priority plus a part-file bit.
 */
#include "engine/resume_data.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/path.h"
#include "engine/add_peer.h"
#include "engine/torrent.h"
#include "platform/file.h"
#include "platform/utf.h"

namespace vx {

namespace {

// Byte counters are clamped to 2^62 when written and checked against it when read, so they always
// fit the signed bencode integer.
constexpr int64_t kMaxCount = int64_t(1) << 62;  // byte counters
constexpr int64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t kMaxI32 = std::numeric_limits<int32_t>::max();
constexpr uint32_t kMinBlockSize = 1024;
constexpr uint32_t kMaxBlockSize = 131072;

// Writes the lowest byte first: 0x01020304 becomes the bytes 04 03 02 01. get_u32le reads the same
// order and reads four bytes unchecked, so callers must ensure four are there.
void put_u32le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}
uint32_t get_u32le(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(p[i])) << (8 * i);
  return v;
}

// A multi-file torrent, or one without files, saves its base directory. A single-file torrent
// saves its one file's full path, which is why the reader refuses a trailing '/' for it.
std::string save_path(const Torrent& t) {
  const TorrentStorage& s = *t.storage;
  const std::u16string base = s.base_path();
  if (s.multi_file() || s.files().empty()) return os::utf16_to_utf8(base);
  return os::utf16_to_utf8(path_join(base, s.files()[0].path));
}

// A power of two from 1024 up to the smaller of the piece length and 131072. With piece_length
// 32768: 16384 passes, 65536 is too big and 3000 fails the v & (v-1) test. The lower bound also
// rules out zero, which that test alone would let through.
bool valid_block_size(int64_t v, uint32_t piece_length) {
  const uint32_t top = std::min(piece_length, kMaxBlockSize);
  return v >= kMinBlockSize && v <= top && (v & (v - 1)) == 0;
}

// The block size the entry's "blocks" were counted in.
uint32_t entry_block_size(const BencValue& e, uint32_t piece_length) {
  // A missing key, a non-integer or an out-of-range size all fall back to kDefaultBlockSize.
  const BencValue* v = e.find("blocksize");
  if (v && v->is_int() && valid_block_size(*v->as_int(), piece_length)) return uint32_t(*v->as_int());
  return kDefaultBlockSize;
}

// Integer keys and their ranges.
struct IntRange {
  const char* key;
  int64_t low;
  int64_t high;
};
// A key is checked only when present and an integer; a missing or wrongly typed key passes, and
// apply_resume then uses its default.
constexpr IntRange kIntRanges[] = {
    {"uploaded", 0, kMaxCount},
    {"downloaded", 0, kMaxCount},
    {"started", 0, 2},
    {"valid", 0, 1},
    {"trackermode", 0, kTrackerStartedAcked | kTrackerCompletedAcked},
    {"moved", 0, 1},
    {"prio2", 0, 2},
    {"upspeed", 0, kMaxI32},
    {"downspeed", 0, kMaxI32},
    {"runtime", 0, kMaxU32},
    {"seedtime", 0, kMaxU32},
    {"superseed", 0, 1},
    {"order", -1, kMaxI32},
    {"dht", 0, kDhtAllowed | kDhtPrivate},
    {"wanted_seedtime", 0, kMaxU32},
    {"wanted_ratio", 0, kMaxU32},
    {"override_seedsettings", 0, 1},
    {"time", 0, kMaxCount},
};

// Text must be non-empty, at most `max` bytes, free of NUL, and convertible to UTF-16 without the
// bad flag being set.
bool text_ok(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  if (s.find('\0') != std::string_view::npos) return false;
  bool bad = false;
  os::utf8_to_utf16(s, &bad);
  return !bad;
}

// A tier is either one URL string or a non-empty list of at most kResumeMaxTrackers strings, each
// of which must pass text_ok.
bool tracker_tier_ok(const BencValue& tier) {
  if (const std::string* url = tier.as_string()) return text_ok(*url, kResumeMaxUrl);
  const BencValue::List* urls = tier.as_list();
  if (!urls || urls->empty() || urls->size() > kResumeMaxTrackers) return false;
  for (const BencValue& u : *urls)
    if (!u.as_string() || !text_ok(*u.as_string(), kResumeMaxUrl)) return false;
  return true;
}

// Had pieces whose bytes lie beyond the end of their file on disk (deleted
// or cut short since the entry was written) are had no more, and the torrent
// needs a check: it must not show itself complete. With compact
// allocation's slot maps a piece's place is not its offset, so any
// shortfall drops every piece.
void drop_pieces_not_on_disk(Torrent& t) {
  // Nothing to do when no piece is had or the storage reports the had data is on disk. Otherwise
  // the torrent loses its checked state before any piece is dropped.
  if (t.pieces_had == 0 || t.storage->have_data_is_on_disk(t.have.bytes(), t.piece_length)) return;
  t.state &= uint8_t(~kStateChecked);
  const TorrentStorage& storage = *t.storage;
  if (storage.has_slot_maps()) {
    for (uint32_t p = 0; p < t.piece_count; ++p) t.mark_not_had(p);
    return;
  }
  const bool part_file_there = os::file_exists(storage.part_file_path());
  for (size_t i = 0; i < storage.file_count(); ++i) {
    const TorrentFile& file = storage.files()[i];
    if (file.size == 0) continue;
    uint64_t on_disk = 0;
    if (file.in_part_file) {
      // A file kept in the part file counts as whole whenever the part file exists; its length
      // inside it is not measured.
      on_disk = part_file_there ? file.size : 0;
    } else {
      os::PathInfo info;
      const std::u16string path = storage.file_path(i);
      // A missing path, a failed stat or a non-regular entry such as a directory counts as zero
      // bytes, so every piece of that file is dropped.
      if (!path.empty() && os::path_info(path, info) == 0 && info.regular) on_disk = info.size;
    }
    if (on_disk >= file.size) continue;
    // Example: file offset 1000, size 5000, 2000 bytes on disk, piece length 1024. first =
    // 3000/1024 = 2 and last = 5999/1024 = 5, so pieces 2 to 5 are dropped, including parts shared
    // with neighbouring files.
    const uint64_t first = (file.offset + on_disk) / t.piece_length;
    const uint64_t last = (file.offset + file.size - 1) / t.piece_length;
    for (uint64_t p = first; p <= last && p < t.piece_count; ++p) t.mark_not_had(uint32_t(p));
  }
}

}  // namespace


// at_exit only affects "valid"; `now` becomes "time" and also ages the peer list.
BencValue build_resume_entry(const Torrent& t, bool at_exit, int64_t now) {
  BencValue e = BencValue::make_dict();
  e.dict_set("info", BencValue::make_string(std::string_view(reinterpret_cast<const char*>(t.info_hash.data()),
                                                                 Sha1Digest::size_bytes)));
  e.dict_set("path", BencValue::make_string(save_path(t)));
  const auto have = t.have.bytes();
  // The raw have bytes are written; apply_resume takes them only when their length is exactly the
  // torrent's byte count.
  e.dict_set("have", BencValue::make_string(std::string(have.begin(), have.end())));
  e.dict_set("uploaded", BencValue::make_int(int64_t(std::min<uint64_t>(t.uploaded, kMaxCount))));
  e.dict_set("downloaded", BencValue::make_int(int64_t(std::min<uint64_t>(t.downloaded, kMaxCount))));
  // Queued wins over running: 2 when queued, 1 when running or due to start after its check, else
  // 0.
  int started = 0;
  if (t.has_state(kStateQueued))
    started = 2;
  else if (t.has_state(kStateRunning) || t.has_state(kStateStartAfterCheck))
    started = 1;
  e.dict_set("started", BencValue::make_int(started));

  std::string prio;
  for (const TorrentFile& f : t.storage->files())
    prio.push_back(char((uint8_t(f.priority) & 0x0F) | (f.in_part_file ? 0x80 : 0)));
  e.dict_set("prio", BencValue::make_string(std::move(prio)));

  // "valid" lets the next start trust the have bits without a check. Short
  // of a clean exit that holds only for a torrent that cannot gain pieces
  // before the next save: an incomplete one may write pieces any moment,
  // and a crash then would hide every piece written since this save.
  const bool settled = (t.flags2 & kFlag2Untouched) != 0 && t.has_all_wanted();
  const bool valid = t.has_state(kStateChecked) && !t.has_state(kStateChecking) && (at_exit || settled);
  e.dict_set("valid", BencValue::make_int(valid ? 1 : 0));
  // A key older readers skip: they list the torrent stopped, as before.
  if (t.has_state(kStateError)) e.dict_set("error", BencValue::make_string(os::utf16_to_utf8(t.error_text)));
  e.dict_set("trackermode", BencValue::make_int(t.tracker_mode));
  e.dict_set("moved", BencValue::make_int((t.flags2 & kFlag2CompletionDone) ? 1 : 0));
  e.dict_set("prio2", BencValue::make_int(t.bandwidth_priority));
  e.dict_set("upspeed", BencValue::make_int(std::min<int64_t>(t.rate_group.upload_limit, kMaxI32)));
  e.dict_set("downspeed", BencValue::make_int(std::min<int64_t>(t.rate_group.download_limit, kMaxI32)));
  e.dict_set("runtime", BencValue::make_int(t.running_time));
  e.dict_set("seedtime", BencValue::make_int(t.seeding_time));
  e.dict_set("superseed", BencValue::make_int((t.flags2 & kFlag2SuperSeeding) ? 1 : 0));
  e.dict_set("order", BencValue::make_int(t.queue_order));
  e.dict_set("dht", BencValue::make_int(t.dht_flags & (kDhtAllowed | kDhtPrivate)));
  e.dict_set("wanted_seedtime", BencValue::make_int(t.wanted_seeding_time));
  e.dict_set("wanted_ratio", BencValue::make_int(t.wanted_ratio));
  e.dict_set("override_seedsettings", BencValue::make_int((t.flags2 & kFlag2OwnSeedGoals) ? 1 : 0));
  if (t.label) e.dict_set("label", BencValue::make_string(std::u16string_view(*t.label)));

  // A tier with one URL is written as a plain string and a larger tier as a list; empty tiers are
  // left out. The reader accepts both forms.
  BencValue trackers = BencValue::make_list();
  for (const auto& tier : t.tracker_urls) {
    if (tier.empty()) continue;
    if (tier.size() == 1) {
      trackers.list_append(BencValue::make_string(std::u16string_view(tier[0])));
      continue;
    }
    BencValue& list = trackers.list_append(BencValue::make_list());
    for (const std::u16string& url : tier) list.list_append(BencValue::make_string(std::u16string_view(url)));
  }
  e.dict_set("trackers", std::move(trackers));
  // The tracker client's live tier state (announce times, failures) has
  // its place here once the tier records carry it.

  e.dict_set("blocksize", BencValue::make_int(t.block_size));
  BencValue blocks = BencValue::make_list();
  for (const auto& p : t.partial_pieces) {
    // Only blocks whose write finished: a block still being written may
    // not reach the disk before the file is replaced.
    std::string bits((p->blocks + 7) / 8, '\0');
    bool any = false;
    for (uint32_t b = 0; b < p->blocks && b < p->block_states.size(); ++b)
      if ((p->block_states[b] & (kBlockReceived | kBlockWriting)) == kBlockReceived) {
        bits[b / 8] = char(uint8_t(bits[b / 8]) | (1u << (b % 8)));
        any = true;
      }
    if (!any) continue;
    std::string s;
    put_u32le(s, p->piece);
    s += bits;
    blocks.list_append(BencValue::make_string(std::move(s)));
  }
  e.dict_set("blocks", std::move(blocks));
  e.dict_set("time", BencValue::make_int(now));

  std::string peers;
  for (const auto& p : t.peer_entries) {
    // Peers with an unknown or zero port or a zero address are skipped, matching the reader's
    // refusal of zeros. So are unconnected peers last seen kResumePeerMaxAge or more seconds ago.
    if (p->port == kUnknownPeerPort || p->port == 0 || p->address == 0) continue;
    if (!p->connection && now - p->last_seen >= kResumePeerMaxAge) continue;
    put_u32le(peers, p->address);
    peers.push_back(char(uint8_t(p->port)));
    peers.push_back(char(uint8_t(p->port >> 8)));
  }
  e.dict_set("peers", BencValue::make_string(std::move(peers)));
  // The slot map is written only for storage that has one; the reader expects two bytes per piece.
  if (t.storage->has_slot_maps()) e.dict_set("physmap", BencValue::make_string(t.storage->slot_map_bytes()));
  return e;
}

// Checks run in a fixed order and the first failing key is returned. Values of the wrong type are
// never reported here.
std::string first_bad_resume_value(const Torrent& t, const BencValue& e) {
  for (const IntRange& r : kIntRanges) {
    const BencValue* v = e.find(r.key);
    if (v && v->is_int() && (*v->as_int() < r.low || *v->as_int() > r.high)) return r.key;
  }
  if (const std::string* path = e.get_string("path")) {
    // The path must pass text_ok and be absolute, starting with '/'.
    if (!text_ok(*path, kResumeMaxPath) || (*path)[0] != '/') return "path";
    if (!t.storage->multi_file() && path->back() == '/') return "path";
  }
  // File priorities are checked only when there is one byte per file. The level is the low seven
  // bits, so the part-file bit is ignored: 0x84 gives level 4. The level must be at most
  // kPriorityHigh and a multiple of 4.
  if (const std::string* prio = e.get_string("prio"); prio && prio->size() == t.storage->file_count())
    for (char c : *prio) {
      const uint8_t level = uint8_t(c) & 0x7F;
      if (level > kPriorityHigh || level % 4 != 0) return "prio";
    }
  if (const BencValue* label = e.find("label"); label && label->as_string() &&
                                                 !text_ok(*label->as_string(), kResumeMaxLabel))
    return "label";
  if (const BencValue::List* tiers = e.find("trackers") ? e.find("trackers")->as_list() : nullptr) {
    if (tiers->size() > kResumeMaxTrackers) return "trackers";
    for (const BencValue& tier : *tiers)
      if (!tracker_tier_ok(tier)) return "trackers";
  }
  if (const BencValue* bs = e.find("blocksize"); bs && bs->is_int() && !valid_block_size(*bs->as_int(), t.piece_length))
    return "blocksize";
  if (const BencValue::List* blocks = e.find("blocks") ? e.find("blocks")->as_list() : nullptr) {
    // More entries than pieces is refused. Each entry needs at least the 4-byte index, and the
    // index must be below piece_count.
    if (blocks->size() > t.piece_count) return "blocks";
    for (const BencValue& b : *blocks) {
      const std::string* s = b.as_string();
      if (!s || s->size() < 4) return "blocks";
      if (get_u32le(s->data()) >= t.piece_count) return "blocks";
    }
  }
  // A peers string whose length is not a multiple of 6 is ignored here and by apply_resume alike.
  // Otherwise no record may have a zero port or zero address.
  if (const std::string* peers = e.get_string("peers"); peers && peers->size() % 6 == 0)
    for (size_t i = 0; i < peers->size(); i += 6) {
      const uint16_t port = uint16_t(uint8_t((*peers)[i + 4]) | (uint8_t((*peers)[i + 5]) << 8));
      if (port == 0 || get_u32le(peers->data() + i) == 0) return "peers";
    }
  return {};
}

// The seed goals take the global defaults first, so they hold even when the entry is not a
// dictionary, belongs to another torrent or is refused.
ResumeApplied apply_resume(Torrent& t, const BencValue& e, const ResumeDefaults& defaults, int64_t now) {
  ResumeApplied out;
  t.wanted_seeding_time = defaults.seed_time;
  t.wanted_ratio = defaults.seed_ratio;
  if (!e.is_dict()) return out;

  // 1-2. The torrent it belongs to and where its data lies.
  const std::string* info = e.get_string_exact("info", Sha1Digest::size_bytes);
  const std::string* path = e.get_string("path");
  // An entry for another torrent or without a path is ignored entirely: restored and refused stay
  // false and bad_key stays empty.
  if (!info || !t.info_hash.matches(info->data()) || !path) return out;
  out.bad_key = first_bad_resume_value(t, e);
  // Only a bad path keeps the save location unchanged; any other bad key still lets the path
  // through before the refusal.
  const bool path_ok = out.bad_key != "path";
  if (path_ok) t.storage->set_base_path(os::utf8_to_utf16(*path));
  if (!out.bad_key.empty()) {
    // Nothing else of a damaged entry is trusted: the data is checked.
    out.refused = true;
    t.state &= uint8_t(~kStateChecked);
    return out;
  }

  // 3. Plain values.
  t.uploaded = uint64_t(e.get_int64("uploaded", 0));
  t.downloaded = uint64_t(e.get_int64("downloaded", 0));
  t.tracker_mode = uint8_t(e.get_int64("trackermode", 0));
  if (e.get_int64("moved", 0)) t.flags2 |= kFlag2CompletionDone;
  t.bandwidth_priority = uint8_t(e.get_int64("prio2", 1));
  t.rate_group.upload_limit = uint32_t(e.get_int64("upspeed", 0));
  t.rate_group.download_limit = uint32_t(e.get_int64("downspeed", 0));
  t.running_time = uint32_t(e.get_int64("runtime", 0));
  // Only the allowed bit comes from the entry. The private bit stays as the loaded torrent had it.
  t.dht_flags = uint8_t((t.dht_flags & kDhtPrivate) | (e.get_int64("dht", 1) & kDhtAllowed));
  t.seeding_time = uint32_t(e.get_int64("seedtime", 0));
  if (e.get_int64("superseed", 0)) t.flags2 |= kFlag2SuperSeeding;
  t.queue_order = int32_t(e.get_int64("order", -1));
  t.wanted_seeding_time = uint32_t(e.get_int64("wanted_seedtime", defaults.seed_time));
  t.wanted_ratio = uint32_t(e.get_int64("wanted_ratio", defaults.seed_ratio));
  if (e.get_int64("override_seedsettings", 0)) t.flags2 |= kFlag2OwnSeedGoals;
  if (const std::string* label = e.get_string("label")) t.label = os::utf8_to_utf16(*label);

  // 4. File priorities.
  if (const std::string* prio = e.get_string_exact("prio", t.storage->file_count()))
    for (size_t i = 0; i < prio->size(); ++i) {
      TorrentFile& f = t.storage->file(i);
      f.priority = uint8_t((*prio)[i]) & 0x0F;
      f.in_part_file = (uint8_t((*prio)[i]) & 0x80) != 0;
    }

  // 5. Known peers.
  const int64_t written = e.get_int64("time", 0);
  if (const std::string* peers = e.get_string("peers"); peers && peers->size() % 6 == 0)
    for (size_t i = 0; i < peers->size(); i += 6) {
      PeerReport r;
      r.address = get_u32le(peers->data() + i);
      r.port = int32_t(uint8_t((*peers)[i + 4]) | (uint8_t((*peers)[i + 5]) << 8));
      // Records that add_peer does not turn into an entry are skipped; every restored entry's
      // last_seen is pushed back by kResumePeerAgeing.
      AddedPeer a = add_peer(t, r, now);
      if (!a.entry) continue;
      a.entry->last_seen -= kResumePeerAgeing;
      if (now - written >= kResumeStaleAge) a.entry->stale = true;
    }

  // 6. What it has.
  bool have_taken = false;
  // "valid" is honoured only when the have bits were taken, so a valid flag without a matching
  // have string leaves the torrent unchecked.
  if (const std::string* have = e.get_string_exact("have", t.have.byte_count())) {
    have_taken = true;
    const Bitfield bits =
        Bitfield::from_bytes({reinterpret_cast<const uint8_t*>(have->data()), have->size()}, t.piece_count);
    bits.for_each_set([&](uint32_t piece) { t.mark_had(piece); });
    if (e.get_int64("valid", 0)) {
      t.state |= kStateChecked;
      t.flags2 |= kFlag2Untouched;
    }
  }

  // 7. Trackers.
  if (const BencValue::List* tiers = e.find("trackers") ? e.find("trackers")->as_list() : nullptr) {
    // A trackers list replaces the whole tracker set, so an empty list clears it. A tier that
    // yields no string URL is dropped.
    t.tracker_urls.clear();
    for (const BencValue& tier : *tiers) {
      std::vector<std::u16string> urls;
      if (const std::string* url = tier.as_string())
        urls.push_back(os::utf8_to_utf16(*url));
      else if (const BencValue::List* list = tier.as_list())
        for (const BencValue& u : *list)
          if (const std::string* s = u.as_string()) urls.push_back(os::utf8_to_utf16(*s));
      if (!urls.empty()) t.tracker_urls.push_back(std::move(urls));
    }
  }

  // 8-9. Half-finished pieces.
  const uint32_t block_size = entry_block_size(e, t.piece_length);
  const bool blocks_fit = block_size == t.block_size || t.partial_pieces.empty();
  if (blocks_fit) t.block_size = block_size;
  if (const BencValue::List* blocks = e.find("blocks") ? e.find("blocks")->as_list() : nullptr; blocks && blocks_fit) {
    std::set<uint32_t> seen;
    for (const BencValue& b : *blocks) {
      const std::string* s = b.as_string();
      // Entries of four bytes or fewer, out-of-range pieces, pieces already had and repeated
      // pieces are skipped; the first entry for a piece wins.
      if (!s || s->size() <= 4) continue;
      const uint32_t piece = get_u32le(s->data());
      if (piece >= t.piece_count || t.have.get(piece) || !seen.insert(piece).second) continue;
      PartialPiece& p = t.start_partial(piece);
      // The piece is started before the length check, so a bitmap of the wrong length leaves it
      // started with no block marked.
      if (s->size() != 4 + (size_t(p.blocks) + 7) / 8) continue;
      // The loop stops once one unreceived block remains, so a restored piece always has a block
      // left to receive. A 4-block piece with all four bits set gets 3 blocks restored.
      for (uint32_t j = 0; j < p.blocks && p.not_received > 1; ++j) {
        if (!((uint8_t((*s)[4 + j / 8]) >> (j % 8)) & 1)) continue;
        p.block_states[j] = kBlockRequested | kBlockReceived;
        // Smart ban skips blocks from this sender when blaming a failed piece.
        p.senders[j] = restored_block_sender();
        --p.not_requested;
        --p.not_received;
        t.bytes_had += t.block_length(piece, j);
      }
    }
  }

  // 10. Compact allocation's slot map.
  if (const std::string* map = e.get_string("physmap"))
    if (map->size() != size_t(2) * t.piece_count || !t.storage->load_slot_map_bytes(*map))
      t.state &= uint8_t(~kStateChecked);

  // The data of every piece called complete must still be there, whether
  // or not the entry was written as checked.
  if (have_taken) drop_pieces_not_on_disk(t);

  // A torrent that failed stays failed (and stopped) until it is started.
  if (const std::string* error = e.get_string("error"); error && !error->empty()) {
    // The text is cut to kResumeMaxErrorText bytes before conversion; an empty "error" leaves the
    // state alone.
    t.error_text = os::utf8_to_utf16(error->substr(0, kResumeMaxErrorText));
    t.state |= kStateError;
  }

  // 11. Priorities, quietly.
  t.recompute_priorities(true);
  out.restored = true;
  // Already range-checked to 0..2; the caller applies it after listing.
  out.started = int(e.get_int64("started", 0));
  return out;
}

}  // namespace vx
