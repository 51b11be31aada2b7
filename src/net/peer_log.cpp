#include "net/peer_log.h"

#include <atomic>
#include <mutex>

#include "base/log.h"
#include "platform/socket.h"

namespace vx {

namespace {

std::atomic<uint32_t> g_mask{0};
std::atomic<uint32_t> g_filter{0};
std::mutex g_namer_mutex;
std::function<std::u16string(const Sha1Digest&)> g_namer;

std::u16string default_name(const Sha1Digest& id) {
  std::u16string name;
  for (size_t i = 0; i < 8; ++i) {
    uint8_t c = id.bytes[i];
    if (c >= 0x20 && c < 0x7F) name.push_back(static_cast<char16_t>(c));
  }
  return name;
}

}  // namespace

uint32_t peer_log_mask() { return g_mask.load(std::memory_order_relaxed); }
void set_peer_log_mask(uint32_t mask) { g_mask.store(mask, std::memory_order_relaxed); }
uint32_t peer_log_filter() { return g_filter.load(std::memory_order_relaxed); }
void set_peer_log_filter(uint32_t address) { g_filter.store(address, std::memory_order_relaxed); }

void set_peer_client_namer(std::function<std::u16string(const Sha1Digest&)> namer) {
  std::lock_guard guard(g_namer_mutex);
  g_namer = std::move(namer);
}

std::u16string peer_client_name(const Sha1Digest& peer_id) {
  {
    std::lock_guard guard(g_namer_mutex);
    if (g_namer) return g_namer(peer_id);
  }
  return default_name(peer_id);
}

void peer_log_write(const PeerLogSource& who, std::u16string_view message) {
  uint32_t filter = peer_log_filter();
  if (filter != 0 && filter != who.address) return;
  std::u16string line = wformat(u"%-16s: ", os::ipv4_to_text(who.address));
  if (who.peer_id) wappend_format(line, u"[%-15S]: ", peer_client_name(*who.peer_id));
  line.append(message);
  if (line.size() > peer_log_line_limit) line.resize(peer_log_line_limit);
  log_text(line);
}

}  // namespace vx
