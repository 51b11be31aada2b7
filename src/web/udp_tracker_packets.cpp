/*
 * Builds the big-endian datagrams of the UDP tracker protocol and parses replies into a
 * UdpTrackerReply whose filled fields depend on the action. Each request begins with a 16-byte
 * header of connection id, action and transaction.
 */
#include "web/udp_tracker_packets.h"

#include <algorithm>

#include "base/endian.h"

namespace vx {

// The protocol swaps the codes for started and completed; any other event, 0 included, goes out as
// 0.
uint32_t udp_event_code(uint8_t event) {
  switch (event) {
    case 1: return 2;  // started
    case 2: return 1;  // completed
    case 3: return 3;  // stopped
    default: return 0;
  }
}

std::vector<uint8_t> udp_connect_packet(uint32_t transaction) {
  // The fixed protocol id stands where a connection id would go.
  std::vector<uint8_t> p(16);
  write_be64(&p[0], kUdpTrackerProtocolId);
  write_be32(&p[8], udp_action::connect);
  write_be32(&p[12], transaction);
  return p;
}

std::vector<uint8_t> udp_announce_packet(uint64_t connection, uint32_t transaction, const AnnounceParams& a) {
  // The two 20-byte hashes sit at 16 and 36, then come three 64-bit counters, then event, ip, key
  // and numwant, with the 2-byte port at 96.
  std::vector<uint8_t> p(98);
  write_be64(&p[0], connection);
  write_be32(&p[8], udp_action::announce);
  write_be32(&p[12], transaction);
  std::copy(a.info_hash.bytes.begin(), a.info_hash.bytes.end(), &p[16]);
  std::copy(a.peer_id.bytes.begin(), a.peer_id.bytes.end(), &p[36]);
  write_be64(&p[56], a.downloaded);
  write_be64(&p[64], a.left);
  write_be64(&p[72], a.uploaded);
  write_be32(&p[80], udp_event_code(a.event));
  write_be32(&p[84], a.ip);
  write_be32(&p[88], a.key);
  // A negative numwant goes out as its bit pattern, so -1 becomes 0xFFFFFFFF.
  write_be32(&p[92], uint32_t(a.numwant));
  write_be16(&p[96], a.port);
  return p;
}

std::vector<uint8_t> udp_scrape_packet(uint64_t connection, uint32_t transaction, const Sha1Digest& info_hash) {
  std::vector<uint8_t> p(36);
  write_be64(&p[0], connection);
  write_be32(&p[8], udp_action::scrape);
  write_be32(&p[12], transaction);
  std::copy(info_hash.bytes.begin(), info_hash.bytes.end(), &p[16]);
  return p;
}

std::optional<UdpTrackerReply> parse_udp_tracker_reply(std::span<const uint8_t> d) {
  if (d.size() < 8) return std::nullopt;
  UdpTrackerReply r;
  r.action = read_be32(&d[0]);
  r.transaction = read_be32(&d[4]);
  switch (r.action) {
    case udp_action::connect:
      if (d.size() < 16) return std::nullopt;
      r.connection = read_be64(&d[8]);
      return r;
    case udp_action::announce:
      // Everything after the 20-byte header is taken as peers, without a length check here.
      if (d.size() < 20) return std::nullopt;
      r.interval = read_be32(&d[8]);
      r.leechers = read_be32(&d[12]);
      r.seeders = read_be32(&d[16]);
      r.peers.assign(reinterpret_cast<const char*>(d.data()) + 20, d.size() - 20);
      return r;
    case udp_action::scrape:
      if (d.size() < 20) return std::nullopt;
      // Scrape replies give seeders, completed and leechers in that order. Only the first triple
      // is read, since one hash is asked for.
      r.seeders = read_be32(&d[8]);
      r.completed = read_be32(&d[12]);
      r.leechers = read_be32(&d[16]);
      return r;
    case udp_action::error:
      // Bounded: a status line, not a document.
      r.message.assign(reinterpret_cast<const char*>(d.data()) + 8, std::min<size_t>(d.size() - 8, 512));
      return r;
    default: return std::nullopt;
  }
}

}  // namespace vx
