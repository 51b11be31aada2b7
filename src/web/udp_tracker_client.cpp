/*
 * Runs UDP tracker announces and scrapes as requests that move from resolving to connecting to
 * requesting. begin resolves the host, send_stage sends the packet the stage needs and sets a due
 * time, on_datagram matches replies, and tick resends or fails overdue requests. Connection ids
 * are cached per tracker address and port and shared by all requests, so a later request can skip
 * the connect exchange. Each request leaves the list through finish, which calls its completion at
 * most once.
 */
#include "web/udp_tracker_client.h"

#include <algorithm>

#include "base/endian.h"
#include "base/random.h"
#include "base/text_codec.h"
#include "net/stream_connection.h"
#include "platform/clock.h"
#include "platform/error_codes.h"
#include "platform/socket.h"
#include "web/tracker_reply.h"
#include "web/udp_tracker_packets.h"

namespace vx {

UdpTrackerClient::UdpTrackerClient(Services services, UdpTrackerTiming timing)
    : services_(std::move(services)), timing_(timing) {}

int64_t UdpTrackerClient::now_ms() const {
  return services_.now_ms ? services_.now_ms() : int64_t(os::tick_count_ms());
}

uint32_t UdpTrackerClient::random() const { return services_.random ? services_.random() : random_u32(); }

// Event 3 is "stopped". std::max keeps at least one send even when a timing sets tries to 0 or
// below.
int UdpTrackerClient::max_tries(const Request& r) const {
  return std::max(1, r.is_announce && r.params.event == 3 ? timing_.stopped_tries : timing_.tries);
}

void UdpTrackerClient::announce(const UdpEndpoint& tracker, const AnnounceParams& params, Done done) {
  auto r = std::make_unique<Request>();
  r->is_announce = true;
  r->params = params;
  r->tracker = tracker;
  r->done = std::move(done);
  begin(std::move(r));
}

void UdpTrackerClient::scrape(const UdpEndpoint& tracker, const Sha1Digest& info_hash, Done done) {
  auto r = std::make_unique<Request>();
  r->is_announce = false;
  r->params.info_hash = info_hash;
  r->tracker = tracker;
  r->done = std::move(done);
  begin(std::move(r));
}

// The request joins the list before resolved runs, because resolved finds it by id. With a dotted
// host or no resolve service, the completion can run before announce or scrape returns.
void UdpTrackerClient::begin(std::unique_ptr<Request> r) {
  r->id = next_id_++;
  const uint64_t id = r->id;
  const std::optional<uint32_t> dotted = parse_dotted_ipv4(r->tracker.host);
  const std::string host = r->tracker.host;
  requests_.push_back(std::move(r));
  if (dotted) {
    resolved(id, dotted);
  } else if (services_.resolve) {
    // Only the id is captured. If the request was finished or cancelled meanwhile, find returns
    // nothing and the late answer is dropped.
    services_.resolve(host, [this, id](std::optional<uint32_t> a) { resolved(id, a); });
  } else {
    resolved(id, std::nullopt);
  }
}

void UdpTrackerClient::resolved(uint64_t id, std::optional<uint32_t> address) {
  Request* r = find(id);
  // The stage check drops a second answer for a request that has already moved on; an address of 0
  // counts as not found.
  if (!r || r->stage != Stage::resolving) return;
  if (!address || *address == 0) {
    UdpTrackerResult result;
    result.error = os::socket_error_text(err::host_not_found);
    finish(id, std::move(result));
    return;
  }
  r->address = *address;
  r->stage = Stage::connecting;
  send_stage(*r, true);
}

void UdpTrackerClient::send_stage(Request& r, bool new_transaction) {
  const auto key = std::make_pair(r.address, r.tracker.port);
  auto known = connections_.find(key);
  const int64_t now = now_ms();
  // An id older than connection_lifetime_ms (60 s by default) is dropped, so this send falls back
  // to a connect.
  if (known != connections_.end() && now - known->second.obtained_ms >= timing_.connection_lifetime_ms) {
    connections_.erase(known);
    known = connections_.end();
  }
  const Stage wanted = known != connections_.end() ? Stage::requesting : Stage::connecting;
  // A change of stage always takes a new transaction. A resend in the same stage keeps the old
  // one, so a late reply to an earlier copy still matches.
  if (wanted != r.stage) {
    r.stage = wanted;
    new_transaction = true;
  }
  if (new_transaction) r.transaction = random();
  std::vector<uint8_t> packet;
  if (r.stage == Stage::connecting)
    packet = udp_connect_packet(r.transaction);
  else if (r.is_announce)
    packet = udp_announce_packet(known->second.id, r.transaction, r.params);
  else
    packet = udp_scrape_packet(known->second.id, r.transaction, r.params.info_hash);
  // A failed send is not reported; the due time set below makes tick send it again.
  if (services_.send) (void)services_.send(r.address, r.tracker.port, packet);
  // Sends count across a fall-back to connecting, so the tries stay bounded.
  r.due_ms = now + (timing_.first_timeout_ms << std::min(r.sends, 8));
  // The shift uses the count before this increment. With the default 15 s, sends 0 to 3 wait 15,
  // 30, 60 and 120 s. From the ninth send on, the wait stays at 256 times the first timeout.
  ++r.sends;
}

void UdpTrackerClient::on_datagram(std::span<const uint8_t> data, uint32_t address, uint16_t port) {
  Request* r = nullptr;
  // Every reply carries the transaction at bytes 4 to 8. Requests still resolving have no address
  // yet and cannot match.
  if (data.size() >= 8) {
    const uint32_t transaction = read_be32(&data[4]);
    for (auto& q : requests_)
      if (q->stage != Stage::resolving && q->address == address && q->tracker.port == port &&
          q->transaction == transaction) {
        r = q.get();
        break;
      }
  }
  if (!r) {
    ++ignored_;
    return;
  }
  const std::optional<UdpTrackerReply> reply = parse_udp_tracker_reply(data);
  if (!reply) {
    // Our transaction, but too short for its action or of no known action.
    UdpTrackerResult result;
    result.error = std::u16string(kUdpBadReplyText);
    finish(r->id, std::move(result));
    return;
  }
  if (reply->action == udp_action::error) {
    UdpTrackerResult result;
    result.failure = decode_text(kCodePageAuto, reply->message);
    finish(r->id, std::move(result));
    return;
  }
  if (r->stage == Stage::connecting) {
    // A reply with another action is ignored while connecting, and the time-out keeps running.
    if (reply->action != udp_action::connect) {
      ++ignored_;
      return;
    }
    // Sends restart at 0 so that the request itself gets its full number of tries.
    connections_[{address, port}] = Connection{reply->connection, now_ms()};
    r->stage = Stage::requesting;
    r->sends = 0;
    send_stage(*r, true);
    return;
  }
  const uint32_t expected = r->is_announce ? udp_action::announce : udp_action::scrape;
  if (reply->action != expected) {
    ++ignored_;
    return;
  }
  UdpTrackerResult result;
  result.interval = reply->interval;
  result.leechers = reply->leechers;
  result.seeders = reply->seeders;
  result.completed = reply->completed;
  // Compact peers take 6 bytes each. A length such as 13 fails the whole announce rather than
  // yielding a cut peer.
  if (r->is_announce && reply->peers.size() % 6 != 0)
    result.error = std::u16string(kBadPeersLengthText);
  else
    result.peers = reply->peers;
  finish(r->id, std::move(result));
}

void UdpTrackerClient::tick() {
  const int64_t now = now_ms();
  std::vector<uint64_t> expired;
  // Expired ids are finished after the loop, because finish erases from requests_ and a completion
  // may add to it.
  for (auto& r : requests_) {
    if (r->stage == Stage::resolving || now < r->due_ms) continue;
    if (r->sends >= max_tries(*r)) {
      expired.push_back(r->id);
      continue;
    }
    // A connection id that went unanswered may have been forgotten by the
    // tracker: ask for a new one.
    if (r->stage == Stage::requesting && r->sends >= 1) connections_.erase({r->address, r->tracker.port});
    send_stage(*r, false);
  }
  for (uint64_t id : expired) {
    UdpTrackerResult result;
    result.error = std::u16string(kUdpNoAnswerText);
    finish(id, std::move(result));
  }
}

// No completion is called; resolve answers that arrive later find no request.
void UdpTrackerClient::cancel_all() { requests_.clear(); }

UdpTrackerClient::Request* UdpTrackerClient::find(uint64_t id) {
  for (auto& r : requests_)
    if (r->id == id) return r.get();
  return nullptr;
}

void UdpTrackerClient::finish(uint64_t id, UdpTrackerResult result) {
  auto it = std::find_if(requests_.begin(), requests_.end(), [id](const auto& r) { return r->id == id; });
  if (it == requests_.end()) return;
  // Out of the list before the call: the completion may start new requests.
  std::unique_ptr<Request> r = std::move(*it);
  requests_.erase(it);
  if (r->done) r->done(result);
}

}  // namespace vx
