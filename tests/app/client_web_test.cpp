// The running engine's resolver and HTTP client: results come back on the
// network thread with the engine lock held, once each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/client_engine.h"
#include "config/settings_folder.h"
#include "app_test_support.h"
#include "config/settings.h"
#include "engine/apply_settings.h"
#include "support/server_process.h"
#include "support/settings_sandbox.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// root_ is declared before sandbox_, so the folder exists when the sandbox is given its path.
class ClientWebTest : public ::testing::Test {
 protected:
  test::TempFolder root_;
  test::SettingsSandbox sandbox_{root_.path()};
};

// The counters and flags are atomics because the callbacks write them on the network thread while
// the test thread polls them.
struct Seen {
  std::atomic<int> calls{0};
  std::atomic<bool> locked{false};
  std::atomic<bool> other_thread{false};
  std::string text;
};

// Polls every 5ms until cond holds or limit passes. It returns cond's value at the end, so a
// last-moment success still counts.
template <class Cond>
bool wait_for(Cond cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  return cond();
}

TEST_F(ClientWebTest, FetchesAndLookupsCompleteOnTheNetworkThreadUnderTheLock) {
  const uint16_t port = test::free_loopback_port();
  test::ServerProcess server;
  // A local Python HTTP server on a free loopback port serves the /plain page that the fetch
  // reads.
  ASSERT_TRUE(server.start({"/usr/bin/python3", std::string(VELLOX_SOURCE_DIR) + "/tests/web/http_test_server.py",
                            std::to_string(port)},
                           root_ / "server.log", port))
      << server.log();

  ClientEngine client;
  ClientOptions options;
  options.port = 0;
  std::string why;
  ASSERT_TRUE(client.start(options, why)) << why;
  const std::thread::id test_thread = std::this_thread::get_id();

  Seen fetched, resolved;
  // Both requests are issued in one hold of the lock. Each callback records whether it ran with
  // the engine lock held and on a thread other than the test's.
  client.with([&] {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/plain";
    client.http().get(r, 1, [&](const HttpResult& result) {
      fetched.locked = client.engine().lock().held_by_this_thread();
      fetched.other_thread = std::this_thread::get_id() != test_thread;
      fetched.text = result.body;
      ++fetched.calls;
    });
    client.resolver().submit("127.0.0.1", resolve_flag::tail | resolve_flag::no_cache, 2, 0,
                             [&](uint32_t, const ResolveResult& result) {
                               resolved.locked = client.engine().lock().held_by_this_thread();
                               resolved.other_thread = std::this_thread::get_id() != test_thread;
                               resolved.text = os::ip_address_text(result.address);
                               ++resolved.calls;
                             });
    return 0;
  });
  ASSERT_TRUE(wait_for([&] { return fetched.calls > 0 && resolved.calls > 0; }));
  // Waits after both calls so that a second, duplicate callback would show up in the counts.
  std::this_thread::sleep_for(200ms);  // room for a second callback
  EXPECT_EQ(fetched.calls, 1);
  EXPECT_TRUE(fetched.locked);
  EXPECT_TRUE(fetched.other_thread);
  EXPECT_EQ(fetched.text, "hello plain");
  EXPECT_EQ(resolved.calls, 1);
  EXPECT_TRUE(resolved.locked);
  EXPECT_TRUE(resolved.other_thread);
  EXPECT_EQ(resolved.text, "127.0.0.1");
  client.shutdown(1, 10);
}

}  // namespace
}  // namespace vx
