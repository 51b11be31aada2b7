// Port mapping against a fake router: the external port search, taking
// over our own mapping, the worker following changes, and a shut-down that
// never waits longer than it was told.
#include "web/upnp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace vx {
namespace {

// The router's table, shared by every "discovery" of the fake.
struct RouterTable {
  // Guards `entries`, `finds` and `hang`, which the test thread and the mapper's worker both
  // touch.
  std::mutex mutex;
  std::map<uint16_t, PortMappingRouter::Entry> entries;
  // Counts discoveries, so a test can tell whether the mapper did new work.
  int finds = 0;
  bool answers = true;
  // While set, discovery blocks until it is cleared (a router that hangs).
  bool hang = false;
  std::condition_variable released;

  size_t size() {
    std::lock_guard g(mutex);
    return entries.size();
  }
};

// Every FakeRouter reads and writes the shared table. Mappings outlive one discovery and are seen
// by the next.
class FakeRouter : public PortMappingRouter {
 public:
  explicit FakeRouter(std::shared_ptr<RouterTable> table) : table_(std::move(table)) {}
  // `add_port_mapping` with address 0 uses this as the internal client, so mappings are recognised
  // as ours.
  std::string lan_address() override { return "192.0.2.10"; }
  std::optional<Entry> mapping(uint16_t port) override {
    std::lock_guard g(table_->mutex);
    auto it = table_->entries.find(port);
    if (it == table_->entries.end()) return std::nullopt;
    return it->second;
  }
  bool add(uint16_t external, uint16_t internal, std::string_view client) override {
    std::lock_guard g(table_->mutex);
    table_->entries[external] = Entry{std::string(client), internal};
    return true;
  }
  void remove(uint16_t external) override {
    std::lock_guard g(table_->mutex);
    table_->entries.erase(external);
  }

 private:
  std::shared_ptr<RouterTable> table_;
};

// Each discovery is counted, then waits up to 10 s while `hang` is set. It returns no router when
// `answers` is false.
RouterFinder finder(std::shared_ptr<RouterTable> table) {
  return [table]() -> std::unique_ptr<PortMappingRouter> {
    std::unique_lock g(table->mutex);
    ++table->finds;
    // `wait_for` releases the mutex while it waits, so the test can take the lock, clear `hang`
    // and notify. With `hang` already false it returns at once.
    table->released.wait_for(g, std::chrono::seconds(10), [&] { return !table->hang; });
    if (!table->answers) return nullptr;
    return std::make_unique<FakeRouter>(table);
  };
}

// Waits (bounded) until the mapper's worker is done.
bool settle(const UpnpMapper& m) {
  // Polls at most 500 × 10 ms = 5 s.
  for (int i = 0; i < 500 && m.busy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !m.busy();
}

TEST(AddPortMapping, TakesTheFirstExternalPortNobodyElseUses) {
  auto table = std::make_shared<RouterTable>();
  FakeRouter router(table);
  table->entries[6881] = {"192.0.2.77", 6881};  // another device
  table->entries[6882] = {"192.0.2.78", 1234};
  // 6881 and 6882 belong to other clients, so 6883 is the first free port. The internal port stays
  // 6881.
  EXPECT_EQ(add_port_mapping(router, 0, 6881), 6883);
  EXPECT_EQ(table->entries[6883].internal_client, "192.0.2.10");
  EXPECT_EQ(table->entries[6883].internal_port, 6881);
}

TEST(AddPortMapping, ReusesAMappingThatAlreadyPointsAtUs) {
  auto table = std::make_shared<RouterTable>();
  FakeRouter router(table);
  // This entry already names our LAN address and port, so it is reused and nothing is added.
  table->entries[7000] = {"192.0.2.10", 7000};  // left by an earlier run
  EXPECT_EQ(add_port_mapping(router, 0, 7000), 7000);
  EXPECT_EQ(table->entries.size(), 1u);
}

TEST(AddPortMapping, GivesUpAfterTheSearchRangeAndUsesAGivenAddress) {
  auto table = std::make_shared<RouterTable>();
  FakeRouter router(table);
  // All `kUpnpPortSearch` ports from 8000 are taken, so the search returns 0. The given address
  // 0x7F000001 is written as 127.0.0.1.
  for (uint32_t p = 8000; p < 8000 + kUpnpPortSearch; ++p)
    table->entries[static_cast<uint16_t>(p)] = {"192.0.2.99", 1};
  EXPECT_EQ(add_port_mapping(router, 0, 8000), 0);
  EXPECT_EQ(add_port_mapping(router, 0x7F000001, 9000), 9000);
  EXPECT_EQ(table->entries[9000].internal_client, "127.0.0.1");
  // The search stops at the last port rather than wrapping to 0.
  table->entries[65535] = {"192.0.2.99", 1};
  EXPECT_EQ(add_port_mapping(router, 0, 65535), 0);
}

TEST(UpnpMapper, MapsWhenWantedAndRemovesWhenNot) {
  auto table = std::make_shared<RouterTable>();
  UpnpMapper m(finder(table));
  m.apply(true, 0, 5000);
  ASSERT_TRUE(settle(m));
  EXPECT_EQ(m.mapped_port(), 5000);
  EXPECT_EQ(upnp_status_text(m.mapped_port(), false), u"UPnP(5000)");
  EXPECT_EQ(upnp_status_text(m.mapped_port(), true), u"UPnP(5000) OK");

  // The request is unchanged, so there is no new discovery and `finds` stays at 1.
  m.apply(true, 0, 5000);  // unchanged: no new work
  ASSERT_TRUE(settle(m));
  EXPECT_EQ(table->finds, 1);

  m.apply(false, 0, 5000);
  ASSERT_TRUE(settle(m));
  EXPECT_EQ(m.mapped_port(), 0);
  EXPECT_EQ(table->size(), 0u);
  EXPECT_EQ(upnp_status_text(0, true), u"");
}

TEST(UpnpMapper, ANewPortReplacesTheOldMappingAfterAReset) {
  auto table = std::make_shared<RouterTable>();
  UpnpMapper m(finder(table));
  m.apply(true, 0, 5000);
  ASSERT_TRUE(settle(m));
  m.reset();
  m.apply(true, 0, 6000);
  ASSERT_TRUE(settle(m));
  EXPECT_EQ(m.mapped_port(), 6000);
  std::lock_guard g(table->mutex);
  EXPECT_EQ(table->entries.size(), 1u);
  EXPECT_EQ(table->entries.count(6000), 1u);
}

// A failed request is remembered. Repeating it does not discover again (`finds` stays 1) until
// `reset` clears that memory.
TEST(UpnpMapper, AFailureIsNotRetriedUntilTheRequestChanges) {
  auto table = std::make_shared<RouterTable>();
  table->answers = false;
  UpnpMapper m(finder(table));
  m.apply(true, 0, 5000);
  ASSERT_TRUE(settle(m));
  EXPECT_EQ(m.mapped_port(), 0);
  table->answers = true;
  m.apply(true, 0, 5000);
  ASSERT_TRUE(settle(m));
  EXPECT_EQ(table->finds, 1);
  m.reset();
  m.apply(true, 0, 5000);
  ASSERT_TRUE(settle(m));
  EXPECT_EQ(m.mapped_port(), 5000);
}

TEST(UpnpMapper, AChangeWhileTheWorkerRunsIsTakenUpWhenItEnds) {
  auto table = std::make_shared<RouterTable>();
  table->hang = true;
  UpnpMapper m(finder(table));
  m.apply(true, 0, 5000);
  EXPECT_TRUE(m.busy());
  // The second request comes while the worker is blocked in discovery. Once released, the end
  // state follows this latest request: no mapping.
  m.apply(false, 0, 5000);  // arrives while the first worker waits
  {
    std::lock_guard g(table->mutex);
    table->hang = false;
  }
  table->released.notify_all();
  ASSERT_TRUE(settle(m));
  EXPECT_EQ(m.mapped_port(), 0);
  EXPECT_EQ(table->size(), 0u);
}

TEST(UpnpMapper, ShutdownRemovesTheMapping) {
  auto table = std::make_shared<RouterTable>();
  UpnpMapper m(finder(table));
  m.apply(true, 0, 5000);
  ASSERT_TRUE(settle(m));
  EXPECT_TRUE(m.shutdown(5000));
  EXPECT_EQ(table->size(), 0u);
}

TEST(UpnpMapper, ShutdownGivesUpOnAHangingRouterWithinItsWait) {
  auto table = std::make_shared<RouterTable>();
  {
    UpnpMapper m(finder(table));
    m.apply(true, 0, 5000);
    ASSERT_TRUE(settle(m));
    {
      std::lock_guard g(table->mutex);
      table->hang = true;
    }
    auto start = std::chrono::steady_clock::now();
    // Returns false because the worker has not finished within 200 ms, and it does not block for
    // the router's 10 s wait.
    EXPECT_FALSE(m.shutdown(200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }  // the mapper is gone while its worker still waits on the router
  {
    std::lock_guard g(table->mutex);
    table->hang = false;
  }
  table->released.notify_all();
  // The worker outlives the mapper. Once released, it still removes the mapping, so the table
  // empties within 5 s.
  for (int i = 0; i < 500 && table->size() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(table->size(), 0u);
}

}  // namespace
}  // namespace vx
