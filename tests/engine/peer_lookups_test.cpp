// Host names and countries of connected peers through a resolver whose
// lookups are fakes: the order of the two lookups, the rule that a
// country's domain in the host name spares the zone lookup, failures that
// stay failed, addresses that are never sent out, and entries that go away
// while their lookup is pending.
#include "engine/peer_lookups.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/peer_entry.h"
#include "net/resolver.h"

namespace vx {
namespace {

// Answers forward and reverse lookups from two maps and records every question in asked, all under
// one mutex, because the resolver thread calls these callbacks while the test thread fills, clears
// and reads the same maps.
struct FakeDns {
  std::mutex mutex;
  std::map<uint32_t, std::string> names;        // reverse
  std::map<std::string, uint32_t> addresses;    // forward
  std::vector<std::string> asked;

  // Both callbacks capture this, so the resolver must stop before the FakeDns goes away; the
  // fixture declares dns_ before resolver_, so resolver_ is destroyed first.
  NameLookup lookup() {
    NameLookup l;
    l.forward = [this](const std::string& name, std::vector<IpAddress>& out) {
      std::lock_guard g(mutex);
      asked.push_back(name);
      auto it = addresses.find(name);
      // A name missing from the map returns a nonzero code, which the resolver takes as a failed
      // lookup; success returns 0 with exactly one IPv4 address appended.
      if (it == addresses.end()) return 11001;
      out.push_back(IpAddress::ipv4(it->second));
      return 0;
    };
    l.reverse = [this](const IpAddress& a, std::string& out) {
      std::lock_guard g(mutex);
      // Reverse questions are recorded as "reverse " plus the address in decimal, so they never
      // contain the zone name and are not counted as zone questions by the scan further down.
      asked.push_back("reverse " + std::to_string(a.v4));
      auto it = names.find(a.v4);
      if (it == names.end()) return 11001;
      out = it->second;
      return 0;
    };
    return l;
  }
};

class PeerLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    ResolverThread::Options o;
    o.lookup = dns_.lookup();
    resolver_ = std::make_unique<ResolverThread>(o);
    ASSERT_TRUE(resolver_->start());
  }
  void TearDown() override { resolver_->stop(); }

  // Runs the per-second step until nothing is pending (bounded).
  void settle(PeerEntry& e, const PeerLookupSettings& s) {
    // A lookup can end on one step and start the next one (the zone question) on a later step, so
    // after both read as not pending one more step and delivery run, and the loop returns only if
    // they still read so; otherwise it retries, up to 400 rounds of 5 ms, and on timeout simply
    // returns so the expectations report the state.
    for (int i = 0; i < 400; ++i) {
      peer_lookups(e, *resolver_, s);
      resolver_->deliver();
      if (e.host_lookup != host_lookup::pending && e.country != peer_country::pending) {
        peer_lookups(e, *resolver_, s);
        resolver_->deliver();
        if (e.host_lookup != host_lookup::pending && e.country != peer_country::pending) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  FakeDns dns_;
  std::unique_ptr<ResolverThread> resolver_;
};

constexpr uint32_t kAddress = 0x5D000001;  // 93.0.0.1

TEST_F(PeerLookups, NothingIsAskedWhileResolvingIsOff) {
  PeerEntry e;
  e.address = kAddress;
  // Default settings: the expectations require that nothing is asked, and the entry's host state
  // stays not_asked rather than failed.
  settle(e, PeerLookupSettings{});
  EXPECT_EQ(e.host_lookup, host_lookup::not_asked);
  EXPECT_TRUE(dns_.asked.empty());
}

TEST_F(PeerLookups, CountriesComeFromTheHostNameOrTheZone) {
  struct Case {
    const char* label;
    const char* host;          // nullptr: the reverse lookup fails
    bool zone_answers;
    int16_t country;
    bool zone_asked;
  } cases[] = {
      {"country domain", "dsl-1.provider.de", true, peer_country::from_host_name, false},
      {"dot com asks the zone", "host.example.com", true, 276, true},
      {"dot net in capitals asks the zone", "HOST.EXAMPLE.NET", true, 276, true},
      {"no name asks the zone", nullptr, true, 276, true},
      {"zone failure stays failed", nullptr, false, peer_country::failed, true},
  };
  // Each case resets the fake's maps and question log under the lock, since the resolver thread
  // may still be reading them.
  for (const Case& c : cases) {
    {
      std::lock_guard g(dns_.mutex);
      dns_.names.clear();
      dns_.addresses.clear();
      dns_.asked.clear();
      if (c.host) dns_.names[kAddress] = c.host;
      // The zone answers 127.0.1.20: 0x114 = 276, Germany.
      if (c.zone_answers) dns_.addresses["1.0.0.93." + std::string(kCountryZone)] = 0x7F000114;
    }
    // The zone key built above is the address bytes reversed before the zone, the same form
    // country_query_name produces.
    PeerEntry e;
    e.address = kAddress;
    PeerLookupSettings s;
    s.resolve_peerips = true;
    s.resolve_country = true;
    settle(e, s);
    // The expected country depends on the name: a .de name gives from_host_name without a zone
    // question; .com, .net in capitals, or no name ask the zone, which gives 276 if it answers and
    // failed if it doesn't.
    EXPECT_EQ(e.host_lookup, c.host ? host_lookup::found : host_lookup::failed) << c.label;
    if (c.host) EXPECT_EQ(e.host_name.value_or(""), c.host) << c.label;
    EXPECT_EQ(e.country, c.country) << c.label;
    std::lock_guard g(dns_.mutex);
    bool asked_zone = false;
    // A question is a zone question when its text contains kCountryZone; reverse questions never
    // match because of their "reverse " form.
    for (const std::string& q : dns_.asked) asked_zone |= q.find(kCountryZone) != std::string::npos;
    EXPECT_EQ(asked_zone, c.zone_asked) << c.label;
    // Each lookup runs once per entry, however often the step runs.
    EXPECT_LE(dns_.asked.size(), 2u) << c.label;
  }
}

TEST_F(PeerLookups, AReportedHostNameIsNotLookedUpAgain) {
  PeerEntry e;
  e.address = kAddress;
  // A host name already set before the first step counts as found, so no reverse lookup is sent
  // and country lookup is off.
  e.host_name = "tracker-given.example.org";
  PeerLookupSettings s;
  s.resolve_peerips = true;
  settle(e, s);
  EXPECT_EQ(e.host_lookup, host_lookup::found);
  EXPECT_TRUE(dns_.asked.empty());
}

TEST_F(PeerLookups, AddressesWithoutAPublicNameAreNeverSentOut) {
  // Each of these three addresses must fail without any question being recorded, while kAddress
  // below must pass the filter, so it is not simply rejecting everything.
  for (uint32_t a : {0x7F000001u, 0x7F000002u, 0xE0000001u}) {
    PeerEntry e;
    e.address = a;
    PeerLookupSettings s;
    s.resolve_peerips = true;
    settle(e, s);
    EXPECT_EQ(e.host_lookup, host_lookup::failed);
  }
  EXPECT_TRUE(dns_.asked.empty());
  EXPECT_TRUE(address_has_public_name(kAddress));
}

TEST_F(PeerLookups, AnEntryFreedWhileItsLookupIsPendingIsLeftAlone) {
  dns_.names[kAddress] = "gone.example.de";
  PeerLookupSettings s;
  s.resolve_peerips = true;
  auto e = std::make_unique<PeerEntry>();
  e->address = kAddress;
  // One step is enough to send the reverse lookup and leave the entry pending.
  peer_lookups(*e, *resolver_, s);
  EXPECT_EQ(e->host_lookup, host_lookup::pending);
  // Frees the entry while the resolver still holds its request.
  e.reset();
  // Delivery finds the entry gone; AddressSanitizer would catch a write.
  for (int i = 0; i < 200 && resolver_->pending() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  resolver_->deliver();
  // After delivery, nothing is left pending even though the entry is gone.
  EXPECT_EQ(resolver_->pending(), 0u);
  std::lock_guard g(dns_.mutex);
  // Only the reverse question was sent: country lookup is off, so no zone question follows.
  EXPECT_EQ(dns_.asked.size(), 1u);
}

TEST(CountryQueryName, ReversesTheAddressBytes) {
  EXPECT_EQ(country_query_name(0x01020304, "zone.example"), "4.3.2.1.zone.example");
}

}  // namespace
}  // namespace vx
