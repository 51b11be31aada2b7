#pragma once
// A full node of the BitTorrent DHT (Kademlia over UDP): the own id and
// routing table, bootstrap and bucket refreshes, the KRPC queries it answers
// (ping, find_node, get_peers, announce_peer) under a byte budget, the
// requests it sends with their time-outs, the lookups that find and
// announce peers for torrents, the peer store, and the dht.dat state.
//
// Threading: not thread-safe. Every call runs on one thread (the engine's
// network thread, under the engine lock); the services it is given are
// called back on that thread from inside these calls.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bencode.h"
#include "base/sha1.h"
#include "dht/node_id.h"
#include "dht/peer_store.h"
#include "dht/routing_table.h"

namespace vx {

// Where datagrams go; the engine's UDP socket in the program, a recorder in
// tests.
struct DhtTransport {
  virtual ~DhtTransport() = default;
  virtual void send(uint32_t address, uint16_t port, std::string_view datagram) = 0;
};

struct DhtServices {
  std::function<int64_t()> now;      // seconds
  std::function<uint32_t()> random;  // 32 random bits
  // Compact peers (6 bytes each) found for an info hash as they arrive; an
  // empty list once the lookup ends.
  std::function<void(const Sha1Digest& info_hash, std::span<const uint8_t> compact)> peers_found;
  // Resolves a host name and calls `done` on the node's thread with the
  // IPv4 address (host order) or 0. Unset: only literal addresses are used.
  std::function<void(const std::string& host, std::function<void(uint32_t address)> done)> resolve;
};

struct DhtHostPort {
  std::string host;
  uint16_t port = 0;
  bool operator==(const DhtHostPort&) const = default;
};

// "host:port" entries separated by commas or white space; entries without a
// port of 1 to 65535 are skipped.
std::vector<DhtHostPort> parse_dht_contacts(std::string_view text);

// Message and byte counts.
struct DhtTraffic {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  void add(size_t length) {
    ++messages;
    bytes += length;
  }
};
struct DhtStats {
  DhtTraffic queries_received, replies_received, received, sent, replies_sent;
};

// Parameters.
inline constexpr size_t kDhtMaxDatagram = 8192;
inline constexpr int64_t kDhtRequestTimeout = 30;
inline constexpr int64_t kDhtRequestSlow = 2;
inline constexpr int kDhtSecretPeriod = 300;
inline constexpr int64_t kDhtPeerLifetime = 1800;
inline constexpr int64_t kDhtBucketStale = 810;
inline constexpr int kDhtRetryLogin = 60;
inline constexpr size_t kDhtLookupSize = 32;
inline constexpr int kDhtSearchParallel = 8;
inline constexpr int kDhtAnnounceTargets = 3;
// Outstanding requests beyond this refuse new pings (a .torrent's "nodes"
// list or a flood of bootstrap names cannot grow the list without end).
inline constexpr size_t kDhtMaxOutstanding = 1024;
inline constexpr size_t kDhtMaxPendingNames = 64;
// Answers one address gets per second, whatever the budget: a flood from
// one source cannot use up what every other node is answered from.
inline constexpr uint32_t kDhtAnswersPerAddress = 32;
inline constexpr size_t kDhtTrackedSources = 4096;
// Contacts known from the saved table pinged at bootstrap.
inline constexpr size_t kDhtBootstrapFromTable = 16;

// Lookup flags.
namespace dht_lookup {
inline constexpr uint8_t get_peers = 2;
inline constexpr uint8_t announce_phase = 4;
inline constexpr uint8_t announce_wanted = 8;
}  // namespace dht_lookup

// Bootstrap states (a value above 0 counts down to an attempt).
namespace dht_login {
inline constexpr int pinging = 0;
inline constexpr int self_lookup = -1;
inline constexpr int logged_in = -2;
}  // namespace dht_login

class DhtNode {
 public:
  DhtNode(DhtTransport& transport, DhtServices services);

  // The announced listening port (which is also the UDP port) and the
  // answer budget in bytes per second; port 0 stops the node (the table
  // stays). A changed port restarts the login.
  void set_port(uint16_t port, uint32_t rate);
  uint16_t port() const { return port_; }
  // Contacts pinged when the login starts (the well-known routers by
  // default; tests and private networks name their own).
  void set_bootstrap(std::vector<DhtHostPort> contacts) { bootstrap_ = std::move(contacts); }

  // Once a second.
  void tick();
  // One datagram from address:port.
  void receive(const uint8_t* data, size_t length, uint32_t address, uint16_t port);
  // Starts a lookup that finds peers for the torrent and announces the
  // listening port to the nearest nodes. False (nothing started) unless
  // logged in and a lookup slot is free.
  bool announce(const Sha1Digest& info_hash);
  // A bootstrap contact: a literal address is pinged at once, a host name
  // after it resolves.
  void add_node_host(const std::string& host, uint16_t port);
  void ping(uint32_t address, uint16_t port);

  // dht.dat: the own id and the main-list contacts with no failure.
  std::string save_state() const;
  // Takes the id and contacts of a saved state (before the node starts).
  // False when the bytes are not a dictionary.
  bool load_state(std::string_view bytes);

  // "DHT: Disabled", "DHT: Waiting to log in" or "DHT: %d peers%s".
  std::string status_text() const;
  std::vector<std::string> dump_buckets() const;
  std::vector<std::string> dump_tracked() const { return store_.dump_tracked(); }

  int bootstrap_state() const { return login_; }
  bool logged_in() const { return login_ == dht_login::logged_in; }
  size_t running_lookups() const { return lookups_.size(); }
  size_t outstanding_requests() const { return outstanding_.size(); }
  const DhtId& own_id() const { return table_.own_id(); }
  const DhtRoutingTable& table() const { return table_; }
  DhtRoutingTable& table() { return table_; }
  DhtPeerStore& peer_store() { return store_; }
  const DhtStats& stats() const { return stats_; }
  int64_t rate_credit() const { return credit_; }
  // The token a node at address:port gets now (tests).
  std::string token_for(uint32_t address, uint16_t port) const { return token(secret_, address, port); }

 private:
  enum class Kind : uint8_t { ping, search, announce };
  struct Transaction {
    uint32_t tid = 0;
    Kind kind = Kind::ping;
    uint32_t lookup = 0;
    DhtContact contact;
    bool check_id = false;
    bool slow_reported = false;
    int64_t sent = 0;
  };
  enum class Purpose : uint8_t { refresh, self, torrent };
  struct Candidate {
    DhtContact contact;
    uint8_t state = 0;  // 0 not asked, 1 asked, 2 answered, 3 failed, 4 slow
    std::string token;
  };
  struct Lookup {
    int active = 0;
    int outstanding = 0;
    int announces_done = 0;
    uint8_t flags = 0;
    Purpose purpose = Purpose::refresh;
    DhtId target{};
    std::vector<Candidate> candidates;
  };
  using Secret = std::array<uint32_t, 2>;

  int64_t now() const { return services_.now(); }
  uint32_t random() const { return services_.random(); }
  static std::string token(const Secret& s, uint32_t address, uint16_t port);

  void send(uint32_t address, uint16_t port, std::string_view bytes);
  bool send_request(Kind kind, uint32_t lookup, const DhtContact& to, bool check_id, const std::string& body);
  void expire_transactions();
  void deliver(const Transaction& t, const BencValue* reply, int flags);
  void handle_reply(const BencValue& msg, const std::string& t, uint32_t address, size_t length);
  void handle_query(const BencValue& msg, const std::string& t, uint32_t address, uint16_t port, size_t length);
  std::string nodes_part(const DhtId& target) const;

  void start_login();
  void bootstrap_ping_done(bool answered);
  void refresh_step();

  void start_lookup(const DhtId& target, uint8_t flags, Purpose purpose,
                    const std::vector<DhtContact>& contacts);
  static void insert_candidate(Lookup& l, const DhtContact& c);
  void lookup_result(uint32_t id, const Transaction& t, const BencValue* reply, int flags);
  void step(uint32_t id);
  void finish(uint32_t id);

  DhtTransport& transport_;
  DhtServices services_;
  DhtRoutingTable table_;
  DhtPeerStore store_;
  std::vector<DhtHostPort> bootstrap_;

  uint16_t port_ = 0;
  int64_t rate_ = 4096;
  int64_t credit_ = 0;
  Secret secret_{};
  Secret previous_secret_{};
  uint32_t ticks_ = 0;

  int login_ = 1;
  int bootstrap_pings_ = 0;
  size_t pending_names_ = 0;
  bool slot_ = false;
  bool force_refresh_ = false;
  int64_t refresh_countdown_ = 0;

  uint32_t next_tid_ = 1;
  std::deque<Transaction> outstanding_;
  uint32_t next_lookup_ = 1;
  std::map<uint32_t, Lookup> lookups_;
  DhtStats stats_;
  std::unordered_map<uint32_t, uint32_t> answers_this_second_;  // by source address
};

}  // namespace vx
