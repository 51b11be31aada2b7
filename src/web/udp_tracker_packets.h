#pragma once
// The packets of the UDP tracker protocol: connect, announce, scrape and
// error, all fields big-endian. Pure functions over outside bytes; any
// thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/sha1.h"
#include "web/tracker_url.h"

namespace vx {

inline constexpr uint64_t kUdpTrackerProtocolId = 0x41727101980ULL;

namespace udp_action {
inline constexpr uint32_t connect = 0;
inline constexpr uint32_t announce = 1;
inline constexpr uint32_t scrape = 2;
inline constexpr uint32_t error = 3;
}  // namespace udp_action

// The protocol numbers its events differently from HTTP's order.
uint32_t udp_event_code(uint8_t event);

std::vector<uint8_t> udp_connect_packet(uint32_t transaction);
std::vector<uint8_t> udp_announce_packet(uint64_t connection, uint32_t transaction, const AnnounceParams& p);
std::vector<uint8_t> udp_scrape_packet(uint64_t connection, uint32_t transaction, const Sha1Digest& info_hash);

struct UdpTrackerReply {
  uint32_t action = 0;
  uint32_t transaction = 0;
  uint64_t connection = 0;  // connect
  uint32_t interval = 0;    // announce
  uint32_t leechers = 0;    // announce, scrape
  uint32_t seeders = 0;     // announce, scrape
  uint32_t completed = 0;   // scrape
  std::string peers;        // announce: 6 bytes per peer, may be of a bad length
  std::string message;      // error
};

// The reply header and the fields its action carries; nothing when the
// datagram is too short for them or the action is unknown.
std::optional<UdpTrackerReply> parse_udp_tracker_reply(std::span<const uint8_t> datagram);

}  // namespace vx
