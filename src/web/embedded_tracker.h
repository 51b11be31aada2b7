#pragma once
// The embedded tracker: a minimal HTTP tracker answering announces and
// scrapes that arrive on the peer listening port. It keeps its own tables of
// info hashes and announcing peers, independent of the torrents the client
// downloads, and accepts any info hash up to its limits.
//
// Threads: everything runs on the network thread under the engine lock,
// except status(), which the window reads under the same lock.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sha1.h"
#include "net/stream_connection.h"

namespace vx {

class BufferChain;
class PeerConnection;

// Bounds on what outside clients can make the tracker hold.
struct TrackerLimits {
  size_t max_line = 8192;            // request and header lines, bytes
  size_t max_header_lines = 100;
  uint16_t timeout_seconds = 30;     // per connection, from its first byte
  size_t max_connections = 256;      // open at once; more are closed at once
  size_t max_peers_per_torrent = 1000;
  size_t max_torrents = 10000;
  size_t max_scrape_hashes = 1000;   // entries in one scrape reply
};

inline constexpr int64_t kTrackerAnnounceInterval = 600;  // also the peer expiry age
inline constexpr size_t kTrackerReplyPeers = 50;
inline constexpr int kTrackerExpiryMinutes = 20;

enum class TrackerEvent : uint8_t { none = 0, started = 1, completed = 2, stopped = 3 };

struct TrackedPeer {
  uint32_t address = 0;  // of the announcing connection, host order
  uint16_t port = 0;
  int64_t last_announce = 0;
  TrackerEvent last_event = TrackerEvent::none;
  bool seed = false;
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint64_t left = 0;
  Sha1Digest peer_id;
};

struct TrackedTorrent {
  Sha1Digest info_hash;
  std::vector<TrackedPeer> peers;
  uint32_t seeds = 0;  // peers whose last announce had left 0 and was not "stopped"
  uint32_t announces = 0;
  uint32_t completed = 0;
};

// One line of the tracker's status (the later tracker pane shows these).
struct TrackerStatusRow {
  Sha1Digest info_hash;
  uint32_t seeds = 0;
  uint32_t leechers = 0;  // peers not stopped and not seeds
  uint32_t announces = 0;
  uint32_t completed = 0;
};

struct TrackerCounters {
  uint64_t requests = 0;   // complete requests answered
  uint64_t rejected = 0;   // invalid, over-long, timed out or refused connections
  size_t open_connections = 0;
};

// A parsed announce query.
struct AnnounceQuery {
  std::optional<Sha1Digest> info_hash;
  std::optional<Sha1Digest> peer_id;
  std::optional<uint16_t> port;  // none when missing or not 1 to 65535
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  uint64_t left = 0;
  TrackerEvent event = TrackerEvent::none;
  bool invalid_event = false;
};
AnnounceQuery parse_announce_query(std::string_view query);
// The "info_hash" values of a scrape query that decode to 20 bytes.
std::vector<Sha1Digest> parse_scrape_query(std::string_view query);

// Reads one HTTP request from a receive chain, line by line, within the
// limits. Resumable: call again when more bytes arrived.
class TrackerRequestParser {
 public:
  enum class Outcome { need_more, invalid, complete };

  explicit TrackerRequestParser(const TrackerLimits& limits) : limits_(limits) {}
  Outcome consume(BufferChain& chain);
  // The request target, once complete.
  const std::string& target() const { return target_; }

 private:
  const TrackerLimits& limits_;
  int state_ = 0;  // 0 request line, 2 headers
  size_t header_lines_ = 0;
  std::string target_;
};

class EmbeddedTracker {
 public:
  using Clock = std::function<int64_t()>;      // seconds
  using Random = std::function<uint32_t()>;

  EmbeddedTracker(TrackerLimits limits, Clock clock, Random random);
  EmbeddedTracker(const EmbeddedTracker&) = delete;
  EmbeddedTracker& operator=(const EmbeddedTracker&) = delete;

  // The whole reply (status line, headers and body, or the bare
  // "invalid request" text) to a request for `target` from `address`.
  std::string handle_request(std::string_view target, uint32_t address);
  // The bencoded bodies.
  std::string announce(std::string_view query, uint32_t address);
  std::string scrape(std::string_view query) const;

  // Once a minute; every 20th call expires silent peers.
  void housekeeping();
  // Removes peers whose last announce is older than the announce interval.
  void expire();

  // Takes over an HTTP request that arrived on the peer port: the
  // connection's socket and buffered bytes move into a tracker connection
  // in the same socket table. The caller finishes `from` afterwards.
  void accept(PeerConnection& from);

  std::vector<TrackerStatusRow> status() const;
  const TrackedTorrent* find(const Sha1Digest& info_hash) const;
  size_t torrent_count() const { return torrents_.size(); }
  const TrackerCounters& counters() const { return counters_; }
  const TrackerLimits& limits() const { return limits_; }
  // Open connections keep reading with the new bounds.
  void set_limits(const TrackerLimits& limits) { limits_ = limits; }

  // Bookkeeping of the tracker connections (TrackerServerConnection).
  void connection_opened() { ++counters_.open_connections; }
  void connection_closed() { --counters_.open_connections; }
  void count_request() { ++counters_.requests; }
  void count_rejected() { ++counters_.rejected; }

 private:
  TrackedTorrent* find_or_add(const Sha1Digest& info_hash);

  TrackerLimits limits_;
  Clock clock_;
  Random random_;
  std::map<Sha1Digest, TrackedTorrent> torrents_;
  int minutes_ = 0;
  TrackerCounters counters_;
};

// One request on one connection: request line, headers, one reply, closed.
// A time-out runs from the start, so a client that never completes its
// request is dropped.
class TrackerServerConnection : public StreamConnection {
 public:
  TrackerServerConnection(SocketTable& table, EmbeddedTracker& tracker, uint32_t remote_address);
  ~TrackerServerConnection() override;

  bool parse_input() override;
  bool process() override;

  uint32_t remote_address() const { return remote_address_; }

 private:
  static constexpr uint16_t kReading = 0;
  static constexpr uint16_t kAnswered = 1;
  static constexpr uint16_t kFailed = 4;

  void reply(std::string_view bytes);

  EmbeddedTracker& tracker_;
  uint32_t remote_address_;
  TrackerRequestParser parser_;
  bool completed_ = false;
};

}  // namespace vx
