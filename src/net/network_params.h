#pragma once
// Network settings that the settings code copies in as one record. The first
// six words drive the bandwidth limiter, the proxy fields the HTTP client.
#include <cstdint>
#include <string>

namespace vx {

struct NetworkParams {
  uint32_t send_unit = 1460;            // TCP segment size limited sends round to
  uint32_t upload_limit = 0;            // bytes per second, 0 = unlimited
  uint32_t min_send_queue = 200;        // bytes queued before a stream counts as sending
  uint32_t download_limit = 0;          // bytes per second, 0 = unlimited
  uint32_t download_catchup_step = 200; // allowance an idle stream keeps ready
  uint32_t low_rate_floor = 500;        // smallest rate a ceiling follows
  uint32_t proxy_type = 0;              // 0 = none, else the proxy_type setting + 1
  uint32_t proxy_port = 8000;
  std::u16string proxy_host;            // trimmed, cut at the first colon
  uint32_t low_cpu = 0;                 // net.low_cpu (low byte)

  bool operator==(const NetworkParams&) const = default;
};

}  // namespace vx
