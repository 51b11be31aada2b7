// Datagrams from a UDP tracker: the packet parser, and the client fed a
// connect reply and then an announce reply made of the input (with our
// transaction id put in place so the input reaches the reply handling).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/endian.h"
#include "web/udp_tracker_client.h"
#include "web/udp_tracker_packets.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint32_t kTracker = 0x7F000001;
constexpr uint16_t kPort = 6969;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vx::parse_udp_tracker_reply({data, size});

  std::vector<std::vector<uint8_t>> sent;
  std::optional<vx::UdpTrackerResult> result;
  int64_t now = 0;
  vx::UdpTrackerClient::Services s;
  s.send = [&](uint32_t, uint16_t, std::span<const uint8_t> d) {
    sent.emplace_back(d.begin(), d.end());
    return 0;
  };
  s.now_ms = [&] { return now; };
  s.random = [] { return 0x01020304u; };
  vx::UdpTrackerClient client(std::move(s));
  vx::AnnounceParams p;
  p.event = 1;
  client.announce({"127.0.0.1", kPort}, p, [&](const vx::UdpTrackerResult& r) { result = r; });
  check(sent.size() == 1);

  // The input as it comes, then with our transaction id, twice (the connect
  // exchange and the announce).
  client.on_datagram({data, size}, kTracker, kPort);
  for (int round = 0; round < 2 && !result; ++round) {
    std::vector<uint8_t> d(data, data + size);
    if (d.size() >= 8) vx::write_be32(&d[4], 0x01020304u);
    client.on_datagram(d, kTracker, kPort);
  }
  if (result) {
    check(result->peers.size() % 6 == 0);
    check(!result->failure || result->failure->size() <= 512);
  }
  // Time runs out for whatever is left; the client must end every request.
  for (int i = 0; i < 1000 && client.pending() > 0; ++i) {
    now += 60000;
    client.tick();
  }
  check(client.pending() == 0);
  check(result.has_value());
  return 0;
}
