/*
 * Runs one DHT node. tick refills the send credit, rotates the token secrets, counts down to login
 * and paces bucket refreshes, while receive parses each bencoded datagram and routes it to
 * handle_reply or handle_query. Every request goes through send_request, which records a
 * transaction in outstanding_; handle_reply or expire_transactions takes it out, and deliver hands
 * it to the ping bookkeeping or to lookup_result. Login pings bootstrap hosts and saved contacts,
 * then looks up the node's own neighbourhood. save_state and load_state carry the table as compact
 * node records.
 */
#include "dht/dht_node.h"

#include <algorithm>
#include <cstdio>

#include "base/sha1.h"

namespace vx {

namespace {

void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(uint8_t(v >> (8 * i))));
}

std::string tid_bytes(uint32_t tid) {
  std::string s;
  put_le32(s, tid);
  return s;
}

// Reads the 4-byte little-endian transaction id that tid_bytes writes; the caller must make sure
// the string is 4 bytes long.
uint32_t le32(const std::string& s) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

std::string counted(std::string_view bytes) { return std::to_string(bytes.size()) + ":" + std::string(bytes); }

// Writes the 26-byte record that compact_node reads back: the id bytes, then the address and the
// port, both big-endian.
void put_compact_node(std::string& out, const DhtContact& c) {
  out += dht_id_bytes(c.id);
  const uint8_t tail[6] = {uint8_t(c.address >> 24), uint8_t(c.address >> 16), uint8_t(c.address >> 8),
                           uint8_t(c.address), uint8_t(c.port >> 8), uint8_t(c.port)};
  out.append(reinterpret_cast<const char*>(tail), 6);
}

DhtContact compact_node(const char* p) {
  DhtContact c;
  c.id = dht_id_from_bytes(p);
  const auto* u = reinterpret_cast<const uint8_t*>(p + 20);
  c.address = uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
  c.port = uint16_t(u[4] << 8 | u[5]);
  return c;
}

std::string dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

std::optional<uint32_t> literal_ipv4(const std::string& host) {
  uint32_t parts[4];
  int n = 0;
  uint32_t value = 0;
  int digits = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    const char c = i < host.size() ? host[i] : '.';
    if (c >= '0' && c <= '9') {
      value = value * 10 + uint32_t(c - '0');
      if (++digits > 3 || value > 255) return std::nullopt;
    } else if (c == '.') {
      if (digits == 0 || n == 4) return std::nullopt;
      parts[n++] = value;
      value = 0;
      digits = 0;
    } else {
      return std::nullopt;
    }
  }
  if (n != 4) return std::nullopt;
  return parts[0] << 24 | parts[1] << 16 | parts[2] << 8 | parts[3];
}

}  // namespace

// Splits on commas and whitespace and takes the port after the last colon of each entry. Empty
// entries, a missing host and a port that is not 1 to 5 digits within 1..65535 are skipped.
// Example: "a:6881, b:0 c" keeps only a at port 6881.
std::vector<DhtHostPort> parse_dht_contacts(std::string_view text) {
  std::vector<DhtHostPort> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of(", \t\r\n", at);
    const std::string_view entry = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    const size_t colon = entry.rfind(':');
    if (entry.empty() || colon == std::string_view::npos || colon == 0) continue;
    const std::string_view digits = entry.substr(colon + 1);
    uint32_t port = 0;
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
      ok = ok && c >= '0' && c <= '9';
      port = port * 10 + uint32_t(c - '0');
    }
    if (!ok || port == 0 || port > 65535) continue;
    out.push_back({std::string(entry.substr(0, colon)), uint16_t(port)});
  }
  return out;
}

DhtNode::DhtNode(DhtTransport& transport, DhtServices services)
    : transport_(transport), services_(std::move(services)), table_(DhtId{}, 0) {
  DhtId own;
  // This id stays random until load_state resets the table with a saved one.
  for (uint32_t& w : own) w = random();
  table_.reset(own, now());
  secret_ = {random(), random()};
  previous_secret_ = {random(), random()};
}

// ------------------------------------------------------------------ settings

void DhtNode::set_port(uint16_t port, uint32_t rate) {
  // credit_ gains the rate on each tick, and the rate never goes below 1024.
  rate_ = std::max<int64_t>(rate, 1024);
  if (port == port_) return;
  // A node starting up may answer at once.
  if (port_ == 0) credit_ = rate_;
  port_ = port;
  // A positive login_ counts down in tick, so 1 starts the login on the next tick.
  login_ = 1;
}

// ------------------------------------------------------------------ sending

std::string DhtNode::token(const Secret& s, uint32_t address, uint16_t port) {
  // Binds an address and port to a secret. announce_peer accepts a token made with either the
  // current or the previous secret, so a token stays valid across one rotation.
  std::string material;
  put_le32(material, s[0]);
  put_le32(material, s[1]);
  put_le32(material, address);
  put_le32(material, port);
  const Sha1Digest d = sha1_hash(material);
  return std::string(d.view());
}

void DhtNode::send(uint32_t address, uint16_t port, std::string_view bytes) {
  stats_.sent.add(bytes.size());
  // Credit and statistics count the bytes even when no port is set and nothing is sent.
  credit_ -= int64_t(bytes.size());
  if (port_ != 0) transport_.send(address, port, bytes);
}

bool DhtNode::send_request(Kind kind, uint32_t lookup, const DhtContact& to, bool check_id, const std::string& body) {
  Transaction t;
  // The id goes out as 4 little-endian bytes, the only length handle_reply matches. The body
  // closes the argument dictionary and adds the query name. The transaction is recorded before the
  // message is sent.
  t.tid = next_tid_++;
  t.kind = kind;
  t.lookup = lookup;
  t.contact = to;
  t.check_id = check_id;
  t.sent = now();
  std::string msg = "d1:ad2:id20:" + dht_id_bytes(own_id()) + body;
  msg += "1:t4:" + tid_bytes(t.tid) + "1:y1:qe";
  outstanding_.push_back(t);
  send(to.address, to.port, msg);
  return true;
}

void DhtNode::ping(uint32_t address, uint16_t port) {
  // A bootstrap address has no known id, so the reply's id is not checked and is learned from it
  // instead.
  if (address == 0 || port == 0 || outstanding_.size() >= kDhtMaxOutstanding) return;
  DhtContact c;
  c.address = address;
  c.port = port;
  ++bootstrap_pings_;
  send_request(Kind::ping, 0, c, false, "e1:q4:ping");
}

void DhtNode::add_node_host(const std::string& host, uint16_t port) {
  if (port == 0) return;
  if (std::optional<uint32_t> a = literal_ipv4(host)) {
    ping(*a, port);
    return;
  }
  if (!services_.resolve || host.empty() || pending_names_ >= kDhtMaxPendingNames) return;
  ++pending_names_;
  // The callback uses this node, so the node must still exist when resolve answers.
  services_.resolve(host, [this, port](uint32_t address) {
    --pending_names_;
    if (address != 0) ping(address, port);
    // Nothing went out and nothing waits: try again later rather than
    // staying stuck before the login.
    if (login_ == dht_login::pinging && bootstrap_pings_ == 0 && pending_names_ == 0) login_ = kDhtRetryLogin;
  });
}

// ------------------------------------------------------------------ the tick

void DhtNode::tick() {
  // Works as a token bucket: each tick adds rate_, capped at four ticks' worth and never below
  // minus one tick's worth. With a rate of 1024 the credit stays within -1024..4096.
  credit_ = std::min(credit_ + rate_, 4 * rate_);
  credit_ = std::max(credit_, -rate_);
  answers_this_second_.clear();
  expire_transactions();
  if (port_ == 0) return;
  ++ticks_;
  // slot_ lets one announce or one refresh lookup start every fourth tick.
  if (ticks_ % 4 == 0) slot_ = true;
  if (ticks_ % kDhtSecretPeriod == 0) {
    previous_secret_ = secret_;
    secret_ = {random(), random()};
    store_.expire_peers(now() - kDhtPeerLifetime);
  }
  if (login_ > 0) {
    if (--login_ == 0) start_login();
  } else if (login_ == dht_login::logged_in) {
    // After login, a new bucket sweep starts when the countdown runs out and no sweep is running.
    // The countdown then rearms at kDhtBucketStale plus up to 179 ticks.
    if (--refresh_countdown_ < 0 && table_.refresh_cursor < 0) {
      table_.refresh_cursor = 0;
      refresh_countdown_ = kDhtBucketStale + random() % 180;
    }
  }
  refresh_step();
}

void DhtNode::start_login() {
  for (const DhtHostPort& b : bootstrap_) add_node_host(b.host, b.port);
  // The contacts of the saved table are asked too, so that a restart
  // rejoins without any bootstrap contact.
  const std::vector<DhtContact> known = table_.closest_contacts(own_id(), kDhtBootstrapFromTable, 1 << 20);
  for (const DhtContact& c : known) {
    if (outstanding_.size() >= kDhtMaxOutstanding) break;
    ++bootstrap_pings_;
    send_request(Kind::ping, 0, c, true, "e1:q4:ping");
  }
  // Nothing was sent and no name is pending, so the login retries after kDhtRetryLogin ticks.
  if (bootstrap_pings_ == 0 && pending_names_ == 0) login_ = kDhtRetryLogin;
}

void DhtNode::bootstrap_ping_done(bool answered) {
  if (bootstrap_pings_ > 0) --bootstrap_pings_;
  // Only the last pending ping or name lookup decides, and only while login_ is not negative.
  if (bootstrap_pings_ != 0 || pending_names_ != 0 || login_ < 0) return;
  // A table that already holds contacts is enough to go on, even if no ping was answered.
  if (answered || table_.contact_count() > 0) {
    login_ = dht_login::self_lookup;
    DhtId target = own_id();
    // A target one bit away from the node's own id makes the lookup gather the nodes nearest to
    // this node.
    target[4] ^= 1u;
    start_lookup(target, dht_lookup::get_peers, Purpose::self, table_.closest_contacts(target, 8, 4));
  } else {
    login_ = kDhtRetryLogin;
  }
}

void DhtNode::refresh_step() {
  // Starts at most one refresh lookup per slot. The cursor moves on before the stale check, so a
  // recently changed bucket is passed over. Reaching the end stops the sweep (-1) and clears
  // force_refresh_.
  while (slot_ && table_.refresh_cursor >= 0) {
    if (size_t(table_.refresh_cursor) >= table_.buckets().size()) {
      table_.refresh_cursor = -1;
      force_refresh_ = false;
      return;
    }
    const size_t index = size_t(table_.refresh_cursor++);
    DhtBucket& b = table_.bucket(index);
    if (!force_refresh_ && now() - b.last_changed < kDhtBucketStale) return;  // the next tick looks further
    b.last_changed = now();
    slot_ = false;
    const DhtId target = table_.random_id_in(index, services_.random);
    start_lookup(target, dht_lookup::get_peers, Purpose::refresh, table_.closest_contacts(target, 8, 4));
    return;
  }
}

void DhtNode::expire_transactions() {
  const int64_t t = now();
  std::vector<Transaction> over;
  std::vector<Transaction> slow;
  // Results are delivered only after the loop, because delivering can send new requests that
  // append to outstanding_ while it is being walked.
  for (auto it = outstanding_.begin(); it != outstanding_.end();) {
    if (t - it->sent > kDhtRequestTimeout) {
      over.push_back(*it);
      it = outstanding_.erase(it);
      continue;
    }
    if (t - it->sent > kDhtRequestSlow && !it->slow_reported) {
      it->slow_reported = true;
      slow.push_back(*it);
    }
    ++it;
  }
  // A timeout is final (bit 1) and also frees the parallel slot (bit 2), unless a slow report
  // already freed it. A request past kDhtRequestSlow is reported once, with bit 2 only.
  for (const Transaction& x : over) deliver(x, nullptr, 1 | (x.slow_reported ? 0 : 2));
  for (const Transaction& x : slow) deliver(x, nullptr, 2);
}

void DhtNode::deliver(const Transaction& t, const BencValue* reply, int flags) {
  if (t.kind == Kind::ping) {
    if (!(flags & 1)) return;
    // Only a ping that checked the id, meaning a table contact, marks that contact failed on a
    // timeout.
    if (!reply && t.check_id) table_.contact_failed(t.contact, now());
    bootstrap_ping_done(reply != nullptr);
    return;
  }
  lookup_result(t.lookup, t, reply, flags);
}

// ------------------------------------------------------------------ receiving

void DhtNode::receive(const uint8_t* data, size_t length, uint32_t address, uint16_t port) {
  stats_.received.add(length);
  // Every datagram is counted as received first; anything that is never counted as a query or a
  // reply shows up as invalid in dump_buckets.
  if (length > kDhtMaxDatagram || address == 0 || port == 0) return;
  std::optional<BencValue> msg =
      BencValue::parse_whole(std::string_view(reinterpret_cast<const char*>(data), length));
  if (!msg || !msg->is_dict()) return;
  // The message type must be exactly one byte and the transaction id at most 16 bytes; error
  // messages are ignored.
  const std::string* y = msg->get_string_exact("y", 1);
  const std::string* t = msg->get_string("t");
  if (!y || !t || t->size() > 16) return;
  switch ((*y)[0]) {
    case 'e': return;
    case 'r': handle_reply(*msg, *t, address, length); return;
    case 'q': handle_query(*msg, *t, address, port, length); return;
    default: return;
  }
}

void DhtNode::handle_reply(const BencValue& msg, const std::string& t, uint32_t address, size_t length) {
  if (t.size() != 4) return;
  const uint32_t tid = le32(t);
  auto it = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const Transaction& x) { return x.tid == tid; });
  if (it == outstanding_.end()) return;
  const BencValue* r = msg.get_dict("r");
  if (!r) return;
  const std::string* id = r->get_string_exact("id", kDhtIdBytes);
  if (!id) return;
  const DhtId reply_id = dht_id_from_bytes(id->data());
  // The reply must come from the address that was asked and, when the id was known, carry that id.
  // The source port is not compared.
  if (it->check_id && reply_id != it->contact.id) return;
  if (address != it->contact.address) return;
  stats_.replies_received.add(length);
  Transaction x = *it;
  outstanding_.erase(it);
  // For a bootstrap ping, this is where the contact gets its id before it enters the table.
  x.contact.id = reply_id;
  x.contact.address = address;
  table_.add_contact(x.contact, true, now());
  deliver(x, r, 1 | (x.slow_reported ? 0 : 2));
}

std::string DhtNode::nodes_part(const DhtId& target) const {
  // Returns up to 8 of the table's nearest contacts as one bencoded string of 26-byte records.
  const std::vector<DhtContact> near = table_.closest_contacts(target, 8, 0);
  std::string nodes;
  for (const DhtContact& c : near) put_compact_node(nodes, c);
  return "5:nodes" + counted(nodes);
}

void DhtNode::handle_query(const BencValue& msg, const std::string& t, uint32_t address, uint16_t port,
                           size_t length) {
  const std::string* q = msg.get_string("q");
  if (!q) return;
  const bool is_ping = *q == "ping";
  const bool is_find = *q == "find_node";
  const bool is_get = *q == "get_peers";
  const bool is_announce = *q == "announce_peer";
  if (!is_ping && !is_find && !is_get && !is_announce) return;
  const BencValue* a = msg.get_dict("a");
  if (!a) return;
  const std::string* id = a->get_string_exact("id", kDhtIdBytes);
  if (!id) return;
  DhtContact from;
  from.id = dht_id_from_bytes(id->data());
  from.address = address;
  from.port = port;
  // The sender joins the table before any rate check, so even a query that gets no answer still
  // adds a contact.
  table_.add_contact(from, true, now());
  // No answer goes out while the tick's byte credit is spent. Each address gets at most
  // kDhtAnswersPerAddress answers per tick, among at most kDhtTrackedSources addresses.
  if (credit_ < 0) return;
  auto source = answers_this_second_.find(address);
  if (source == answers_this_second_.end()) {
    if (answers_this_second_.size() >= kDhtTrackedSources) return;  // a spoofed spray: wait for the next second
    source = answers_this_second_.emplace(address, 0).first;
  }
  if (source->second >= kDhtAnswersPerAddress) return;

  const std::string own = "2:id20:" + dht_id_bytes(own_id());
  std::string body;
  if (is_ping) {
    body = own;
  } else if (is_find) {
    const std::string* target = a->get_string_exact("target", kDhtIdBytes);
    if (!target) return;
    body = own + nodes_part(dht_id_from_bytes(target->data()));
  } else if (is_get) {
    const std::string* hash = a->get_string_exact("info_hash", kDhtIdBytes);
    if (!hash) return;
    const DhtId target = dht_id_from_bytes(hash->data());
    const std::string tok = "5:token20:" + token(secret_, address, port);
    const auto peers = store_.peers_for(target, kDhtPeersPerAnswer, services_.random);
    // Stored peers go back as 6-byte values; if there are none, the nearest nodes are sent
    // instead, with the token in both cases.
    if (!peers.empty()) {
      body = own + tok + "6:valuesl";
      for (const auto& p : peers) body += "6:" + std::string(reinterpret_cast<const char*>(p.data()), 6);
      body += "e";
    } else {
      body = own + nodes_part(target) + tok;
    }
  } else {
    const BencValue* port_value = a->find("port");
    const std::string* hash = a->get_string_exact("info_hash", kDhtIdBytes);
    const std::string* tok = a->get_string_exact("token", 20);
    if (!port_value || !port_value->as_int() || !hash || !tok) return;
    int64_t announced = *port_value->as_int();
    // A node behind a NAT may ask to be listed under its source port.
    if (a->get_int64("implied_port", 0) != 0) announced = port;
    if (announced <= 0 || announced > 65535) return;
    // The token is checked against the source port, even when a different port is announced.
    if (*tok != token(secret_, address, port) && *tok != token(previous_secret_, address, port)) return;
    store_.store_peer(dht_id_from_bytes(hash->data()), address, uint16_t(announced), now());
    body = own;
  }
  // Counted only once an answer is built, so malformed queries do not use up an address's
  // allowance.
  ++source->second;
  stats_.queries_received.add(length);
  // The reply sends back the querier's transaction id exactly as it came, up to 16 bytes.
  std::string answer = "d1:rd" + body + "e1:t" + counted(t) + "1:y1:re";
  stats_.replies_sent.add(answer.size());
  send(address, port, answer);
}

// ------------------------------------------------------------------ dht.dat

std::string DhtNode::save_state() const {
  std::string nodes;
  for (const DhtBucket& b : table_.buckets())
    for (const DhtContact& c : b.main)
      if (c.fail_count == 0) put_compact_node(nodes, c);
  BencValue d = BencValue::make_dict();
  d.dict_set("id", BencValue::make_string(dht_id_bytes(own_id())));
  d.dict_set("nodes", BencValue::make_string(std::move(nodes)));
  return BencWriter::encode(d);
}

bool DhtNode::load_state(std::string_view bytes) {
  std::optional<BencValue> v = BencValue::parse_whole(bytes);
  if (!v || !v->is_dict()) return false;
  // The saved id resets the table before any saved contact is added.
  if (const std::string* id = v->get_string_exact("id", kDhtIdBytes)) table_.reset(dht_id_from_bytes(id->data()), now());
  const std::string* nodes = v->get_string("nodes");
  // A nodes string that is not made of whole 26-byte records is ignored entirely; a dictionary
  // with neither key still counts as loaded.
  if (nodes && nodes->size() % 26 == 0) {
    // A table holds at most 161 buckets of 8; anything past that is noise.
    const size_t records = std::min<size_t>(nodes->size() / 26, 161 * kDhtBucketSize);
    for (size_t i = 0; i < records; ++i) table_.add_contact(compact_node(nodes->data() + 26 * i), false, now());
  }
  return true;
}

// ------------------------------------------------------------------ status

std::string DhtNode::status_text() const {
  if (port_ == 0) return "DHT: Disabled";
  if (login_ > 0) return "DHT: Waiting to log in";
  std::string text = "DHT: " + std::to_string(table_.contact_count()) + " peers";
  if (login_ >= dht_login::self_lookup)
    text += " (Login)";
  else if (!lookups_.empty())
    text += " (Updating)";
  return text;
}

std::vector<std::string> DhtNode::dump_buckets() const {
  std::vector<std::string> lines;
  lines.push_back("Num buckets: " + std::to_string(table_.buckets().size()) + ". My DHT ID: " + dht_id_hex(own_id()));
  size_t total = 0;
  for (size_t i = 0; i < table_.buckets().size(); ++i) {
    const DhtBucket& b = table_.buckets()[i];
    lines.push_back("Bucket " + std::to_string(i) + ": " + dht_id_hex(b.lower));
    for (const DhtContact& c : b.main) {
      char line[160];
      std::snprintf(line, sizeof line, "  %s %15s:%-5d fail:%d seen:%d", dht_id_hex(c.id).c_str(),
                    dotted(c.address).c_str(), int(c.port), int(c.fail_count), int(c.seen));
      lines.push_back(line);
      ++total;
    }
  }
  lines.push_back("Total peers: " + std::to_string(total));
  const DhtStats& s = stats_;
  // Invalid means received but never counted as an answered query or a matched reply. Sent
  // requests are all sent traffic minus the replies.
  const uint64_t inv_m = s.received.messages - s.queries_received.messages - s.replies_received.messages;
  const uint64_t inv_b = s.received.bytes - s.queries_received.bytes - s.replies_received.bytes;
  lines.push_back("Recieved: " + std::to_string(s.queries_received.messages) + " requests (" +
                  std::to_string(s.queries_received.bytes) + " bytes), " +
                  std::to_string(s.replies_received.messages) + " replies (" +
                  std::to_string(s.replies_received.bytes) + " bytes), " + std::to_string(inv_m) + " invalid (" +
                  std::to_string(inv_b) + " bytes)");
  lines.push_back("Sent: " + std::to_string(s.sent.messages - s.replies_sent.messages) + " requests (" +
                  std::to_string(s.sent.bytes - s.replies_sent.bytes) + " bytes), " +
                  std::to_string(s.replies_sent.messages) + " replies (" + std::to_string(s.replies_sent.bytes) +
                  " bytes)");
  return lines;
}

}  // namespace vx
