/*
 * Describes the peer list's columns and turns a PeerRow into cell text and sort order.
 * peer_cell_text formats one column, and compare_peers gives a three-way order for a sort column,
 * falling back to the address. Both switch on the same column numbers that index kPeerColumns.
 */
#include "ui/peer_rows.h"

#include "base/format.h"
#include "base/units_text.h"
#include "net/peer_identity.h"

namespace vx::ui {

namespace {

// Indexed by column number. Each entry gives the header text, the default width and its flags.
constexpr ColumnInfo kPeerColumns[kPeerColumnCount] = {
    {u"IP", 130, 0},
    {u"Port", 50, kColumnHiddenByDefault},
    {u"Client", 120, 0},
    {u"Flags", 50, 0},
    {u"%", 50, 0},
    {u"Relevance", 65, kColumnHiddenByDefault},
    {u"Down speed", 80, 0},
    {u"Up speed", 80, 0},
    {u"Reqs", 50, 0},
    {u"Waited", 60, kColumnHiddenByDefault},
    {u"Uploaded", 80, 0},
    {u"Downloaded", 80, 0},
    {u"Hasherr", 50, kColumnHiddenByDefault},
    {u"|Peer dl.|Peer download rate", 60, 0},
    {u"MaxUp", 50, kColumnHiddenByDefault},
    {u"MaxDown", 50, kColumnHiddenByDefault},
    {u"Queued", 50, kColumnHiddenByDefault},
    {u"Inactive", 55, kColumnHiddenByDefault},
    {u"Debug", 55, kColumnHiddenByDefault},
};

// Rates below 100 show blank. Through counted_rate they also sort as 0, so small rates don't
// reorder rows.
std::u16string speed_or_empty(uint32_t rate) { return rate < 100 ? u"" : format_speed(rate); }
std::u16string number_or_empty(uint64_t v) { return v == 0 ? u"" : wformat(u"%Ld", int64_t(v)); }
uint32_t counted_rate(uint32_t rate) { return rate < 100 ? 0 : rate; }

// Three-way comparison that uses only the < operator.
template <class T>
int order(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

std::span<const ColumnInfo> peer_columns() { return kPeerColumns; }

// Example: only kPeerInterested and kPeerWeInterested set gives "UD". Adding kPeerWeChoke and
// kPeerChokesUs gives "ud". A peer neither interested nor choked by us adds '?', and the mirror
// case adds 'X'. The incoming and DHT letters follow after a space.
std::u16string peer_flags_text(uint8_t f) {
  std::u16string s;
  if (f & kPeerInterested)
    s += (f & kPeerWeChoke) ? u'u' : u'U';
  else if (!(f & kPeerWeChoke))
    s += u'?';
  if (f & kPeerWeInterested)
    s += (f & kPeerChokesUs) ? u'd' : u'D';
  else if (!(f & kPeerChokesUs))
    s += u'X';
  if (f & kPeerOptimistic) s += u'O';
  if (f & kPeerSnubbed) s += u'S';
  if (f & (kPeerIncoming | kPeerFromDht)) {
    s += u' ';
    if (f & kPeerIncoming) s += u'I';
    if (f & kPeerFromDht) s += u'D';
  }
  return s;
}

std::u16string peer_cell_text(const PeerRow& r, int column) {
  switch (column) {
    case kPeerColIp: {
      // A known host name wins. Otherwise the ASCII address text is widened one char at a time.
      if (!r.host.empty()) return r.host;
      const std::string ip = ip_text(r.address);
      return std::u16string(ip.begin(), ip.end());
    }
    case kPeerColPort: return r.port == kNoPeerPort ? u"" : wformat(u"%d", r.port);
    case kPeerColClient: return r.client;
    case kPeerColFlags: return peer_flags_text(r.flags);
    case kPeerColPercent: return wformat(u"%:.1d", r.have_permille);
    case kPeerColRelevance: return r.relevance < 0 ? u"" : wformat(u"%:.1d", r.relevance);
    case kPeerColDownSpeed: return speed_or_empty(r.download_rate);
    case kPeerColUpSpeed: return speed_or_empty(r.upload_rate);
    case kPeerColReqs:
      return r.our_requests == 0 && r.peer_requests == 0 ? u""
                                                          : wformat(u"%d | %d", r.our_requests, r.peer_requests);
    case kPeerColWaited: return r.waited < 0 ? u"" : wformat(u"%Ld", r.waited);
    case kPeerColUploaded: return r.uploaded == 0 ? u"" : format_size(true, r.uploaded);
    case kPeerColDownloaded: return r.downloaded == 0 ? u"" : format_size(true, r.downloaded);
    case kPeerColHasherr: return number_or_empty(r.hash_failures);
    case kPeerColPeerDl: return speed_or_empty(r.peer_download_rate);
    case kPeerColMaxUp: return number_or_empty(r.max_up);
    case kPeerColMaxDown: return number_or_empty(r.max_down);
    case kPeerColQueued: return number_or_empty(r.send_queued);
    case kPeerColInactive: return r.inactive == 0 ? u"" : format_duration(r.inactive);
    case kPeerColDebug: return wformat(u"%d|%d  %d", r.debug[0], r.debug[1], r.debug[2]);
    default: return u"";
  }
}

// IP and Debug compare only by address. Most numeric columns are negated, so larger values come
// first when ascending. descending flips the whole result, tie-break included.
int compare_peers(const PeerRow& a, const PeerRow& b, int column, bool descending) {
  int c = 0;
  switch (column) {
    case kPeerColIp:
    case kPeerColDebug: break;
    case kPeerColPort: c = order(a.port, b.port); break;
    // Maps the string comparison to -1, 0 or 1.
    case kPeerColClient: c = a.client.compare(b.client) < 0 ? -1 : (a.client == b.client ? 0 : 1); break;
    case kPeerColPercent: c = order(a.have_permille, b.have_permille); break;
    case kPeerColFlags: {
      // Example: flags 8 gives key 0, 9 gives 1, 0 gives 8 and 1 gives 9. So bit 3 sorts first,
      // then bit 0 within each group.
      const auto key = [](uint8_t f) { return (f & 1) + 8 * (1 - ((f >> 3) & 1)); };
      c = order(key(a.flags), key(b.flags));
      if (c == 0) c = order(a.flags & kPeerOptimistic, b.flags & kPeerOptimistic);
      break;
    }
    case kPeerColRelevance: c = -order(a.relevance, b.relevance); break;
    case kPeerColDownSpeed: c = -order(counted_rate(a.download_rate), counted_rate(b.download_rate)); break;
    case kPeerColUpSpeed: c = -order(counted_rate(a.upload_rate), counted_rate(b.upload_rate)); break;
    case kPeerColReqs: c = -order(a.our_requests, b.our_requests); break;
    case kPeerColWaited: c = -order(a.waited, b.waited); break;
    case kPeerColUploaded: c = -order(a.uploaded, b.uploaded); break;
    case kPeerColDownloaded: c = -order(a.downloaded, b.downloaded); break;
    case kPeerColHasherr: c = -order(a.hash_failures, b.hash_failures); break;
    case kPeerColPeerDl: c = -order(counted_rate(a.peer_download_rate), counted_rate(b.peer_download_rate)); break;
    case kPeerColMaxUp: c = -order(a.max_up, b.max_up); break;
    case kPeerColMaxDown: c = -order(a.max_down, b.max_down); break;
    case kPeerColQueued: c = -order(a.send_queued, b.send_queued); break;
    case kPeerColInactive: c = -order(a.inactive, b.inactive); break;
    default: break;
  }
  if (c == 0) c = order(a.address, b.address);
  return descending ? -c : c;
}

}  // namespace vx::ui
