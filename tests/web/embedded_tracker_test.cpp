// The embedded tracker's tables, replies and request reading, with a fake
// clock and a fixed random sequence.
#include "web/embedded_tracker.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bencode.h"
#include "net/buffer_chain.h"

namespace vx {
namespace {

// Percent-encodes every byte, not only the unsafe ones, as two upper-case hex digits: 'h' (0x68)
// becomes "%68", so a 20-byte hash becomes 60 characters. This lets raw binary hashes and ids pass
// through the query unchanged.
std::string pct(std::string_view raw) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// Twenty bytes, the length of a SHA-1 digest; the tests tell torrents apart by the letter alone.
std::string hash_of(char c) { return std::string(20, c); }

// Fields are kept as strings so that out-of-range values such as port "70000" reach the query
// exactly as written. The defaults describe a leecher (left 100) with no event.
struct Announce {
  std::string info_hash = hash_of('h');
  std::string peer_id = "-XX0001-000000000001";
  std::string port = "6881";
  std::string left = "100";
  std::string event;
  std::string query() const {
    // The "ip" parameter is claimed on purpose: the first test checks that the tracker stores the
    // connection's address instead.
    std::string q = "info_hash=" + pct(info_hash) + "&peer_id=" + pct(peer_id) + "&port=" + port +
                    "&uploaded=0&downloaded=0&left=" + left + "&compact=1&ip=10.9.9.9";
    // With no event set, the parameter is left out altogether, which is how a regular periodic
    // announce looks.
    if (!event.empty()) q += "&event=" + event;
    return q;
  }
};

// The clock and random lambdas capture `this` and read `now` and `next` on each call. Tests move
// time by changing `now`, and each draw returns `next` and then increments it, so peer selection
// can be repeated. `limits` is declared before `tracker`, so it is built before the tracker's
// constructor reads it.
struct TrackerWorld {
  int64_t now = 1000;
  uint32_t next = 0;
  TrackerLimits limits;
  EmbeddedTracker tracker{limits, [this] { return now; }, [this] { return next++; }};

  // A reply that does not parse records a non-fatal failure and yields an empty value, so the test
  // can continue. The default address is 127.0.0.1.
  BencValue announce(const Announce& a, uint32_t address = 0x7F000001) {
    std::optional<BencValue> v = BencValue::parse_whole(tracker.announce(a.query(), address));
    EXPECT_TRUE(v);
    return v ? *v : BencValue();
  }
  // Peer ids in a reply.
  static std::set<std::string> ids(const BencValue& reply) {
    // A reply with no "peers" list gives an empty set. Because duplicates collapse, comparing the
    // set's size with the list's size reveals repeated peers.
    std::set<std::string> out;
    if (const BencValue* peers = reply.get_list("peers"))
      for (size_t i = 0; i < peers->size(); ++i) out.insert(*peers->get_dict(i)->get_string("peer id"));
    return out;
  }
};

// Pads n to 12 digits, giving a 20-byte id: id(7) is "-XX0001-000000000007". id(1) equals
// Announce's default peer_id.
std::string id(int n) {
  const std::string digits = std::to_string(n);
  return "-XX0001-" + std::string(12 - digits.size(), '0') + digits;
}

// left "0" makes the peer a seed. The reply still carries an empty "peers" list rather than
// omitting it.
TEST(EmbeddedTracker, FirstSeedCreatesTorrentAndPeerAndGetsNoPeers) {
  TrackerWorld w;
  Announce a;
  a.left = "0";
  a.event = "started";
  BencValue r = w.announce(a);
  EXPECT_EQ(r.get_int("interval"), 600);
  ASSERT_NE(r.get_list("peers"), nullptr);
  EXPECT_EQ(r.get_list("peers")->size(), 0u);
  const TrackedTorrent* t = w.tracker.find(*Sha1Digest::from_view(a.info_hash));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->peers.size(), 1u);
  EXPECT_EQ(t->seeds, 1u);
  EXPECT_EQ(t->announces, 1u);
  EXPECT_EQ(t->peers[0].port, 6881);
  // The address is the connection's, not the "ip" the client claims.
  EXPECT_EQ(t->peers[0].address, 0x7F000001u);
}

// id(0) and id(1) are seeds; id(2) and id(3) are leechers.
TEST(EmbeddedTracker, SeedsGetOnlyLeechersLeechersGetEveryone) {
  TrackerWorld w;
  for (int i = 0; i < 4; ++i) {
    Announce a;
    a.peer_id = id(i);
    a.left = i < 2 ? "0" : "5";
    w.announce(a);
  }
  Announce seed;
  seed.peer_id = id(0);
  seed.left = "0";
  // A seed is sent neither the other seed nor itself.
  EXPECT_EQ(TrackerWorld::ids(w.announce(seed)), (std::set<std::string>{id(2), id(3)}));
  Announce leecher;
  leecher.peer_id = id(2);
  leecher.left = "5";
  // The leecher's own id, id(2), is among the peers it is sent.
  EXPECT_EQ(TrackerWorld::ids(w.announce(leecher)), (std::set<std::string>{id(0), id(1), id(2), id(3)}));
}

TEST(EmbeddedTracker, RepliesCarryAtMostFiftyDistinctPeers) {
  TrackerWorld w;
  for (int i = 0; i < 80; ++i) {
    Announce a;
    a.peer_id = id(i);
    w.announce(a);
  }
  // Fixes where the random sequence starts, so the choice of 50 out of 80 is repeatable.
  // Announce{} carries id(1), which is already stored, so the torrent still holds 80 peers.
  w.next = 12345;
  const BencValue r = w.announce(Announce{});
  EXPECT_EQ(r.get_list("peers")->size(), 50u);
  EXPECT_EQ(TrackerWorld::ids(r).size(), 50u);
}

TEST(EmbeddedTracker, BadQueriesFailWithTheirReason) {
  struct Case {
    const char* name;
    std::string query;
    std::string reason;
  };
  Announce ok;
  Announce bad_event = ok;
  bad_event.event = "paused";
  Announce short_hash = ok;
  short_hash.info_hash = std::string(19, 'h');
  Announce no_port = ok;
  no_port.port = "0";
  Announce big_port = ok;
  big_port.port = "70000";
  // Every case runs in a fresh TrackerWorld, and every case must leave no torrent behind. "no peer
  // id" is written by hand because Announce always adds peer_id. 19 bytes is one short of a hash,
  // and 70000 does not fit in 16 bits.
  const std::vector<Case> cases = {
      {"other event", bad_event.query(), "invalid event"},
      {"19-byte hash", short_hash.query(), "invalid info hash and/or peer id"},
      {"no peer id", "info_hash=" + pct(hash_of('h')) + "&port=1", "invalid info hash and/or peer id"},
      {"port 0", no_port.query(), "invalid port"},
      {"port above 65535", big_port.query(), "invalid port"},
      {"empty", "", "invalid info hash and/or peer id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerWorld w;
    std::optional<BencValue> v = BencValue::parse_whole(w.tracker.announce(c.query, 1));
    ASSERT_TRUE(v);
    ASSERT_NE(v->get_string("failure reason"), nullptr);
    EXPECT_EQ(*v->get_string("failure reason"), c.reason);
    EXPECT_EQ(w.tracker.torrent_count(), 0u);
  }
}

TEST(EmbeddedTracker, StoppedAndCompletedKeepTheCountsRight) {
  TrackerWorld w;
  Announce a;
  a.event = "started";
  w.announce(a);
  a.event = "completed";
  a.left = "0";
  w.announce(a);
  w.announce(a);  // a repeated "completed" counts once
  const TrackedTorrent* t = w.tracker.find(*Sha1Digest::from_view(a.info_hash));
  EXPECT_EQ(t->completed, 1u);
  EXPECT_EQ(t->seeds, 1u);
  a.event = "stopped";
  const BencValue r = w.announce(a);
  EXPECT_EQ(r.get_list("peers")->size(), 0u);
  // Stopping turns the seed back into a non-seed: seeds goes from 1 to 0.
  EXPECT_EQ(t->seeds, 0u);
  EXPECT_EQ(t->peers.size(), 1u);  // kept, but listed to nobody
  Announce other;
  other.peer_id = id(9);
  EXPECT_TRUE(TrackerWorld::ids(w.announce(other)).count(a.peer_id) == 0);

  // A stopped announce from a peer never seen is answered and not stored.
  Announce stranger;
  stranger.peer_id = id(7);
  stranger.event = "stopped";
  EXPECT_EQ(w.announce(stranger).get_list("peers")->size(), 0u);
  // The two stored peers are a.peer_id and id(9); the stranger added none.
  EXPECT_EQ(t->peers.size(), 2u);
}

TEST(EmbeddedTracker, SilentPeersExpireAtTheTwentiethMinute) {
  TrackerWorld w;
  Announce old_seed;
  old_seed.peer_id = id(1);
  old_seed.left = "0";
  w.announce(old_seed);
  w.now += 400;
  Announce recent;
  recent.peer_id = id(2);
  w.announce(recent);
  // Timeline: the seed announced at 1000 and the other peer at 1400; now is 1601.
  w.now += 201;  // the seed is 601 s old, the other 201 s
  // After these 19 calls both peers remain. The 20th call removes the 601 s-old seed, keeps the
  // 201 s one and brings seeds to 0.
  for (int i = 0; i < 19; ++i) w.tracker.housekeeping();
  const TrackedTorrent* t = w.tracker.find(*Sha1Digest::from_view(hash_of('h')));
  EXPECT_EQ(t->peers.size(), 2u);
  w.tracker.housekeeping();
  ASSERT_EQ(t->peers.size(), 1u);
  EXPECT_EQ(t->peers[0].peer_id.view(), id(2));
  EXPECT_EQ(t->seeds, 0u);
}

TEST(EmbeddedTracker, PeersPerTorrentAndTorrentsAreBounded) {
  TrackerWorld w;
  w.limits.max_peers_per_torrent = 3;
  w.limits.max_torrents = 2;
  // `limits` changed after construction, so it has to be handed over again before the limits take
  // effect.
  w.tracker.set_limits(w.limits);
  for (int i = 0; i < 10; ++i) {
    Announce a;
    a.peer_id = id(i);
    const BencValue r = w.announce(a);
    EXPECT_EQ(r.get_string("failure reason"), nullptr);
    EXPECT_LE(r.get_list("peers")->size(), 3u);  // still answered with what is there
  }
  // Of the ten announces only three were stored, yet none of them failed.
  EXPECT_EQ(w.tracker.find(*Sha1Digest::from_view(hash_of('h')))->peers.size(), 3u);

  Announce second;
  second.info_hash = hash_of('i');
  // Torrents 'h' and 'i' now fill both slots, so 'j' is refused.
  w.announce(second);
  Announce third;
  third.info_hash = hash_of('j');
  EXPECT_EQ(*w.announce(third).get_string("failure reason"), "tracker is full");
  // A torrent nobody announces any more makes room.
  second.event = "stopped";
  w.announce(second);
  // 700 s with no announce lets expire() drop 'i', which frees a slot for 'j'; the count stays at
  // 2.
  w.now += 700;
  w.tracker.expire();
  EXPECT_EQ(w.announce(third).get_string("failure reason"), nullptr);
  EXPECT_EQ(w.tracker.torrent_count(), 2u);
}

TEST(EmbeddedTracker, ScrapeCountsSeedsLeechersAndCompletions) {
  TrackerWorld w;
  Announce s;
  s.peer_id = id(1);
  s.left = "0";
  s.event = "completed";
  w.announce(s);
  Announce l;
  l.peer_id = id(2);
  w.announce(l);
  Announce gone;
  gone.peer_id = id(3);
  w.announce(gone);
  gone.event = "stopped";
  // Stopping id(3) leaves it out of the counts: complete 1 (id 1), incomplete 1 (id 2), downloaded
  // 1 (the "completed" event).
  w.announce(gone);
  Announce elsewhere;
  elsewhere.info_hash = hash_of('x');
  w.announce(elsewhere);

  // The keys appear in sorted order, as bencode requires, so the whole reply is compared byte for
  // byte.
  const std::string expected_h = "d8:completei1e10:downloadedi1e10:incompletei1ee";
  EXPECT_EQ(w.tracker.scrape("info_hash=" + pct(hash_of('h'))),
            "d5:filesd20:" + hash_of('h') + expected_h + "ee");
  // Without a hash: every torrent; an unknown hash is left out.
  std::optional<BencValue> all = BencValue::parse_whole(w.tracker.scrape(""));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->get_dict("files")->size(), 2u);
  // An unknown hash gives an empty "files" dictionary, not a failure reason.
  EXPECT_EQ(w.tracker.scrape("info_hash=" + pct(hash_of('q'))), "d5:filesdee");

  const std::vector<TrackerStatusRow> rows = w.tracker.status();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].seeds, 1u);
  EXPECT_EQ(rows[0].leechers, 1u);
  EXPECT_EQ(rows[0].completed, 1u);
  // Announces count every announce for 'h', the stopped one included: s, l, gone and gone again
  // make 4.
  EXPECT_EQ(rows[0].announces, 4u);
}

TEST(EmbeddedTracker, RequestTargetsAreRoutedWithTheirHeaders) {
  TrackerWorld w;
  const std::string announce = w.tracker.handle_request("/announce?" + Announce{}.query(), 1);
  EXPECT_EQ(announce.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: ", 0), 0u);
  // 16 is the length of "Content-Length: ". The value runs up to the blank line that ends the
  // headers, and it must equal the number of body bytes after that line.
  const size_t length_at = announce.find("Content-Length: ") + 16;
  const size_t body = announce.find("\r\n\r\n") + 4;
  EXPECT_EQ(announce.substr(length_at, body - 4 - length_at), std::to_string(announce.size() - body));
  EXPECT_TRUE(BencValue::parse_whole(announce.substr(body)));
  EXPECT_EQ(w.tracker.handle_request("/scrape", 1).rfind("HTTP/1.1 200 OK", 0), 0u);
  // A bare "/announce" without a query is refused like any unknown target, and "/scrapes" shows
  // that targets are not matched by prefix.
  for (const char* target : {"/", "/announce", "/index.html", "/scrapes"})
    EXPECT_EQ(w.tracker.handle_request(target, 1),
              "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nWWW-Authenticate: Basic realm=\"Vellox\"\r\n\r\n")
        << target;
}

// ------------------------------------------------------------ reading requests

TEST(TrackerRequestParser, ReadsOneRequestWithinItsBounds) {
  TrackerLimits limits;
  // A 64-byte line limit and at most three header lines. "three headers" passes, while a fourth
  // header, or any line longer than 64 bytes, is invalid.
  limits.max_line = 64;
  limits.max_header_lines = 3;
  using O = TrackerRequestParser::Outcome;
  struct Case {
    const char* name;
    std::string bytes;
    O outcome;
  };
  // "long line, no line feed yet" is invalid before the line ends: the parser rejects once the
  // buffered bytes pass max_line, rather than waiting for the line feed.
  const std::vector<Case> cases = {
      {"plain", "GET /announce?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", O::complete},
      {"bare line feeds", "GET / HTTP/1.0\n\n", O::complete},
      {"not complete", "GET / HTTP/1.1\r\nHost: x\r\n", O::need_more},
      {"post", "POST /announce HTTP/1.1\r\n\r\n", O::invalid},
      {"lower-case method", "get / HTTP/1.1\r\n\r\n", O::invalid},
      {"two parts", "GET /\r\n\r\n", O::invalid},
      {"four parts", "GET / x HTTP/1.1\r\n\r\n", O::invalid},
      {"other version", "GET / HTTP/2\r\n\r\n", O::invalid},
      {"empty target", "GET  HTTP/1.1\r\n\r\n", O::invalid},
      {"long request line", "GET /" + std::string(100, 'a') + " HTTP/1.1\r\n\r\n", O::invalid},
      {"long line, no line feed yet", "GET /" + std::string(100, 'a'), O::invalid},
      {"long header", "GET / HTTP/1.1\r\nX: " + std::string(100, 'b') + "\r\n\r\n", O::invalid},
      {"too many headers", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\nd: 4\r\n\r\n", O::invalid},
      {"three headers", "GET / HTTP/1.1\r\na: 1\r\nb: 2\r\nc: 3\r\n\r\n", O::complete},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferChain chain;
    TrackerRequestParser parser(limits);
    chain.append_copy(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(parser.consume(chain), c.outcome);
  }
}

TEST(TrackerRequestParser, ResumesAcrossBytesArrivingOneByOne) {
  TrackerLimits limits;
  const std::string request = "GET /announce?x=1 HTTP/1.1\r\nHost: a\r\n\r\n";
  BufferChain chain;
  TrackerRequestParser parser(limits);
  // Each byte arrives alone. The parser must answer need_more until the final line feed, and only
  // then report complete.
  for (size_t i = 0; i < request.size(); ++i) {
    chain.append_copy(&request[i], 1);
    const auto outcome = parser.consume(chain);
    EXPECT_EQ(outcome, i + 1 == request.size() ? TrackerRequestParser::Outcome::complete
                                               : TrackerRequestParser::Outcome::need_more);
  }
  EXPECT_EQ(parser.target(), "/announce?x=1");
}

}  // namespace
}  // namespace vx
