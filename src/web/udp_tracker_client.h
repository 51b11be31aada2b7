#pragma once
// Announces and scrapes over the UDP tracker protocol: a connect exchange
// gives a connection id (kept for a minute per tracker address), then the
// request itself. Unanswered packets are sent again after 15, 30, 60, ...
// seconds, a bounded number of times, then the request fails; replies are
// taken only from the tracker's address with the transaction id we sent.
//
// Driven by its owner on the network thread under the engine lock: datagrams
// come in through on_datagram, time moves on through tick (once a second is
// enough), and completions run from inside those calls (or from announce /
// scrape itself when the request cannot start). The socket and the name
// lookups are the owner's, given as services.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/sha1.h"
#include "web/tracker_url.h"

namespace vx {

struct UdpTrackerResult {
  // The request failed: no answer, no such host, a malformed reply.
  std::optional<std::u16string> error;
  // The tracker refused it with this message.
  std::optional<std::u16string> failure;
  uint32_t interval = 0;
  uint32_t leechers = 0;
  uint32_t seeders = 0;
  uint32_t completed = 0;
  std::string peers;  // compact, a multiple of 6 bytes
};

struct UdpTrackerTiming {
  int64_t first_timeout_ms = 15000;  // doubled after each unanswered send
  int tries = 4;                     // sends of one packet before giving up
  int stopped_tries = 1;             // for "stopped": nobody waits for it long
  int64_t connection_lifetime_ms = 60000;
};

inline constexpr std::u16string_view kUdpNoAnswerText = u"UDP tracker did not answer";
inline constexpr std::u16string_view kUdpBadReplyText = u"Tracker sending invalid data.";

class UdpTrackerClient {
 public:
  using Done = std::function<void(const UdpTrackerResult&)>;
  // Sends one datagram; returns 0 or an error code (the packet is then
  // simply retried later).
  using Send = std::function<int(uint32_t address, uint16_t port, std::span<const uint8_t> data)>;
  // Looks up an IPv4 address for a host name and calls back once, on the
  // network thread under the engine lock; nothing means not found.
  using Resolve = std::function<void(const std::string& host, std::function<void(std::optional<uint32_t>)> done)>;

  struct Services {
    Send send;
    Resolve resolve;                     // unset: only dotted addresses
    std::function<int64_t()> now_ms;     // unset: the monotonic clock
    std::function<uint32_t()> random;    // unset: random_u32
  };

  explicit UdpTrackerClient(Services services, UdpTrackerTiming timing = {});
  UdpTrackerClient(const UdpTrackerClient&) = delete;
  UdpTrackerClient& operator=(const UdpTrackerClient&) = delete;

  void announce(const UdpEndpoint& tracker, const AnnounceParams& params, Done done);
  void scrape(const UdpEndpoint& tracker, const Sha1Digest& info_hash, Done done);

  // A datagram that arrived on the socket.
  void on_datagram(std::span<const uint8_t> data, uint32_t address, uint16_t port);
  // Sends again what is due and fails what ran out of tries.
  void tick();
  // Drops every request without calling back (shut-down).
  void cancel_all();

  size_t pending() const { return requests_.size(); }
  uint64_t replies_ignored() const { return ignored_; }

 private:
  enum class Stage : uint8_t { resolving, connecting, requesting };
  struct Request {
    uint64_t id = 0;
    bool is_announce = true;
    AnnounceParams params;  // info_hash only for a scrape
    UdpEndpoint tracker;
    uint32_t address = 0;
    Stage stage = Stage::resolving;
    uint32_t transaction = 0;
    int sends = 0;  // of the packet of this stage
    int64_t due_ms = 0;
    Done done;
  };
  struct Connection {
    uint64_t id = 0;
    int64_t obtained_ms = 0;
  };

  int64_t now_ms() const;
  uint32_t random() const;
  int max_tries(const Request& r) const;
  void begin(std::unique_ptr<Request> r);
  void resolved(uint64_t id, std::optional<uint32_t> address);
  // Sends the packet of the request's stage (a connect when no valid
  // connection id is known) and arms its time-out.
  void send_stage(Request& r, bool fresh);
  void finish(uint64_t id, UdpTrackerResult result);
  Request* find(uint64_t id);

  Services services_;
  UdpTrackerTiming timing_;
  std::vector<std::unique_ptr<Request>> requests_;
  std::map<std::pair<uint32_t, uint16_t>, Connection> connections_;
  uint64_t next_id_ = 1;
  uint64_t ignored_ = 0;
};

}  // namespace vx
