/*
 * Serves one HTTP GET per connection that arrived on the peer port. accept() moves a peer
 * connection's socket and buffered bytes into a TrackerServerConnection, whose parse_input() feeds
 * TrackerRequestParser until a blank line ends the headers. The request target then goes to
 * EmbeddedTracker::handle_request, which dispatches to announce() or scrape() and wraps the
 * bencoded body in a 200 reply; the connection writes it and stops reading. announce() updates the
 * torrents_ map and its per-torrent peer lists, which scrape(), status() and expire() read, and
 * housekeeping() runs expire() on every 20th call. Each connection is counted in counters_ from
 * its construction to its destruction.
 */
#include "web/embedded_tracker.h"

#include <algorithm>

#include "base/bencode.h"
#include "base/strings.h"
#include "net/buffer_chain.h"
#include "engine/peer_connection.h"
#include "net/socket_table.h"
#include "platform/socket.h"

namespace vx {

namespace {

// Sent as it stands, without status line or headers, to a request the parser rejects.
constexpr std::string_view kInvalidRequest = "invalid request";
// The answer to any target that is neither an announce nor a scrape; it asks for Basic
// credentials, which the parser never reads.
constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nWWW-Authenticate: Basic realm=\"Vellox\"\r\n\r\n";

// Content-Length counts the body's bytes, so a 37-byte bencoded body gives "Content-Length: 37";
// Connection: close matches the one-reply-per-connection rule.
std::string http_ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// A bencoded dictionary with the single key "failure reason"; it still goes out inside a 200
// reply.
std::string failure(std::string_view reason) {
  BencValue d = BencValue::make_dict();
  d.dict_set("failure reason", BencValue::make_string(reason));
  return BencWriter::encode(d);
}

// Decimal digits only; saturates instead of wrapping.
uint64_t parse_u64(std::string_view text) {
  // Parsing stops at the first non-digit, so "12a3" gives 12 and an empty or non-numeric text
  // gives 0. The check before each step keeps value * 10 + digit in range: with value
  // 1844674407370955161, digit 6 saturates to UINT64_MAX, while digit 5 yields exactly UINT64_MAX.
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = uint64_t(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Sha1Digest> digest_of(std::string_view encoded) {
  // The percent-decoded bytes go to Sha1Digest::from_view; an empty optional means they were not
  // taken as a digest, and callers treat that like a missing key.
  return Sha1Digest::from_view(url_decode(encoded));
}

// Calls fn(key, raw value) for each "key=value" part of a query.
template <class F>
void for_each_pair(std::string_view query, F&& fn) {
  // Splits at '&' first, then at the first '=': "a=1&b&&c=" calls fn with (a, 1), (b, empty),
  // (empty, empty) and (c, empty), and a trailing '&' adds no extra call.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = part.find('=');
    fn(part.substr(0, eq), eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
  }
}

// A peer that announced "stopped" stays listed until expire() drops it, but counts in neither
// reply lists nor scrape and status numbers.
bool is_active(const TrackedPeer& p) { return p.last_event != TrackerEvent::stopped; }

}  // namespace

AnnounceQuery parse_announce_query(std::string_view query) {
  AnnounceQuery q;
  // A key given twice is overwritten by its last value, except that invalid_event, once set, stays
  // set.
  for_each_pair(query, [&](std::string_view key, std::string_view value) {
    if (key == "info_hash") {
      q.info_hash = digest_of(value);
    } else if (key == "peer_id") {
      q.peer_id = digest_of(value);
    } else if (key == "port") {
      const uint64_t port = parse_u64(url_decode(value));
      // "0", "65536" or a value saturated by parse_u64 all leave port empty, which announce()
      // answers with "invalid port".
      if (port >= 1 && port <= 65535)
        q.port = uint16_t(port);
      else
        q.port.reset();
    } else if (key == "uploaded") {
      // Missing counters stay 0, so a missing "left" marks the announcing peer as a seed.
      q.uploaded = parse_u64(url_decode(value));
    } else if (key == "downloaded") {
      q.downloaded = parse_u64(url_decode(value));
    } else if (key == "left") {
      q.left = parse_u64(url_decode(value));
    } else if (key == "event") {
      const std::string e = url_decode(value);
      // An empty event value counts as none; any other unknown word is rejected rather than
      // ignored.
      if (e == "started")
        q.event = TrackerEvent::started;
      else if (e == "completed")
        q.event = TrackerEvent::completed;
      else if (e == "stopped")
        q.event = TrackerEvent::stopped;
      else if (e.empty())
        q.event = TrackerEvent::none;
      else
        q.invalid_event = true;
    }
    // "ip" and unknown keys: the address is the connection's.
  });
  return q;
}

std::vector<Sha1Digest> parse_scrape_query(std::string_view query) {
  std::vector<Sha1Digest> hashes;
  for_each_pair(query, [&](std::string_view key, std::string_view value) {
    // Hashes that do not decode are skipped instead of failing the scrape; duplicates are kept.
    if (key != "info_hash") return;
    if (std::optional<Sha1Digest> d = digest_of(value)) hashes.push_back(*d);
  });
  return hashes;
}

// ---------------------------------------------------------------- request parser

TrackerRequestParser::Outcome TrackerRequestParser::consume(BufferChain& chain) {
  for (;;) {
    // Resumes from state_ and header_lines_, so a request split over several reads is parsed as
    // each line becomes whole; each loop turn handles one complete line.
    std::optional<std::string_view> line = read_line(chain);
    if (!line) {
      // No line feed yet: a line longer than the bound never becomes valid.
      return chain.size() > limits_.max_line ? Outcome::invalid : Outcome::need_more;
    }
    // A complete line is held to the same bound, so an over-long line fails whether or not its
    // line feed has arrived.
    if (line->size() > limits_.max_line) return Outcome::invalid;
    if (state_ == 0) {
      // "GET <target> HTTP/1.x": exactly three parts split at single spaces.
      const size_t a = line->find(' ');
      if (a == std::string_view::npos) return Outcome::invalid;
      const size_t b = line->find(' ', a + 1);
      // A fourth part or a doubled space fails: "GET  /x HTTP/1.1" gives an empty target, rejected
      // below.
      if (b == std::string_view::npos || line->find(' ', b + 1) != std::string_view::npos) return Outcome::invalid;
      const std::string_view method = line->substr(0, a);
      const std::string_view target = line->substr(a + 1, b - a - 1);
      const std::string_view version = line->substr(b + 1);
      // Only GET with a non-empty target and an HTTP/1.x version is accepted; the query stays
      // inside target_ for handle_request.
      if (method != "GET" || target.empty() || version.substr(0, 7) != "HTTP/1.") return Outcome::invalid;
      target_ = std::string(target);
      // State 2 is the header state; no state 1 exists.
      state_ = 2;
      continue;
    }
    // Headers: nothing in them matters here (credentials are not kept).
    if (line->empty()) return Outcome::complete;
    // Every header line counts, so with the default limits the 101st one fails the request.
    if (++header_lines_ > limits_.max_header_lines) return Outcome::invalid;
  }
}

// ---------------------------------------------------------------- the tracker

EmbeddedTracker::EmbeddedTracker(TrackerLimits limits, Clock clock, Random random)
    : limits_(limits), clock_(std::move(clock)), random_(std::move(random)) {}

std::string EmbeddedTracker::handle_request(std::string_view target, uint32_t address) {
  // "/announce?" is ten characters, so the rest is the raw query; "/announce" without a query
  // falls through to the 401 reply.
  if (target.substr(0, 10) == "/announce?") return http_ok(announce(target.substr(10), address));
  if (target == "/scrape" || target.substr(0, 8) == "/scrape?")
    return http_ok(scrape(target.size() > 8 ? target.substr(8) : std::string_view()));
  return std::string(kUnauthorized);
}

// Pointers into the std::map stay valid while other entries are added or erased, so the returned
// pointer lasts until this torrent itself is erased.
TrackedTorrent* EmbeddedTracker::find_or_add(const Sha1Digest& info_hash) {
  auto it = torrents_.find(info_hash);
  if (it != torrents_.end()) return &it->second;
  // At max_torrents, the first peerless torrent in hash order is evicted; when every torrent still
  // has peers, nullptr makes announce() answer "tracker is full".
  if (torrents_.size() >= limits_.max_torrents) {
    // Make room from a torrent nobody announces any more.
    auto idle = std::find_if(torrents_.begin(), torrents_.end(),
                             [](const auto& entry) { return entry.second.peers.empty(); });
    if (idle == torrents_.end()) return nullptr;
    torrents_.erase(idle);
  }
  TrackedTorrent& t = torrents_[info_hash];
  t.info_hash = info_hash;
  return &t;
}

std::string EmbeddedTracker::announce(std::string_view query, uint32_t address) {
  const AnnounceQuery q = parse_announce_query(query);
  // Checks run in this order, so a query with both a bad event and a bad port gets "invalid
  // event". find_or_add may still add a torrent for which no peer is then stored, as with a
  // "stopped" from an unknown peer.
  if (q.invalid_event) return failure("invalid event");
  if (!q.info_hash || !q.peer_id) return failure("invalid info hash and/or peer id");
  if (!q.port) return failure("invalid port");
  TrackedTorrent* t = find_or_add(*q.info_hash);
  if (!t) return failure("tracker is full");

  // A peer is identified by connection address plus peer id; the same id from another address is a
  // separate entry.
  auto it = std::find_if(t->peers.begin(), t->peers.end(), [&](const TrackedPeer& p) {
    return p.address == address && p.peer_id == *q.peer_id;
  });
  TrackedPeer* peer = it == t->peers.end() ? nullptr : &*it;
  const bool stopped = q.event == TrackerEvent::stopped;
  // A requester that is a seed gets no other seeds in its peer list.
  bool requester_seed = q.left == 0 && !stopped;
  // A "stopped" from an unknown peer is not stored, and neither is a new peer once the torrent
  // holds max_peers_per_torrent entries.
  if (!peer && !stopped && t->peers.size() < limits_.max_peers_per_torrent) {
    // A full torrent still answers, but does not take the new peer.
    t->peers.emplace_back();
    peer = &t->peers.back();
    peer->address = address;
    peer->peer_id = *q.peer_id;
  }
  if (peer) {
    peer->downloaded = q.downloaded;
    peer->uploaded = q.uploaded;
    peer->left = q.left;
    peer->port = *q.port;
    peer->last_announce = clock_();
    // Only announces that reach a stored peer are counted.
    ++t->announces;
    // Counts transitions into completed: "completed" twice in a row counts once, while none
    // followed by completed again counts again.
    if (q.event == TrackerEvent::completed && peer->last_event != TrackerEvent::completed) ++t->completed;
    const bool seed = q.left == 0 && !stopped;
    // seeds follows each change of a peer's flag, so it equals the number of stored peers with
    // seed set; a seed that announces "stopped" is unflagged and decremented here.
    if (seed != peer->seed) {
      peer->seed = seed;
      if (seed)
        ++t->seeds;
      else
        --t->seeds;
    }
    peer->last_event = q.event;
  }

  BencValue reply = BencValue::make_dict();
  reply.dict_set("interval", BencValue::make_int(kTrackerAnnounceInterval));
  BencValue& list = reply.dict_set("peers", BencValue::make_list());
  // A stopping peer gets an empty list.
  if (!stopped) {
    std::vector<const TrackedPeer*> candidates;
    for (const TrackedPeer& p : t->peers)
      if (is_active(p) && !(requester_seed && p.seed)) candidates.push_back(&p);
    // Drawn at random without repetition.
    const size_t n = std::min(candidates.size(), kTrackerReplyPeers);
    for (size_t i = 0; i < n; ++i) {
      // A partial Fisher–Yates shuffle: slot i takes a random one of the candidates not yet drawn.
      // With 3 candidates and random values 4, 7, 0, j is 0 + 4 % 3 = 1, then 1 + 7 % 2 = 2, then
      // 2 + 0 % 1 = 2.
      const size_t j = i + random_() % (candidates.size() - i);
      std::swap(candidates[i], candidates[j]);
      const TrackedPeer& p = *candidates[i];
      BencValue entry = BencValue::make_dict();
      entry.dict_set("peer id", BencValue::make_string(p.peer_id.view()));
      // Addresses are stored in host order; os::ipv4_to_text gives the dotted text for the
      // dictionary peer list.
      entry.dict_set("ip", BencValue::make_string(std::string_view(os::ipv4_to_text(p.address))));
      entry.dict_set("port", BencValue::make_int(p.port));
      list.list_append(std::move(entry));
    }
  }
  return BencWriter::encode(reply);
}

std::string EmbeddedTracker::scrape(std::string_view query) const {
  std::vector<Sha1Digest> wanted = parse_scrape_query(query);
  BencValue reply = BencValue::make_dict();
  BencValue& files = reply.dict_set("files", BencValue::make_dict());
  // incomplete is active minus seeds: a seed is never a stopped peer, so seeds is part of active
  // and the difference counts the active non-seeds.
  auto add = [&](const TrackedTorrent& t) {
    uint32_t active = 0;
    for (const TrackedPeer& p : t.peers) active += is_active(p) ? 1 : 0;
    // Keys are the raw 20-byte info hashes.
    BencValue& e = files.dict_set(t.info_hash.view(), BencValue::make_dict());
    e.dict_set("complete", BencValue::make_int(t.seeds));
    e.dict_set("downloaded", BencValue::make_int(t.completed));
    e.dict_set("incomplete", BencValue::make_int(active - t.seeds));
  };
  size_t listed = 0;
  if (wanted.empty()) {
    for (const auto& entry : torrents_) {
      // The check comes before add, so at most max_scrape_hashes torrents are listed, in hash
      // order.
      if (listed++ == limits_.max_scrape_hashes) break;
      add(entry.second);
    }
  } else {
    for (const Sha1Digest& h : wanted) {
      if (listed == limits_.max_scrape_hashes) break;
      // Unknown hashes are left out and do not count toward the bound; a hash asked for twice
      // counts twice.
      if (const TrackedTorrent* t = find(h)) {
        add(*t);
        ++listed;
      }
    }
  }
  return BencWriter::encode(reply);
}

void EmbeddedTracker::housekeeping() {
  // Called once a minute, this runs expire() on every 20th call.
  if (++minutes_ < kTrackerExpiryMinutes) return;
  minutes_ = 0;
  expire();
}

void EmbeddedTracker::expire() {
  const int64_t now = clock_();
  // Torrents left without peers stay in the map; find_or_add reclaims them only when the table is
  // full.
  for (auto& entry : torrents_) {
    TrackedTorrent& t = entry.second;
    // Walks backward so that the element moved in from the back, already examined, is not skipped:
    // removing index 1 of [A, B, C] after C was checked puts C at index 1. A peer announced
    // exactly kTrackerAnnounceInterval seconds ago is kept.
    for (size_t i = t.peers.size(); i-- > 0;) {
      if (now - t.peers[i].last_announce <= kTrackerAnnounceInterval) continue;
      if (t.peers[i].seed) --t.seeds;
      t.peers[i] = t.peers.back();
      t.peers.pop_back();
    }
  }
}

const TrackedTorrent* EmbeddedTracker::find(const Sha1Digest& info_hash) const {
  auto it = torrents_.find(info_hash);
  return it == torrents_.end() ? nullptr : &it->second;
}

std::vector<TrackerStatusRow> EmbeddedTracker::status() const {
  std::vector<TrackerStatusRow> rows;
  rows.reserve(torrents_.size());
  for (const auto& entry : torrents_) {
    const TrackedTorrent& t = entry.second;
    TrackerStatusRow r;
    r.info_hash = t.info_hash;
    r.seeds = t.seeds;
    // Leechers are counted the same way as scrape's incomplete value.
    for (const TrackedPeer& p : t.peers) r.leechers += is_active(p) && !p.seed ? 1 : 0;
    r.announces = t.announces;
    r.completed = t.completed;
    rows.push_back(r);
  }
  return rows;
}

void EmbeddedTracker::accept(PeerConnection& from) {
  // A refused connection is only counted; the peer connection keeps its socket.
  if (counters_.open_connections >= limits_.max_connections || !from.has_socket()) {
    ++counters_.rejected;
    return;  // the caller closes it
  }
  // The new connection joins the same socket table that owns `from`.
  auto* c = from.table().create<TrackerServerConnection>(*this, from.remote_address);
  const size_t buffered = from.receive_chain.size();
  // Bytes the peer connection already read, the start of the request, are copied so the parser
  // sees the whole request.
  if (buffered > 0) c->receive_chain.append_copy(from.receive_chain.peek_contiguous(buffered), buffered);
  // Captured before the socket moves to the new handler.
  const bool writable = (from.flags & handler_flag::writable) != 0;
  c->attach_socket(from.release_socket());
  // Registering cleared the time-out; it runs from now.
  c->timeout = limits_.timeout_seconds;
  // The socket's readiness was reported to the peer connection already
  // (edge-triggered): the new handler reads, answers and sends in this pass.
  c->flags |= handler_flag::readable | handler_flag::needs_processing;
  if (writable) c->flags |= handler_flag::writable;
}

// ---------------------------------------------------------------- connection

TrackerServerConnection::TrackerServerConnection(SocketTable& table, EmbeddedTracker& tracker,
                                                 uint32_t remote_address)
    : StreamConnection(table), tracker_(tracker), remote_address_(remote_address), parser_(tracker.limits()) {
  // Paired with connection_closed() in the destructor, so open_connections counts live
  // TrackerServerConnection objects, which accept() compares with max_connections.
  tracker_.connection_opened();
  protocol_state = kReading;
  // kFailed is the state process() looks for when the connection is closing.
  error_state = kFailed;
}

TrackerServerConnection::~TrackerServerConnection() {
  // A connection that never produced a complete request, being invalid, over-long or timed out,
  // counts as rejected when it goes away.
  if (!completed_) tracker_.count_rejected();
  tracker_.connection_closed();
}

// Marks the connection answered before finish(), so process() stops reading and later input is
// discarded; write_text queues the bytes.
void TrackerServerConnection::reply(std::string_view bytes) {
  write_text(bytes);
  protocol_state = kAnswered;
  receive_chain.clear();
  finish();
}

bool TrackerServerConnection::parse_input() {
  switch (protocol_state) {
    case kReading:
      // Every branch returns false.
      switch (parser_.consume(receive_chain)) {
        case TrackerRequestParser::Outcome::need_more:
          return false;
        case TrackerRequestParser::Outcome::invalid:
          // Invalid requests get the bare "invalid request" text; completed_ stays false, so the
          // destructor counts them as rejected.
          reply(kInvalidRequest);
          return false;
        case TrackerRequestParser::Outcome::complete:
          completed_ = true;
          // Counted before the tracker runs, so an announce failure such as "tracker is full" is
          // still a counted request.
          tracker_.count_request();
          reply(tracker_.handle_request(parser_.target(), remote_address_));
          return false;
      }
      return false;
    case kAnswered:
      // Whatever else the client sends is not read.
      receive_chain.clear();
      return false;
    default:
      // Any other protocol_state, such as kFailed, closes the connection.
      close_and_finish();
      return false;
  }
}

bool TrackerServerConnection::process() {
  // After the reply nothing more is read; the reply still has its time-out.
  if (protocol_state == kAnswered) {
    flags &= static_cast<uint8_t>(~handler_flag::readable);
    receive_chain.clear();
  }
  // Timed out or failed while the reply waits for a client that does not
  // read it: drop the reply too.
  if (protocol_state == kFailed && state == stream_state::closing) close_and_finish();
  return StreamConnection::process();
}

}  // namespace vx
