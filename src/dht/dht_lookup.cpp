// The iterative lookup of the DHT node: asks the nodes nearest to a target
// for peers (get_peers) with up to 8 requests in flight, walking towards
// the target as answers name nearer nodes, then, for a torrent, announces
// the listening port to the nearest nodes that answered.
#include <algorithm>

#include "dht/dht_node.h"

namespace vx {

namespace {

// Decodes one 26-byte compact node record: 20 bytes of id, then the IPv4 address and the port,
// both big-endian.
DhtContact compact_contact(const char* p) {
  DhtContact c;
  c.id = dht_id_from_bytes(p);
  const auto* u = reinterpret_cast<const uint8_t*>(p + 20);
  c.address = uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
  c.port = uint16_t(u[4] << 8 | u[5]);
  return c;
}

}  // namespace

// Keeps the candidates sorted nearest first and at most kDhtLookupSize long, and ignores a zero
// address or port. A contact farther than every entry of a full list is dropped; otherwise it is
// inserted and the farthest entry falls off.
void DhtNode::insert_candidate(Lookup& l, const DhtContact& c) {
  if (c.address == 0 || c.port == 0) return;
  auto& list = l.candidates;
  auto at = std::lower_bound(list.begin(), list.end(), c, [&](const Candidate& e, const DhtContact& x) {
    return dht_nearer(e.contact.id, x.id, l.target);
  });
  if (at != list.end() && at->contact.id == c.id) return;  // the same distance is the same id
  if (at == list.end() && list.size() >= kDhtLookupSize) return;
  Candidate entry;
  entry.contact = c;
  list.insert(at, std::move(entry));
  if (list.size() > kDhtLookupSize) list.pop_back();
}

void DhtNode::start_lookup(const DhtId& target, uint8_t flags, Purpose purpose,
                           const std::vector<DhtContact>& contacts) {
  const uint32_t id = next_lookup_++;
  Lookup& l = lookups_[id];
  l.flags = flags;
  l.purpose = purpose;
  l.target = target;
  for (const DhtContact& c : contacts) insert_candidate(l, c);
  step(id);
}

// Needs a finished login, the slot_ that tick grants every fourth tick, and a listening port.
// Using up the slot limits announces to one per slot.
bool DhtNode::announce(const Sha1Digest& info_hash) {
  if (login_ != dht_login::logged_in || !slot_ || port_ == 0) return false;
  slot_ = false;
  const DhtId target = dht_id_from_digest(info_hash);
  std::vector<DhtContact> contacts = table_.closest_contacts(target, 8, 8);
  // A contact returned by both calls is kept once, because insert_candidate skips an id already in
  // the list.
  for (const DhtContact& c : table_.closest_contacts(target, 8, 0)) contacts.push_back(c);
  start_lookup(target, dht_lookup::get_peers | dht_lookup::announce_wanted, Purpose::torrent, contacts);
  return true;
}

// Candidate states: 0 not asked, 1 asked, 2 answered, 3 failed or gave an unusable reply, 4 slow.
// active counts requests that still hold a parallel slot; outstanding counts those whose reply or
// timeout has not yet arrived.
void DhtNode::step(uint32_t id) {
  auto it = lookups_.find(id);
  if (it == lookups_.end()) return;
  Lookup& l = it->second;
  const std::string hash = dht_id_bytes(l.target);
  if (l.flags & dht_lookup::announce_phase) {
    for (Candidate& c : l.candidates) {
      // Announces go to answered candidates in order, until kDhtAnnounceTargets have either
      // succeeded or are still in flight.
      if (l.active >= kDhtAnnounceTargets - l.announces_done) break;
      if (c.state != 0) continue;
      c.state = 1;
      ++l.active;
      ++l.outstanding;
      const std::string body = "9:info_hash20:" + hash + "4:porti" + std::to_string(port_) + "e5:token" +
                               std::to_string(c.token.size()) + ":" + c.token + "e1:q13:announce_peer";
      send_request(Kind::announce, id, c.contact, true, body);
    }
  } else {
    // Asks among the kDhtSearchParallel nearest candidates. Each failed or slow one widens the
    // window by one, so requests move on to the next candidate instead of waiting on it.
    size_t window = size_t(kDhtSearchParallel);
    for (size_t i = 0; i < l.candidates.size() && i < window && l.active < kDhtSearchParallel; ++i) {
      Candidate& c = l.candidates[i];
      if (c.state == 3 || c.state == 4) {
        ++window;
        continue;
      }
      if (c.state != 0) continue;
      c.state = 1;
      ++l.active;
      ++l.outstanding;
      send_request(Kind::search, id, c.contact, true, "9:info_hash20:" + hash + "e1:q9:get_peers");
    }
  }
  // Nothing was sent and nothing is awaited, so the lookup has run out of candidates.
  if (l.outstanding == 0) finish(id);
}

void DhtNode::finish(uint32_t id) {
  auto it = lookups_.find(id);
  if (it == lookups_.end()) return;
  Lookup& l = it->second;
  // A torrent lookup runs a second phase. Only candidates that answered get_peers, and so may have
  // left a token, are kept and reset to unasked for announce_peer.
  if (l.flags & dht_lookup::announce_wanted) {
    l.flags = uint8_t((l.flags & ~dht_lookup::announce_wanted) | dht_lookup::announce_phase);
    std::vector<Candidate> answered;
    for (Candidate& c : l.candidates)
      if (c.state == 2) {
        c.state = 0;
        answered.push_back(std::move(c));
      }
    l.candidates = std::move(answered);
    step(id);
    return;
  }
  const Purpose purpose = l.purpose;
  const DhtId target = l.target;
  lookups_.erase(it);
  if (purpose == Purpose::self && login_ == dht_login::self_lookup) {
    login_ = dht_login::logged_in;
    table_.refresh_cursor = 0;
    force_refresh_ = true;
  }
  // An empty peer list tells the caller that the lookup is over.
  if (services_.peers_found) services_.peers_found(dht_id_digest(target), {});
}

// flags bit 1 marks the final event of a request (reply or timeout); bit 2 marks that it no longer
// holds a parallel slot. A slow request gets bit 2 first and bit 1 later, so each counter drops
// once.
void DhtNode::lookup_result(uint32_t id, const Transaction& t, const BencValue* reply, int flags) {
  auto it = lookups_.find(id);
  // After a lookup has ended, a late final timeout still marks the contact as failed.
  if (it == lookups_.end()) {
    if ((flags & 1) && !reply) table_.contact_failed(t.contact, now());
    return;
  }
  Lookup& l = it->second;
  if (flags & 2) --l.active;
  auto entry = std::find_if(l.candidates.begin(), l.candidates.end(),
                            [&](const Candidate& c) { return c.contact.id == t.contact.id; });
  Candidate* e = entry == l.candidates.end() ? nullptr : &*entry;

  if (t.kind == Kind::announce) {
    if (flags & 1) {
      --l.outstanding;
      if (reply)
        ++l.announces_done;
      else
        table_.contact_failed(t.contact, now());
    }
    step(id);
    return;
  }

  if (!(flags & 1)) {
    // A slow request frees its slot but stays outstanding. A late reply still adds its peers and
    // nodes, but the candidate does not become answered.
    if (e && e->state == 1) e->state = 4;
    step(id);
    return;
  }
  --l.outstanding;
  const BencValue* values = reply ? reply->get_list("values") : nullptr;
  const std::string* nodes = reply ? reply->get_string("nodes") : nullptr;
  // Each compact node record is 26 bytes; a nodes string of any other length counts as no nodes.
  const bool nodes_ok = nodes && nodes->size() % 26 == 0;
  if (!reply || (!values && !nodes_ok)) {
    if (e && e->state == 1) e->state = 3;
    table_.contact_failed(t.contact, now());
    step(id);
    return;
  }
  if (values) {
    std::vector<uint8_t> peers;
    for (size_t i = 0; i < values->size(); ++i)
      if (const std::string* p = values->get_string(i); p && p->size() == 6) peers.insert(peers.end(), p->begin(), p->end());
    if (!peers.empty() && services_.peers_found) services_.peers_found(dht_id_digest(l.target), peers);
  }
  // Nodes are walked even beside values: a node holding peers still knows
  // nearer nodes that may hold more.
  if (nodes_ok) {
    for (size_t i = 0; i + 26 <= nodes->size(); i += 26) {
      const DhtContact c = compact_contact(nodes->data() + i);
      if (c.id == own_id()) continue;
      insert_candidate(l, c);
    }
  }
  // The insertions may have moved the entry.
  entry = std::find_if(l.candidates.begin(), l.candidates.end(),
                       [&](const Candidate& c) { return c.contact.id == t.contact.id; });
  if (entry != l.candidates.end() && entry->state == 1) {
    entry->state = 2;
    if (l.flags & dht_lookup::announce_wanted)
      if (const std::string* tok = reply->get_string("token"); tok && tok->size() <= 20) entry->token = *tok;
  }
  step(id);
}

}  // namespace vx
