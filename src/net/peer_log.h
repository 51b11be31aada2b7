#pragma once
// The peer-traffic log: one line per protocol event, switched by category
// bits (the Logger pane's menu sets them) and optionally limited to one
// peer's address. Lines read "a.b.c.d         : [Client name    ]: text".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/sha1.h"

namespace vx {

namespace peer_log_bit {
inline constexpr uint32_t keepalive = 1u << 0;           // "Send Keepalive", "Got KeepAlive"
inline constexpr uint32_t requesting = 1u << 1;          // "Requesting %d: %d->%d"
inline constexpr uint32_t cancelling = 1u << 2;          // "Cancelling %d: %d->%d"
inline constexpr uint32_t send_have = 1u << 3;           // "Send Have %d"
inline constexpr uint32_t send_choke = 1u << 4;          // "Send Choke", "Send Unchoke"
inline constexpr uint32_t send_interest = 1u << 5;       // "Send Interested", "Send Not Interested"
inline constexpr uint32_t sending_piece = 1u << 6;       // "Sending Piece %d:%d->%d"
inline constexpr uint32_t bad_request = 1u << 7;         // refused or ignored requests
inline constexpr uint32_t got_request = 1u << 8;         // "Got Request: %d:%d->%d"
inline constexpr uint32_t got_cancel = 1u << 9;          // "Got Cancel: %d:%d->%d"
inline constexpr uint32_t cancel_unrequested = 1u << 10; // "Got Cancel Unrequested: %d:%d->%d"
inline constexpr uint32_t got_piece = 1u << 11;          // "Got Piece: %d:%d->%d"
inline constexpr uint32_t piece_unrequested = 1u << 12;  // "Got Piece Unrequested: %d:%d->%d"
inline constexpr uint32_t got_choke = 1u << 13;          // "Got Choke", "Got Unchoke"
inline constexpr uint32_t got_interest = 1u << 14;       // "Got Interested", "Got Not Interested"
inline constexpr uint32_t got_have = 1u << 15;           // "Got Have %d"
inline constexpr uint32_t bad_have = 1u << 16;           // "Got Bad Have %d"
inline constexpr uint32_t connection = 1u << 17;         // "Handshake completed", "Disconnect: ..."
inline constexpr uint32_t aggregated = 1u << 18;         // "Sending %d bytes of aggregated data"
inline constexpr uint32_t connecting = 1u << 20;         // "Connecting: port %d"
inline constexpr uint32_t incoming = 1u << 21;           // "Incoming connection from %s"
inline constexpr uint32_t piece_complete = 1u << 23;     // "%s: Piece %d complete"
}  // namespace peer_log_bit

// The category mask and the address filter (host order, 0 = every peer).
// Any thread may change them.
uint32_t peer_log_mask();
void set_peer_log_mask(uint32_t mask);
uint32_t peer_log_filter();
void set_peer_log_filter(uint32_t address);
inline bool peer_log_on(uint32_t category) { return (peer_log_mask() & category) != 0; }

// Who a line is about. The client name is shown once the peer id is known.
struct PeerLogSource {
  uint32_t address = 0;
  const Sha1Digest* peer_id = nullptr;  // null before the handshake completed
};

// Lines are at most this many characters; longer ones are cut.
inline constexpr size_t peer_log_line_limit = 1023;

// Writes one line to the log store, unless the address filter excludes it.
void peer_log_write(const PeerLogSource& who, std::u16string_view message);

template <class... A>
void peer_log(uint32_t category, const PeerLogSource& who, std::u16string_view fmt, const A&... args) {
  if (!peer_log_on(category)) return;
  peer_log_write(who, wformat(fmt, args...));
}

}  // namespace vx
