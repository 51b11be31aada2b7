/*
 * Turns a GeneralInfo snapshot into the text of each General-pane field and supplies the table
 * that places those fields. kFields is indexed by GeneralField and gives each field's label,
 * group, row, column and the number of fields sharing its row. general_field_text picks a format
 * by field index and returns empty text for an unknown index. dht_status_text and
 * scrape_status_text test their flags in a fixed order, and the first case that matches decides
 * the line.
 */
#include "ui/general_info.h"

#include "base/format.h"
#include "base/units_text.h"

namespace vx::ui {

namespace {

// Order must follow the GeneralField enum, since the array is indexed by it; the last number is
// how many fields share the row: 3 in Transfer, 1 or 2 elsewhere.
constexpr std::array<GeneralFieldSpec, kGeneralFieldCount> kFields = {{
    {u"Time Elapsed:", 0, 0, 0, 3},
    {u"Downloaded:", 0, 1, 0, 3},
    {u"Uploaded:", 0, 2, 0, 3},
    {u"Seeds:", 0, 3, 0, 3},
    {u"Remaining:", 0, 0, 1, 3},
    {u"Download Speed:", 0, 1, 1, 3},
    {u"Upload Speed:", 0, 2, 1, 3},
    {u"Peers:", 0, 3, 1, 3},
    {u"Share Ratio:", 0, 0, 2, 3},
    {u"Down Limit:", 0, 1, 2, 3},
    {u"Up Limit:", 0, 2, 2, 3},
    {u"Wasted:", 0, 3, 2, 3},
    {u"Tracker URL:", 1, 0, 0, 1},
    {u"Tracker Status:", 1, 1, 0, 1},
    {u"Update In:", 1, 2, 0, 1},
    {u"DHT Status:", 1, 3, 0, 1},
    {u"Save As:", 2, 0, 0, 1},
    {u"Total Size:", 2, 1, 0, 2},
    {u"Pieces:", 2, 1, 1, 2},
    {u"Created On:", 2, 2, 0, 2},
    {u"Hash:", 2, 2, 1, 2},
    {u"Comment:", 2, 3, 0, 1},
}};

// Word i packs bytes 4i..4i+3 with the first byte highest, so bytes 01 02 03 04 give 0x01020304;
// words 0 to 4 cover the digest's 20 bytes in order.
uint32_t word(const Sha1Digest& h, int i) {
  return (uint32_t(h.bytes[size_t(4 * i)]) << 24) | (uint32_t(h.bytes[size_t(4 * i + 1)]) << 16) |
         (uint32_t(h.bytes[size_t(4 * i + 2)]) << 8) | uint32_t(h.bytes[size_t(4 * i + 3)]);
}

std::u16string count_line(uint32_t connected, uint32_t known, uint32_t swarm) {
  return wformat(u"%d of %d connected (%d in swarm)", connected, known, swarm);
}

}  // namespace

const std::array<GeneralFieldSpec, kGeneralFieldCount>& general_fields() { return kFields; }

std::u16string general_field_text(const GeneralInfo& g, int field) {
  switch (field) {
    case kGenElapsed: return format_duration(g.elapsed);
    case kGenDownloaded: return format_size(true, g.downloaded);
    case kGenUploaded: return format_size(true, g.uploaded);
    case kGenSeeds: return count_line(g.connected_seeds, g.known_seeds, g.swarm_seeds);
    // A time_left of 0 means no estimate and shows as empty.
    case kGenRemaining: return g.time_left == 0 ? u"" : format_duration(g.time_left);
    case kGenDownSpeed: return format_speed(g.download_rate);
    case kGenUpSpeed: return format_speed(g.upload_rate);
    case kGenPeers: return count_line(g.connected_peers, g.known_peers, g.swarm_peers);
    case kGenRatio: {
      if (g.downloaded == 0) return u"inf";
      // Ratio in thousandths: 3000 up and 2000 down give 1500. Nothing downloaded shows "inf"
      // instead of dividing by zero, and 1,000,000 thousandths (a ratio of 1000) or more also
      // shows "inf".
      const uint64_t ratio = g.uploaded * 1000 / g.downloaded;
      return ratio >= 1000000 ? u"inf" : wformat(u"%:.3d", uint32_t(ratio));
    }
    // A limit of 0 means none and shows as empty.
    case kGenDownLimit: return g.download_limit == 0 ? u"" : format_speed(g.download_limit);
    case kGenUpLimit: return g.upload_limit == 0 ? u"" : format_speed(g.upload_limit);
    case kGenWasted: return wformat(u"%s (%d hashfails)", format_size(false, g.wasted), g.hash_failures);
    case kGenTrackerUrl: return g.tracker_url;
    case kGenTrackerStatus: return g.tracker_status;
    case kGenUpdateIn:
      // Negative means not started; 0 means an announce is under way; otherwise minutes and
      // seconds, so 125 gives 2 and 5.
      if (g.update_in < 0) return u"";
      if (g.update_in == 0) return u"updating...";
      return wformat(u"%d:%.2d", g.update_in / 60, g.update_in % 60);
    case kGenDhtStatus: return g.dht_status;
    case kGenSaveAs: return g.save_as;
    case kGenTotalSize: {
      // The first size leaves out unwanted bytes: a total of 10 GB with 4 GB unwanted shows 6 GB,
      // and the full total is appended only when something is unwanted.
      std::u16string s = wformat(u"%s  (%s done)", format_size(true, g.total_size - g.unwanted_bytes),
                                 format_size(true, g.completed));
      if (g.unwanted_bytes > 0) s += wformat(u"  (%s total)", format_size(true, g.total_size));
      return s;
    }
    case kGenPieces: return wformat(u"%d x ", g.piece_count) + format_size(true, g.piece_length);
    // A creation time of 0 means unknown and shows as empty.
    case kGenCreated: return g.created == 0 ? u"" : format_date(g.created);
    case kGenHash:
      return wformat(u"%.8X %.8X %.8X %.8X %.8X", word(g.info_hash, 0), word(g.info_hash, 1), word(g.info_hash, 2),
                     word(g.info_hash, 3), word(g.info_hash, 4));
    case kGenComment: return g.comment;
    default: return u"";
  }
}

std::u16string dht_status_text(const DhtTorrentState& s) {
  // A private torrent says so even when the setting is off; after that come the setting, the
  // per-torrent switch and then the activity.
  if (s.is_private) return u"not allowed";
  if (!s.setting_on) return u"";
  if (!s.allowed) return u"disabled";
  std::u16string text;
  if (!s.started)
    text = u"inactive";
  else if (s.announcing)
    text = u"announcing...";
  else if (s.next_announce > 0) {
    // Rounds to the nearest minute: 89 s gives 119 / 60 = 1 and "1 minute", 90 s gives 2, and 29 s
    // gives "0 minutes".
    const uint32_t minutes = (s.next_announce + 30) / 60;
    text = wformat(u"announce in %d %s", minutes, minutes == 1 ? u"minute" : u"minutes");
  } else {
    text = u"waiting for announce...";
  }
  // The peer count is appended to whichever activity text was chosen.
  if (s.peers_found > 0) text += wformat(u" (got %d peers)", s.peers_found);
  return text;
}

// Scraping wins over every stored state, and state 2 wins over having counts; otherwise the text
// is empty.
std::u16string scrape_status_text(int scrape_state, bool scraping, bool has_counts) {
  if (scraping) return u"scraping";
  if (scrape_state == 2) return u"scrape not supported";
  if (has_counts) return u"scrape ok";
  return u"";
}

}  // namespace vx::ui
