#pragma once
// Reading what trackers answer: the bencoded announce and scrape replies of
// HTTP trackers. Pure functions over outside bytes; no state, any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha1.h"
#include "engine/add_peer.h"

namespace vx {

// Peers taken from one reply at most (we ask for 200); the rest are
// dropped so a hostile tracker cannot flood the peer list.
inline constexpr size_t kMaxPeersPerReply = 1000;

inline constexpr std::u16string_view kInvalidDataText = u"Tracker sending invalid data.";
inline constexpr std::u16string_view kBadFormatText = u"Tracker reply in bad format";
inline constexpr std::u16string_view kFailureText = u"Failure: %s";
inline constexpr std::u16string_view kBadPeersLengthText = u"Peers field is of invalid length";
inline constexpr std::u16string_view kNoPeersText = u"Tracker reply has no peers field";
inline constexpr std::u16string_view kWorkingText = u"working";

enum class ReplyOutcome : uint8_t {
  ok,
  not_bencoded,      // "Tracker sending invalid data."
  not_dictionary,    // "Tracker reply in bad format"
  failure,           // "Failure: %s"
  bad_peers_length,  // "Peers field is of invalid length"
  no_peers,          // "Tracker reply has no peers field"
};

struct AnnounceReply {
  ReplyOutcome outcome = ReplyOutcome::not_bencoded;
  std::u16string failure_reason;
  std::optional<std::u16string> warning;
  std::optional<int64_t> interval;
  std::optional<int64_t> min_interval;
  int64_t complete = -1;  // -1: not reported
  int64_t incomplete = 0;
  std::vector<PeerReport> peers;
  size_t peers_dropped = 0;  // beyond kMaxPeersPerReply
};

// An announce reply body (trailing bytes after the dictionary allowed).
// Dictionary-model peers carrying `own_peer_id` are skipped.
AnnounceReply parse_announce_reply(std::string_view body, const Sha1Digest& own_peer_id);

// Compact peers: 6 bytes each, IPv4 address and port in network order.
// Nothing when the length is not a multiple of 6.
std::optional<std::vector<PeerReport>> parse_compact_peers(std::string_view bytes, size_t max_peers,
                                                           size_t* dropped = nullptr);

// The status text of a reply that was not good (empty for ok).
std::u16string reply_status_text(const AnnounceReply& reply);

struct ScrapeCounts {
  int64_t complete = 0;
  int64_t incomplete = 0;
};
// A scrape reply's counts: the "files" entry of `info_hash` when listed,
// else the first entry. Nothing for a body that gives no counts.
std::optional<ScrapeCounts> parse_scrape_reply(std::string_view body, const Sha1Digest& info_hash);

}  // namespace vx
