// Embedded tracker: any bytes a client sends on the peer port are read as
// one request within the line bounds, and any request target is answered
// with a well-formed reply; the tables never exceed their limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/bencode.h"
#include "net/buffer_chain.h"
#include "web/embedded_tracker.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The bencoded body after the header, which must parse.
void check_reply(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) return;
  const size_t body = reply.find("\r\n\r\n");
  check(body != std::string::npos);
  check(vx::BencValue::parse_whole(std::string_view(reply).substr(body + 4)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t now = 1000;
  uint32_t next = 7;
  vx::TrackerLimits limits;
  limits.max_line = 512;
  limits.max_header_lines = 8;
  limits.max_peers_per_torrent = 4;
  limits.max_torrents = 3;
  vx::EmbeddedTracker tracker(limits, [&] { return now; }, [&] { return next = next * 1103515245u + 12345u; });

  // The input as it would arrive, in two reads split at its first byte's value.
  vx::BufferChain chain;
  vx::TrackerRequestParser parser(tracker.limits());
  const size_t split = size > 0 ? std::min<size_t>(data[0], size) : 0;
  chain.append_copy(data, split);
  auto outcome = parser.consume(chain);
  if (outcome == vx::TrackerRequestParser::Outcome::need_more) {
    chain.append_copy(data + split, size - split);
    outcome = parser.consume(chain);
  }
  if (outcome == vx::TrackerRequestParser::Outcome::complete) {
    check(parser.target().size() <= limits.max_line);
    check_reply(tracker.handle_request(parser.target(), 0x7F000001));
  }
  if (outcome == vx::TrackerRequestParser::Outcome::need_more) check(chain.size() <= limits.max_line);

  // The whole input as a query, several times from a few addresses, so
  // that peers are created, updated, stopped and expired.
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  for (uint32_t address = 1; address <= 3; ++address) {
    check(vx::BencValue::parse_whole(tracker.announce(query, address)).has_value());
    now += 300;
  }
  check(vx::BencValue::parse_whole(tracker.scrape(query)).has_value());
  tracker.expire();
  check(tracker.torrent_count() <= limits.max_torrents);
  for (const vx::TrackerStatusRow& row : tracker.status()) {
    const vx::TrackedTorrent* t = tracker.find(row.info_hash);
    check(t != nullptr && t->peers.size() <= limits.max_peers_per_torrent);
    check(row.seeds + row.leechers <= t->peers.size());
  }
  return 0;
}
