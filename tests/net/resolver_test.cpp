// The resolver thread: caching, address choice, queue order, cancelling and
// the system's own lookups (inside a network namespace of the test's own,
// so that no query leaves the machine).
#include "net/resolver.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/error_codes.h"
#include "support/net_fixture.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

IpAddress v4(uint32_t a) { return IpAddress::ipv4(a); }

// Name lookups answered from a table; a gate can hold the thread inside a
// lookup so that the test builds up a queue behind it.
struct FakeNames {
  // Names missing from this map make the forward lookup fail with err::host_not_found. Names are
  // matched exactly, so case matters.
  std::map<std::string, std::vector<IpAddress>> table;
  // Guards gate_closed, inside and asked. The condition variable signals both ways: the resolver
  // thread entering a lookup, and the test opening the gate.
  std::mutex mutex;
  std::condition_variable cv;
  // While true, every lookup stops in wait_gate until open() clears it. Tests set it before
  // submitting, so the first lookup is held.
  bool gate_closed = false;
  bool inside = false;
  // Every request in arrival order: forward lookups by name, reverse lookups as "reverse " plus
  // the address text.
  std::vector<std::string> asked;

  // Both callbacks capture this, so the resolver must be gone before this object. In the fixture,
  // names_ is declared before resolver_, so it is destroyed after it.
  NameLookup lookup() {
    NameLookup l;
    // Waits at the gate before reading the table. The gate therefore decides when each forward
    // answer becomes available.
    l.forward = [this](const std::string& name, std::vector<IpAddress>& out) {
      wait_gate(name);
      auto it = table.find(name);
      if (it == table.end()) return err::host_not_found;
      out = it->second;
      return 0;
    };
    l.reverse = [this](const IpAddress& a, std::string& out) {
      wait_gate("reverse " + os::ip_address_text(a));
      out = "host-" + os::ip_address_text(a);
      return 0;
    };
    return l;
  }
  // Records the request and raises inside before blocking, so wait_inside can see that the thread
  // is busy. The predicate wait returns at once when the gate is already open and is not fooled by
  // spurious wakeups.
  void wait_gate(const std::string& what) {
    std::unique_lock<std::mutex> hold(mutex);
    asked.push_back(what);
    inside = true;
    cv.notify_all();
    cv.wait(hold, [&] { return !gate_closed; });
    inside = false;
  }
  // notify_all releases every lookup held at the gate. TearDown calls this so that no lookup is
  // still held when the resolver stops.
  void open() {
    std::lock_guard<std::mutex> hold(mutex);
    gate_closed = false;
    cv.notify_all();
  }
  // True at once if a lookup is already held. False after 5 s if the thread never reaches the
  // gate.
  bool wait_inside() {
    std::unique_lock<std::mutex> hold(mutex);
    return cv.wait_for(hold, 5s, [&] { return inside; });
  }
  size_t asked_count() {
    std::lock_guard<std::mutex> hold(mutex);
    return asked.size();
  }
};

// What a recording callback saw. calls counts every invocation, so tests can detect a missing or
// repeated answer; argument and result keep the last call's values.
struct Answer {
  int calls = 0;
  uint32_t argument = 0;
  ResolveResult result;
};

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three IPv4 addresses for the address-choice tests.
    names_.table["three.test"] = {v4(0x0A000001), v4(0x0A000002), v4(0x0A000003)};
    // The IPv6 entry comes first, so an IPv4-only request has to skip past it to reach 10.0.0.9.
    names_.table["mixed.test"] = {IpAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                                  v4(0x0A000009)};
    // Has no IPv4 entry, so an IPv4-only request finds nothing usable.
    names_.table["six.test"] = {IpAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})};
    ResolverThread::Options o;
    // The manual clock lets the cache tests age entries exactly, without waiting.
    o.clock = &clock_;
    o.lookup = names_.lookup();
    // Counts the resolver's wake notifications. The cancellation test uses this count to know when
    // lookups have finished without calling deliver.
    o.wake = [this] { ++wakes_; };
    resolver_ = std::make_unique<ResolverThread>(o);
    ASSERT_TRUE(resolver_->start());
  }
  // Opens the gate before stopping, so no lookup is left held in wait_gate.
  void TearDown() override {
    names_.open();
    resolver_->stop();
  }

  // The callback keeps a reference to a, so the Answer must outlive any delivery of this request.
  ResolveCallback record(Answer& a) {
    return [&a](uint32_t argument, const ResolveResult& r) {
      ++a.calls;
      a.argument = argument;
      a.result = r;
    };
  }
  // Delivers until cond holds (bounded).
  template <class Cond>
  bool deliver_until(Cond cond) {
    // Up to 1000 rounds, each one delivery plus a 2 ms sleep (about 2 s), then one final check.
    // Callbacks run inside deliver on the test thread.
    for (int i = 0; i < 1000; ++i) {
      resolver_->deliver();
      if (cond()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return cond();
  }
  // A forward lookup through the thread; returns the answer.
  Answer resolve(const std::string& name, uint32_t flags = 0) {
    Answer a;
    // Uses owner 1 and argument 42. If no answer comes within the bound, the returned Answer has
    // calls 0, which callers check.
    resolver_->submit(name, flags, 1, 42, record(a));
    deliver_until([&] { return a.calls > 0; });
    return a;
  }

  ManualClock clock_;
  FakeNames names_;
  std::atomic<int> wakes_{0};
  std::unique_ptr<ResolverThread> resolver_;
};

TEST_F(ResolverTest, SecondLookupWithinSixHoursComesFromTheCacheAtOnce) {
  Answer first = resolve("three.test");
  ASSERT_EQ(first.calls, 1);
  EXPECT_EQ(first.result.error, 0);
  EXPECT_EQ(first.argument, 42u);
  EXPECT_EQ(names_.asked_count(), 1u);

  Answer second;
  // A cache hit makes submit return true and run the callback before returning, with this
  // request's own argument.
  EXPECT_TRUE(resolver_->submit("three.test", 0, 2, 7, record(second)));
  EXPECT_EQ(second.calls, 1);  // inside submit, no delivery needed
  EXPECT_EQ(second.argument, 7u);
  EXPECT_EQ(names_.asked_count(), 1u);
  // Names compare byte for byte.
  Answer upper = resolve("THREE.test");
  EXPECT_EQ(upper.result.error, err::host_not_found);
}

TEST_F(ResolverTest, CacheEntryLivesSixHoursAndNoLonger) {
  // The entry is stamped with the manual clock's current time.
  resolve("three.test");
  clock_.advance_ms(uint64_t(ResolverThread::cache_seconds) * 1000);  // age 21,600: still good
  Answer a;
  EXPECT_TRUE(resolver_->submit("three.test", 0, 1, 0, record(a)));
  EXPECT_EQ(names_.asked_count(), 1u);
  clock_.advance_ms(1000);  // age 21,601: gone
  // An expired entry is a miss: submit returns false and queues a lookup. a already holds one call
  // from the hit above, so two calls means the refreshed answer has arrived.
  EXPECT_FALSE(resolver_->submit("three.test", 0, 1, 0, record(a)));
  ASSERT_TRUE(deliver_until([&] { return a.calls == 2; }));
  EXPECT_EQ(names_.asked_count(), 2u);
  // The refreshed result replaces the expired entry instead of adding a second one.
  EXPECT_EQ(resolver_->cache_size(), 1u);
}

TEST_F(ResolverTest, AddressesMarkedBadAreAvoidedUntilAllAreBad) {
  // Fills the cache, so every submit in the loops below is answered synchronously; that is why
  // calls is 1 right after submit.
  resolve("three.test");
  std::set<uint32_t> seen;
  resolver_->mark(v4(0x0A000002), false);
  for (int i = 0; i < 200; ++i) {
    Answer a;
    resolver_->submit("three.test", 0, 1, 0, record(a));
    ASSERT_EQ(a.calls, 1);
    seen.insert(a.result.address.v4);
  }
  EXPECT_EQ(seen, (std::set<uint32_t>{0x0A000001, 0x0A000003}));  // random among both

  resolver_->mark(v4(0x0A000001), false);
  resolver_->mark(v4(0x0A000003), false);
  seen.clear();
  for (int i = 0; i < 200; ++i) {
    Answer a;
    resolver_->submit("three.test", 0, 1, 0, record(a));
    seen.insert(a.result.address.v4);
  }
  EXPECT_EQ(seen.size(), 3u);  // all bad: all eligible again

  // Marking good again restores an address at once.
  resolver_->mark(v4(0x0A000001), false);
  resolver_->mark(v4(0x0A000002), false);
  resolver_->mark(v4(0x0A000002), true);
  resolver_->mark(v4(0x0A000003), false);
  for (int i = 0; i < 50; ++i) {
    Answer a;
    resolver_->submit("three.test", 0, 1, 0, record(a));
    EXPECT_EQ(a.result.address.v4, 0x0A000002u);
  }
}

TEST_F(ResolverTest, NameThatDoesNotResolveGivesHostNotFound) {
  const Answer a = resolve("nonexistent.invalid");
  ASSERT_EQ(a.calls, 1);
  // The request's name comes back in the result. A failed lookup leaves nothing in the cache.
  EXPECT_EQ(a.result.error, 11001);
  EXPECT_EQ(a.result.name, "nonexistent.invalid");
  EXPECT_EQ(resolver_->cache_size(), 0u);
}

TEST_F(ResolverTest, Ipv4OnlyRequestsSkipIpv6Addresses) {
  const Answer mixed = resolve("mixed.test", resolve_flag::ipv4_only);
  EXPECT_EQ(mixed.result.error, 0);
  EXPECT_TRUE(mixed.result.address.is_v4());
  EXPECT_EQ(mixed.result.address.v4, 0x0A000009u);
  // Fails for this caller, but the looked-up addresses are still cached, as the submit below
  // shows.
  const Answer six = resolve("six.test", resolve_flag::ipv4_only);
  EXPECT_EQ(six.result.error, 11001);
  // Cached now; an IPv6-capable caller still gets the address.
  Answer any;
  EXPECT_TRUE(resolver_->submit("six.test", 0, 1, 0, record(any)));
  EXPECT_TRUE(any.result.address.is_v6());
}

TEST_F(ResolverTest, NoCacheResultsAreNotKept) {
  // The lookup succeeds, but no_cache keeps its result out of the cache.
  resolve("three.test", resolve_flag::no_cache | resolve_flag::tail);
  EXPECT_EQ(resolver_->cache_size(), 0u);
}

TEST_F(ResolverTest, TailRequestsWaitWhileHeadRequestsGoFirst) {
  names_.gate_closed = true;
  Answer blocker;
  // Held at the closed gate, this request keeps the thread busy while the others queue behind it.
  resolver_->submit("three.test", resolve_flag::no_cache, 1, 0, record(blocker));
  ASSERT_TRUE(names_.wait_inside());  // the thread is busy with it
  std::vector<std::string> order;
  auto note = [&order](const std::string& what) {
    return [&order, what](uint32_t, const ResolveResult&) { order.push_back(what); };
  };
  // Two tail reverse lookups are queued before a head forward lookup. The expected order puts the
  // head request first, even though it was submitted last, and keeps the tail requests in their
  // submission order.
  resolver_->submit_reverse(v4(0x7F000001), resolve_flag::tail, 1, 0, note("reverse 1"));
  resolver_->submit_reverse(v4(0x7F000002), resolve_flag::tail, 1, 0, note("reverse 2"));
  resolver_->submit("mixed.test", 0, 1, 0, note("connection"));
  names_.open();
  ASSERT_TRUE(deliver_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"connection", "reverse 1", "reverse 2"}));
  // The held request is answered too once the gate opens.
  EXPECT_EQ(blocker.calls, 1);
}

TEST_F(ResolverTest, ReverseLookupGivesTheNameFound) {
  Answer a;
  // The argument 5 is passed through unchanged to the callback.
  resolver_->submit_reverse(v4(0x0A000001), resolve_flag::tail, 1, 5, record(a));
  ASSERT_TRUE(deliver_until([&] { return a.calls == 1; }));
  EXPECT_EQ(a.result.error, 0);
  EXPECT_EQ(a.result.name, "host-10.0.0.1");
  EXPECT_EQ(a.argument, 5u);
}

TEST_F(ResolverTest, CancelledOwnersAreNeverCalledWhereverTheirRequestIs) {
  names_.gate_closed = true;
  Answer in_progress, pending, finished, other;
  // Owners 10 to 13 are distinct, so each cancel affects exactly one request.
  resolver_->submit("three.test", 0, 10, 0, record(in_progress));
  ASSERT_TRUE(names_.wait_inside());
  resolver_->submit("mixed.test", resolve_flag::tail, 11, 0, record(pending));
  resolver_->submit("six.test", resolve_flag::tail, 12, 0, record(finished));
  resolver_->submit("nonexistent.invalid", resolve_flag::tail, 13, 0, record(other));
  // The lookup is already running, so it is left to finish, but its callback must never run.
  resolver_->cancel(10);  // in progress
  // A queued request is removed before its lookup starts; the check on asked below shows that
  // mixed.test was never looked up.
  resolver_->cancel(11);  // pending: dropped without a lookup
  names_.open();
  // Both remaining lookups finish (each wakes the network thread) before
  // anything is delivered; then one of them is cancelled.
  for (int i = 0; i < 2500 && wakes_ < 2; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(wakes_, 2);
  // six.test has completed but is not yet delivered, so cancelling now must drop the result at
  // delivery.
  resolver_->cancel(12);
  ASSERT_TRUE(deliver_until([&] { return other.calls == 1; }));
  // Extra deliveries show that no cancelled answer turns up late.
  for (int i = 0; i < 10; ++i) resolver_->deliver();
  EXPECT_EQ(in_progress.calls, 0);
  EXPECT_EQ(pending.calls, 0);
  EXPECT_EQ(finished.calls, 0);
  for (const std::string& asked : names_.asked) EXPECT_NE(asked, "mixed.test");
  // A cancelled lookup that completed still fills the cache.
  Answer again;
  // true means a cache hit, filled by the lookup for owner 10 even though it was cancelled.
  EXPECT_TRUE(resolver_->submit("three.test", 0, 14, 0, record(again)));
}

// Connections given a host name resolve it through the resolver's socket
// hooks: the first waits for the thread, the second is answered from the
// cache at once, an unknown name ends in 11001.
TEST_F(ResolverTest, ConnectionsResolveNamesThroughTheSocketHooks) {
  // The IPv6 link-local entry comes first, so reaching the server depends on the IPv4 loopback
  // entry being picked for the connection.
  names_.table["tracker.test"] = {IpAddress::ipv6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}),
                                  v4(test::loopback)};
  BufferPool pool;
  NetworkThread::Options no;
  no.pool = &pool;
  auto net = std::make_unique<NetworkThread>(no);
  // The table's resolver hooks now forward name requests into resolver_. Results are delivered
  // whenever the network thread runs its resolver_results hook.
  net->table().resolver = resolver_->socket_hooks(net->table());
  net->hooks.resolver_results = [this] { resolver_->deliver(); };
  test::Server server;
  ASSERT_TRUE(server.open(net->table(), /*echo=*/false));

  struct NameClient : test::Client {
    NameClient(SocketTable& t, std::shared_ptr<test::Record> r, std::string name, uint16_t port)
        : test::Client(t, r, port, {'h', 'i'}, 0), name_(std::move(name)), port_(port) {}
    // On the first pass this moves protocol_state to 1 and starts resolving the name. "hi" is
    // queued only if protocol_state is still 1 after connect_to_host returns.
    bool parse_input() override {
      if (protocol_state == 0) {
        protocol_state = 1;
        connect_to_host(name_, port_);
        if (protocol_state == 1) write_bytes("hi", 2);
        return false;
      }
      return test::Client::parse_input();
    }
    // Records the address the connection was given, as a 32-bit IPv4 number.
    void on_resolved(uint32_t address) override { resolved = address; }
    std::string name_;
    uint16_t port_;
    uint32_t resolved = 0;
  };
  std::vector<std::shared_ptr<test::Record>> records;
  std::vector<NameClient*> clients;
  for (const char* name : {"tracker.test", "tracker.test", "unknown.test"}) {
    records.push_back(std::make_shared<test::Record>());
    clients.push_back(net->table().create<NameClient>(records.back(), name, server.port));
    // One at a time, so that the second finds the first's cache entry.
    ASSERT_TRUE(test::pump(*net, [&] { return records.back()->destroyed || !records.back()->errors.empty(); }));
  }
  EXPECT_TRUE(records[0]->errors.empty());
  EXPECT_TRUE(records[1]->errors.empty());
  EXPECT_EQ(records[2]->errors, std::vector<int>{err::host_not_found});
  // tracker.test was looked up only once: the second connection was answered from the cache.
  EXPECT_EQ(names_.asked, (std::vector<std::string>{"tracker.test", "unknown.test"}));
  // Two connections reached the server, and each delivered its 2-byte "hi".
  ASSERT_TRUE(test::pump(*net, [&] { return server.records.size() == 2 && server.records[1]->received.size() == 2; }));
  // The network thread goes first, while resolver_ still exists, because its table's hooks were
  // built from resolver_.
  net.reset();
}

// The system's lookups, run in a child inside a fresh network namespace:
// only its own loopback exists there, so nothing can reach a name server.
TEST(SystemResolver, NamesNumbersAndReverseLookupsOfTheSystem) {
  // Forking keeps the namespace change out of the test process.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A plain network namespace needs privilege. If that fails, a new user namespace is tried
    // together with it. Exit code 77 tells the parent to skip.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
    // Each check sets its own bit, from 1 to 32, so the exit status (at most 63) shows which
    // checks failed.
    int failures = 0;
    // Default options use the system's real lookups and clock.
    ResolverThread resolver;
    resolver.start();
    // Waits up to about 5 s (2500 × 2 ms) for the callback. An error of -1 marks a request that
    // never got an answer.
    auto run = [&](auto submit) {
      ResolveResult out;
      bool done = false;
      submit([&](uint32_t, const ResolveResult& r) {
        out = r;
        done = true;
      });
      for (int i = 0; i < 2500 && !done; ++i) {
        resolver.deliver();
        usleep(2000);
      }
      if (!done) out.error = -1;
      return out;
    };
    ResolveResult r = run([&](ResolveCallback cb) { resolver.submit("localhost", 0, 1, 0, cb); });
    if (r.error != 0 || !r.address.valid()) failures |= 1;
    std::vector<IpAddress> all;
    // Checks the direct system call as well: its answer must include 127.0.0.1.
    if (os::lookup_host_addresses("localhost", all) != 0 ||
        std::find(all.begin(), all.end(), IpAddress::ipv4(0x7F000001)) == all.end())
      failures |= 2;
    // A numeric IPv6 text must come back as that address, printed back as "::1".
    r = run([&](ResolveCallback cb) { resolver.submit("::1", 0, 1, 0, cb); });
    if (r.error != 0 || !r.address.is_v6() || os::ip_address_text(r.address) != "::1") failures |= 4;
    r = run([&](ResolveCallback cb) { resolver.submit("127.0.0.1", resolve_flag::ipv4_only, 1, 0, cb); });
    if (r.error != 0 || r.address.v4 != 0x7F000001u) failures |= 8;
    r = run([&](ResolveCallback cb) { resolver.submit("nonexistent.invalid", 0, 1, 0, cb); });
    if (r.error != 11001) failures |= 16;
    r = run([&](ResolveCallback cb) { resolver.submit_reverse(IpAddress::ipv4(0x7F000001), 3, 1, 0, cb); });
    if (r.error != 0 || r.name.empty()) failures |= 32;
    resolver.stop();
    // _exit ends the child without running the forked copy's exit handlers or destructors.
    _exit(failures);
  }
  int status = 0;
  // Polls for up to about 30 s (3000 × 10 ms). If the child is still running, it is killed and
  // reaped, and the test fails.
  for (int i = 0; i < 3000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(10ms);
    if (i == 2999) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child did not finish";
    }
  }
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 77 comes from the child when neither unshare call worked.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace available";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

TEST(IpAddressText, NumericAddressesRoundTrip) {
  // Each text parses and prints back identically, including compressed IPv6 forms.
  for (const char* text : {"127.0.0.1", "10.1.2.3", "::1", "2001:db8::7"}) {
    const IpAddress a = os::parse_ip_address(text);
    EXPECT_TRUE(a.valid()) << text;
    EXPECT_EQ(os::ip_address_text(a), text);
  }
  // Host names are not parsed as addresses.
  EXPECT_FALSE(os::parse_ip_address("localhost").valid());
  // The first octet lands in the high byte of the number.
  EXPECT_EQ(os::parse_ip_address("1.2.3.4").v4, 0x01020304u);
}

}  // namespace
}  // namespace vx
