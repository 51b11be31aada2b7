/*
 * Derives everything the list shows from a torrent. make_torrent_row copies the figures into a
 * TorrentRow while the caller holds the engine lock. cell_text, row_status_icon and compare_rows
 * then work from that row alone. compare_rows gives each column's first-click order, largest
 * figures first, and breaks ties by the case-folded name.
 */
#include "ui/torrent_row.h"

#include <QString>
#include <algorithm>

#include "base/format.h"
#include "base/units_text.h"
#include "engine/engine_services.h"
#include "engine/queue.h"
#include "engine/torrent.h"

namespace vx::ui {

namespace {

constexpr ColumnInfo kColumns[kTorrentColumnCount] = {
    {u"Name", 200, 0},
    {u"#", 22, 0},
    {u"Size", 60, 0},
    {u"Completed", 80, kColumnHiddenByDefault},
    {u"Downloaded", 80, kColumnHiddenByDefault},
    {u"Remaining", 80, kColumnHiddenByDefault},
    {u"Done", 54, 0},
    {u"Status", 100, 0},
    {u"Seeds", 60, 0},
    {u"Peers", 60, 0},
    {u"Down speed", 80, 0},
    {u"Up speed", 80, 0},
    {u"ETA", 55, 0},
    {u"Uploaded", 80, 0},
    {u"Ratio", 45, 0},
    {u"|Avail.|Availability", 45, 0},
    {u"Label", 70, 0},
    {u"Tracker", 70, kColumnHiddenByDefault},
    {u"Debug", 60, kColumnHiddenByDefault},
};

// Negative when a is larger, so sizes, rates and counts put the largest first in the first-click
// order.
template <class T>
int larger_first(T a, T b) {
  return a > b ? -1 : (a < b ? 1 : 0);
}

int text_order(std::u16string_view a, std::u16string_view b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

std::span<const ColumnInfo> torrent_columns() { return kColumns; }

std::u16string fold_case(std::u16string_view text) {
  return QString::fromStdU16String(std::u16string(text)).toCaseFolded().toStdU16String();
}

// Floors (queue order - 6) / 2 for both signs: order 9 gives 1, 6 and 7 give 0, 5 and 4 give -1,
// and 3 gives -2.
int32_t queue_number_of(int32_t queue_order) {
  const int32_t d = queue_order - 6;
  return d >= 0 ? d / 2 : -((-d + 1) / 2);
}

// The checks run in priority order: an error shows over checking, checking over started, and
// started over queued. Progress counts thousandths, so only 1000 is complete. A stopped incomplete
// row shares index 2 with checking.
int row_status_icon(uint8_t state, uint32_t progress, bool trackers_failing) {
  const bool complete = progress == 1000;
  if (state & kRowError) return 6;
  if (state & kRowChecking) return 2;
  if (state & kRowStarted) {
    if (state & kRowPaused) return 3;
    if (trackers_failing) return complete ? 5 : 4;
    return complete ? 1 : 0;
  }
  if (state & kRowQueued) return complete ? 9 : 8;
  return complete ? 7 : 2;
}

std::u16string tracker_host(std::u16string_view url) {
  std::u16string_view rest = url;
  const std::u16string_view scheme = u"http://";
  if (rest.size() >= scheme.size() && fold_case(rest.substr(0, scheme.size())) == scheme)
    rest.remove_prefix(scheme.size());
  rest = rest.substr(0, rest.find(u'/'));
  rest = rest.substr(0, rest.find(u':'));
  return std::u16string(rest);
}

TorrentRow make_torrent_row(const Torrent& t, const QueueConfig& queue, bool with_availability) {
  TorrentRow r;
  r.id = t.info_hash;
  r.name = t.name();
  r.name_key = fold_case(r.name);
  r.total_size = t.total_size();
  r.completed = t.bytes_had;
  r.downloaded = t.downloaded;
  r.uploaded = t.uploaded;
  // Both subtractions clamp at zero: a total of 100 with 30 unwanted and 80 had gives wanted 70
  // and remaining 0.
  const uint64_t wanted = r.total_size > t.unwanted_bytes ? r.total_size - t.unwanted_bytes : 0;
  r.remaining = wanted > r.completed ? wanted - r.completed : 0;
  r.progress = t.progress();
  const PeerCounts counts = t.peer_counts();
  r.connected_seeds = counts.connected_seeds;
  r.connected_peers = counts.connected_peers;
  TrackerCounts tracker;
  if (const auto& f = t.services().ticker.hooks.tracker_counts) tracker = f(t);
  // The swarm figures take the larger of the tracker's report and the counts the peers made known.
  r.swarm_seeds = std::max(tracker.seeds, counts.known_seeds);
  r.swarm_peers = std::max(tracker.leechers, counts.known_peers);
  r.download_rate = t.download_rate;
  r.upload_rate = t.upload_rate;
  const int64_t left = time_left(t, queue);
  // Non-positive estimates become 0, which the ETA column shows as empty; longer ones clamp to the
  // 32-bit field.
  r.time_left = left > 0 ? uint32_t(std::min<int64_t>(left, UINT32_MAX)) : 0;
  r.ratio = t.share_ratio();
  r.availability = with_availability ? int64_t(t.availability()) : -1;
  r.status = torrent_status_text(t);
  // Only the five kRow bits are kept, so other torrent state bits do not reach the row.
  r.state = t.state & (kRowStarted | kRowChecking | kRowError | kRowPaused | kRowQueued);
  r.super_seeding = (t.flags2 & kFlag2SuperSeeding) != 0;
  r.queue_number = queue_number_of(t.queue_order);
  r.below_seed_goal = goal_not_reached(t, queue) && (t.state & (kStateRunning | kStateQueued)) != 0;
  if (t.label) r.label = *t.label;
  // The first URL stands for the first working one until trackers report.
  for (const auto& tier : t.tracker_urls)
    if (!tier.empty()) {
      r.tracker_url = tier.front();
      break;
    }
  r.status_icon = row_status_icon(r.state, r.progress, r.trackers_failing);
  r.bandwidth_priority = t.bandwidth_priority;
  r.save_path = t.storage ? t.storage->base_path() : std::u16string();
  r.debug_counter = uint32_t(t.connections.size());
  return r;
}

std::u16string cell_text(const TorrentRow& r, int column) {
  switch (column) {
    case kColName: return r.name;
    case kColQueue:
      // A positive queue number is shown; otherwise an asterisk marks a torrent below its seed
      // goal, else the cell is empty.
      if (r.queue_number > 0) return wformat(u"%d", r.queue_number);
      return r.below_seed_goal ? u"*" : u"";
    case kColSize: return format_size(true, r.total_size);
    case kColCompleted: return format_size(true, r.completed);
    case kColDownloaded: return format_size(true, r.downloaded);
    case kColRemaining: return format_size(true, r.remaining);
    case kColDone: return wformat(u"%:.1d %%", r.progress);
    case kColStatus: return r.status;
    case kColSeeds: return wformat(u"%d (%d)", r.connected_seeds, r.swarm_seeds);
    case kColPeers: return wformat(u"%d (%d)", r.connected_peers, r.swarm_peers);
    case kColDownSpeed: return format_speed(r.download_rate);
    case kColUpSpeed: return format_speed(r.upload_rate);
    case kColEta: return r.time_left ? format_duration(r.time_left) : u"";
    case kColUploaded: return format_size(true, r.uploaded);
    // The ratio is in thousandths, so 1000000 (a ratio of 1000) and above read inf.
    case kColRatio: return r.ratio >= 1000000 ? u"inf" : wformat(u"%:.3d", r.ratio);
    case kColAvailability:
      if (r.availability < 0) return u"";
      // The 16.16 value splits into whole copies and thousandths: 0x18000 gives 1 and (0x8000 *
      // 1000) / 65536 = 500.
      return wformat(u"%d.%.3d", uint32_t(r.availability >> 16),
                     uint32_t(((r.availability & 0xFFFF) * 1000) / 65536));
    case kColLabel: return r.label;
    case kColTracker: return tracker_host(r.tracker_url);
    case kColDebug: return wformat(u"%d", r.debug_counter);
    default: return u"";
  }
}

int compare_rows(const TorrentRow& a, const TorrentRow& b, int column, bool descending) {
  int c = 0;
  switch (column) {
    case kColQueue:
      // Queue numbers compare as unsigned, so 0 sorts first, positive numbers follow in order and
      // negative ones come last. Ties put rows below their seed goal first, then started rows.
      c = uint32_t(a.queue_number) < uint32_t(b.queue_number)   ? -1
          : uint32_t(a.queue_number) > uint32_t(b.queue_number) ? 1
                                                                : 0;
      if (c == 0) c = int(b.below_seed_goal) - int(a.below_seed_goal);
      if (c == 0) c = int(bool(b.state & kRowStarted)) - int(bool(a.state & kRowStarted));
      break;
    case kColSize: c = larger_first(a.total_size, b.total_size); break;
    case kColCompleted: c = larger_first(a.completed, b.completed); break;
    case kColDownloaded: c = larger_first(a.downloaded, b.downloaded); break;
    case kColRemaining: c = larger_first(a.remaining, b.remaining); break;
    case kColUploaded: c = larger_first(a.uploaded, b.uploaded); break;
    case kColDone: c = larger_first(a.progress, b.progress); break;
    case kColSeeds: c = larger_first(a.connected_seeds, b.connected_seeds); break;
    case kColPeers: c = larger_first(a.connected_peers, b.connected_peers); break;
    case kColDownSpeed: c = larger_first(a.download_rate, b.download_rate); break;
    case kColUpSpeed: c = larger_first(a.upload_rate, b.upload_rate); break;
    case kColRatio: c = larger_first(a.ratio, b.ratio); break;
    // As unsigned, the -1 of an uncomputed availability becomes the largest value and sorts first.
    case kColAvailability: c = larger_first(uint32_t(a.availability), uint32_t(b.availability)); break;
    case kColEta: c = -larger_first(a.time_left, b.time_left); break;
    // Text columns swap the operands, so their first click gives reverse alphabetical order of the
    // folded text. Tracker compares the whole URL, not the host the column shows.
    case kColStatus: c = text_order(fold_case(b.status), fold_case(a.status)); break;
    case kColLabel: c = text_order(fold_case(b.label), fold_case(a.label)); break;
    case kColTracker: c = text_order(fold_case(b.tracker_url), fold_case(a.tracker_url)); break;
    default: break;  // Name, Debug: the names below
  }
  // The name tie-break sits inside the negation, so a descending sort reverses the names too.
  if (c == 0) c = text_order(a.name_key, b.name_key);
  return descending ? -c : c;
}

}  // namespace vx::ui
