/*
 * Keeps the log's category mask and address filter in relaxed atomics that any thread may set, and
 * builds each accepted line from the padded address, the client name once known, and the message.
 */
#include "net/peer_log.h"

#include <atomic>

#include "base/log.h"
#include "net/peer_identity.h"
#include "platform/socket.h"

namespace vx {

namespace {

std::atomic<uint32_t> g_mask{0};
std::atomic<uint32_t> g_filter{0};

}  // namespace

uint32_t peer_log_mask() { return g_mask.load(std::memory_order_relaxed); }
void set_peer_log_mask(uint32_t mask) { g_mask.store(mask, std::memory_order_relaxed); }
uint32_t peer_log_filter() { return g_filter.load(std::memory_order_relaxed); }
void set_peer_log_filter(uint32_t address) { g_filter.store(address, std::memory_order_relaxed); }

void peer_log_write(const PeerLogSource& who, std::u16string_view message) {
  uint32_t filter = peer_log_filter();
  // A filter of 0 passes every peer; otherwise only lines about that exact address are written.
  if (filter != 0 && filter != who.address) return;
  std::u16string line = wformat(u"%-16s: ", os::ipv4_to_text(who.address));
  if (who.peer_id) wappend_format(line, u"[%-15S]: ", client_name(*who.peer_id));
  line.append(message);
  if (line.size() > peer_log_line_limit) line.resize(peer_log_line_limit);
  log_text(line);
}

}  // namespace vx
