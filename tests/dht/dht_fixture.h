#pragma once
// Fakes for the DHT tests: a clock the test moves, a seeded generator, a
// transport that records datagrams, and a small in-memory network that
// carries datagrams between several nodes.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bencode.h"
#include "base/random.h"
#include "dht/dht_node.h"

namespace vx::test {

struct Datagram {
  uint32_t from_address = 0;
  uint16_t from_port = 0;
  uint32_t address = 0;
  uint16_t port = 0;
  std::string bytes;
};

struct FakeTime {
  int64_t now = 1000;
  Mt19937 rng{12345};
};

class RecordingTransport : public DhtTransport {
 public:
  void send(uint32_t address, uint16_t port, std::string_view datagram) override {
    sent.push_back({0, 0, address, port, std::string(datagram)});
  }
  std::vector<Datagram> sent;
};

inline DhtServices fake_services(FakeTime& time) {
  DhtServices s;
  s.now = [&time] { return time.now; };
  s.random = [&time] { return time.rng.next(); };
  return s;
}

inline uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

inline DhtId id_with_top(uint32_t top, uint32_t low = 0) { return DhtId{top, 0, 0, 0, low}; }

inline BencValue parse(const std::string& bytes) {
  std::optional<BencValue> v = BencValue::parse_whole(bytes);
  return v ? *v : BencValue();
}

// Several nodes on fake addresses 10.0.0.x, port 6881; datagrams wait in a
// queue until the test pumps them.
class FakeNetwork {
 public:
  struct Member : DhtTransport {
    FakeNetwork* net = nullptr;
    uint32_t address = 0;
    std::unique_ptr<DhtNode> node;
    std::vector<std::vector<uint8_t>> peers_found;
    std::vector<Sha1Digest> lookups_ended;  // their targets
    void send(uint32_t to, uint16_t port, std::string_view datagram) override {
      net->queue.push_back({address, 6881, to, port, std::string(datagram)});
    }
  };

  explicit FakeNetwork(FakeTime& time) : time_(time) {}

  Member& add() {
    auto m = std::make_unique<Member>();
    m->net = this;
    m->address = ip(10, 0, 0, int(members.size()) + 1);
    DhtServices s = fake_services(time_);
    Member* raw = m.get();
    s.peers_found = [raw](const Sha1Digest& target, std::span<const uint8_t> compact) {
      if (compact.empty())
        raw->lookups_ended.push_back(target);
      else
        raw->peers_found.emplace_back(compact.begin(), compact.end());
    };
    m->node = std::make_unique<DhtNode>(*m, s);
    m->node->set_port(6881, 1 << 20);
    members.push_back(std::move(m));
    return *members.back();
  }

  // Delivers queued datagrams (and those they cause), at most `limit`.
  void pump(size_t limit = 100000) {
    while (!queue.empty() && limit-- > 0) {
      Datagram d = std::move(queue.front());
      queue.pop_front();
      if (dropped.count(d.address)) continue;
      for (auto& m : members)
        if (m->address == d.address)
          m->node->receive(reinterpret_cast<const uint8_t*>(d.bytes.data()), d.bytes.size(), d.from_address,
                           d.from_port);
    }
  }

  // One second for everyone, then the traffic it causes.
  void second() {
    ++time_.now;
    for (auto& m : members) m->node->tick();
    pump();
  }

  std::vector<std::unique_ptr<Member>> members;
  std::deque<Datagram> queue;
  std::map<uint32_t, bool> dropped;  // addresses that swallow datagrams

 private:
  FakeTime& time_;
};

}  // namespace vx::test
