// Datagrams from anyone to a running DHT node. The input is a series of
// records: two length bytes, a sender byte (which of a few addresses, and
// whether a second passes first), then the datagram. The node has requests
// out to those addresses, so replies can match. With the first byte 0 the
// rest is read as a saved dht.dat instead. Whatever arrives, the node never
// crashes and its table, requests and peer store stay within their bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/random.h"
#include "dht/dht_node.h"

namespace {

using namespace vx;

struct NullTransport : DhtTransport {
  void send(uint32_t, uint16_t, std::string_view datagram) override { sent_bytes += datagram.size(); }
  size_t sent_bytes = 0;
};

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t now = 1000;
  Mt19937 rng(1);
  NullTransport transport;
  DhtServices services;
  services.now = [&] { return now; };
  services.random = [&] { return rng.next(); };
  services.peers_found = [](const Sha1Digest&, std::span<const uint8_t> compact) { check(compact.size() % 6 == 0); };
  DhtNode node(transport, services);
  if (size > 0 && data[0] == 0) {
    node.load_state(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    check(node.table().contact_count() <= 161 * 17);
    return 0;
  }
  node.set_port(6881, 4096);
  node.set_bootstrap({{"10.0.0.1", 6881}, {"10.0.0.2", 6882}});
  for (int i = 0; i < 2; ++i) {
    ++now;
    node.tick();
  }
  const uint32_t senders[4] = {0x0A000001u, 0x0A000002u, 0x0A000003u, 0x7F000001u};
  size_t at = 1;  // the first byte chose the mode
  while (at + 3 <= size) {
    const size_t length = size_t(data[at]) << 8 | data[at + 1];
    const uint8_t sender = data[at + 2];
    at += 3;
    const size_t n = std::min(length, size - at);
    if (sender & 0x80) {
      now += (sender & 0x40) ? 31 : 1;
      node.tick();
    }
    node.receive(data + at, n, senders[sender & 3], uint16_t(6881 + ((sender >> 2) & 1)));
    at += n;
    check(node.table().contact_count() <= 161 * 17);
    check(node.outstanding_requests() <= kDhtMaxOutstanding);
    check(node.peer_store().tracked().size() <= kDhtMaxTrackedHashes);
  }
  for (int i = 0; i < 40; ++i) {
    now += 1;
    node.tick();
  }
  check(node.outstanding_requests() == 0 || node.port() != 0);
  return 0;
}
