/*
 * These tests cover how raw Settings become AppliedSettings through derive_settings. Derivation
 * takes the settings, a scheduler state and the listen address in use, if any, and bounds or
 * defaults every field. Helpers for rate-limit inputs, the GUI refresh period, scheduler cells and
 * copying network words are checked the same way. The fixture tests run apply_settings on an
 * EngineServices: it reads the global settings(), stores the result as applied() and calls hooks
 * registered per ApplyStage. The fixture saves settings() in SetUp and restores it in TearDown,
 * because these tests change it.
 */
#include "engine/apply_settings.h"
#include "engine/engine_services.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "engine/engine_lock.h"

namespace vx {
namespace {

// With no address in use, listen_changed comes out true unless a test passes one.
AppliedSettings derive(const Settings& s, int sched = kSchedulerNormal,
                       std::optional<ListenAddress> in_use = std::nullopt) {
  return derive_settings(s, sched, in_use);
}

TEST(DeriveSettings, DefaultsGiveTheDocumentedValues) {
  const AppliedSettings a = derive(Settings());
  EXPECT_EQ(a.network.proxy_type, 0u);
  EXPECT_EQ(a.network.proxy_port, 8000u);
  EXPECT_EQ(a.network.proxy_host, u"");
  EXPECT_EQ(a.network.low_cpu, 1u);
  EXPECT_EQ(a.listen, (ListenAddress{0, 32459}));
  EXPECT_TRUE(a.listen_changed);
  EXPECT_EQ(a.dht_port, 32459);
  EXPECT_EQ(a.dht_rate, 4096u);
  EXPECT_EQ(a.folders, EngineFolders{});
  EXPECT_FALSE(a.engine.dir_add_label);
  EXPECT_TRUE(a.engine.resolve_peerips);
  EXPECT_EQ(a.engine.conns_per_torrent, 50);
  // The 37 outgoing connections are 3/4 of the 50 allowed, rounded down: 50 × 3 / 4 = 37.
  EXPECT_EQ(a.engine.outgoing_per_torrent, 37);
  EXPECT_EQ(a.engine.conns_globally, 200);
  EXPECT_EQ(a.engine.upload_slots, 3);
  EXPECT_EQ(a.engine.max_active_torrent, 8);
  EXPECT_EQ(a.engine.max_active_downloads, 5);
  EXPECT_EQ(a.engine.seed_ratio, 1500);
  EXPECT_EQ(a.engine.seed_time, 0);
  EXPECT_EQ(a.engine.seed_limit_after_goal, -1);
  EXPECT_EQ(a.engine.scrape_interval, 1800);
  EXPECT_TRUE(a.engine.upnp);
  EXPECT_FALSE(a.engine.prealloc_space);
  EXPECT_TRUE(a.engine.extra_ulslots);
  EXPECT_EQ(a.engine.max_halfopen, 8);
  EXPECT_EQ(a.engine.tracker_ip, 0u);
  EXPECT_EQ(a.disk, DiskParams{});
  EXPECT_TRUE(a.ip_filter_enable);
  EXPECT_EQ(a.autoload_folder, u"");
}

TEST(DeriveSettings, RegularUploadSlotsStayWithinOneToTen) {
  // The cases fit the setting minus one, clamped to 1..10: 3 gives 2 and 11 gives 10, while 2, 1,
  // 0, negatives and INT32_MIN all give 1.
  const std::pair<int32_t, int32_t> cases[] = {{1, 1}, {2, 1}, {3, 2}, {11, 10}, {20, 10},
                                               {0, 1}, {-5, 1}, {INT32_MAX, 10}, {INT32_MIN, 1}};
  for (auto [setting, slots] : cases) {
    Settings s;
    s.general.ul_slots_per_torrent = setting;
    EXPECT_EQ(derive(s).engine.upload_slots, slots) << setting;
  }
}

TEST(DeriveSettings, ProxyKindHostAndPort) {
  struct Case {
    std::u16string proxy;
    uint8_t type;
    uint32_t kind;
    std::u16string host;
    uint32_t port;
  };
  // An empty proxy gives kind 0 whatever the type. Otherwise the kind is the type plus one, and
  // unknown types map to 4. The host is trimmed of spaces and tabs. Only the text after the first
  // colon is read as the port, so "h:81:82" gives 81. An empty, zero, negative, non-numeric or
  // out-of-range port falls back to 8000.
  const Case cases[] = {
      {u"", 2, 0, u"", 8000},
      {u"proxy.lan", 0, 1, u"proxy.lan", 8000},
      {u" \tproxy.lan:3128 ", 1, 2, u"proxy.lan", 3128},
      {u"h:81:82", 3, 4, u"h", 81},
      {u"h:", 0, 1, u"h", 8000},
      {u"h:0", 0, 1, u"h", 8000},
      {u"h:65535", 0, 1, u"h", 65535},
      {u"h:65536", 0, 1, u"h", 8000},
      {u"h:-80", 0, 1, u"h", 8000},
      {u"h:x", 0, 1, u"h", 8000},
      {u"h", 200, 4, u"h", 8000},  // an unknown kind is the last one offered
  };
  for (const Case& c : cases) {
    Settings s;
    s.general.proxy = c.proxy;
    s.general.proxy_type = c.type;
    const NetworkParams n = derive(s).network;
    // The size is printed because a u16string does not stream into the failure message.
    EXPECT_EQ(n.proxy_type, c.kind) << c.proxy.size();
    EXPECT_EQ(n.proxy_host, c.host);
    EXPECT_EQ(n.proxy_port, c.port);
  }
}

TEST(DeriveSettings, PortsOutsideTheirRangeGiveTheDefault) {
  const std::pair<int32_t, uint16_t> cases[] = {
      {6881, 6881}, {1, 1}, {65535, 65535}, {0, 32459}, {65536, 32459}, {-1, 32459}};
  // Ports 1 to 65535 pass through and anything else becomes 32459. The DHT port follows the listen
  // port, and becomes 0 once the dht setting is 0.
  for (auto [setting, port] : cases) {
    Settings s;
    s.general.bind_port = setting;
    const AppliedSettings a = derive(s);
    EXPECT_EQ(a.listen.port, port) << setting;
    EXPECT_EQ(a.dht_port, port);
    s.general.dht = 0;
    EXPECT_EQ(derive(s).dht_port, 0);
  }
}

TEST(DeriveSettings, Addresses) {
  const std::pair<std::u16string, uint32_t> cases[] = {
      {u"10.0.0.1", 0x0A000001},  {u"255.255.255.255", 0xFFFFFFFF}, {u"", 0},
      {u"1.2.3", 0},              {u"1.2.3.4.5", 0},                {u"1.2.3.256", 0},
      {u" 1.2.3.4", 0},           {u"1..2.3", 0},                   {u"0001.2.3.4", 0},
      {u"localhost", 0},          {u"1.2.3.4\u0660", 0},
  };
  for (const auto& [text, ip] : cases) {
    Settings s;
    s.general.net_bind_ip = text;
    s.general.tracker_ip = text;
    const AppliedSettings a = derive(s);
    EXPECT_EQ(a.listen.ip, ip) << text.size();
    EXPECT_EQ(a.engine.tracker_ip, ip);
  }
}

// listen_changed is true whenever the derived address and port differ from the one in use, or when
// nothing is in use.
TEST(DeriveSettings, ListenChangeIsNotedAgainstTheAddressInUse) {
  Settings s;
  EXPECT_TRUE(derive(s, 0, std::nullopt).listen_changed);
  EXPECT_FALSE(derive(s, 0, ListenAddress{0, 32459}).listen_changed);
  EXPECT_TRUE(derive(s, 0, ListenAddress{0, 6881}).listen_changed);
  s.general.net_bind_ip = u"127.0.0.1";
  EXPECT_TRUE(derive(s, 0, ListenAddress{0, 32459}).listen_changed);
}

// The limited state keeps the queue sizes, and the stopped state zeroes them. A scheduler value of
// 99 comes out as stopped and -4 as normal.
TEST(DeriveSettings, StoppedSchedulerEmptiesTheQueue) {
  Settings s;
  EXPECT_EQ(derive(s, kSchedulerLimited).engine.max_active_torrent, 8);
  const AppliedSettings stopped = derive(s, kSchedulerStopped);
  EXPECT_EQ(stopped.engine.max_active_torrent, 0);
  EXPECT_EQ(stopped.engine.max_active_downloads, 0);
  EXPECT_EQ(derive(s, 99).scheduler_state, kSchedulerStopped);
  EXPECT_EQ(derive(s, -4).scheduler_state, kSchedulerNormal);
}

TEST(DeriveSettings, FlagsChooseFoldersAndLimits) {
  Settings s;
  // Paths alone do nothing: folders stay empty and no autoload folder is set until the flags are
  // set.
  s.general.dir_completed_download = u"/done";
  s.general.dir_completed_torrents = u"/done-t";
  s.general.dir_active_download = u"/dl";
  s.general.dir_autoload = u"/watch";
  s.general.move_if_defdir = 0;
  EXPECT_EQ(derive(s).folders, EngineFolders{});
  EXPECT_EQ(derive(s).autoload_folder, u"");
  s.general.dir_completed_download_flag = 1;
  s.general.dir_completed_torrents_flag = 1;
  s.general.move_if_defdir = 1;
  s.general.dir_autoload_flag = 1;
  EXPECT_EQ(derive(s).folders, (EngineFolders{u"/done", u"/done-t", u"/dl"}));
  EXPECT_EQ(derive(s).autoload_folder, u"/watch");

  // With the flag on and the default limit, the result is 4. A limit of 0 stays 0, and a negative
  // limit becomes -1, the value seen when the flag is off.
  s.general.seed_prio_limitul_flag = 1;
  EXPECT_EQ(derive(s).engine.seed_limit_after_goal, 4);
  s.general.seed_prio_limitul = 0;
  EXPECT_EQ(derive(s).engine.seed_limit_after_goal, 0);
  s.general.seed_prio_limitul = -3;
  EXPECT_EQ(derive(s).engine.seed_limit_after_goal, -1);
  s.general.enable_scrape = 0;
  EXPECT_EQ(derive(s).engine.scrape_interval, 0);
}

TEST(DeriveSettings, NegativeAndHugeNumbersAreBounded) {
  Settings s;
  // Negative counts clamp to 0, and a DHT rate of 10 is raised to 1024. A negative write queue
  // becomes -1.
  s.general.conns_per_torrent = INT32_MAX;
  s.general.conns_globally = -1;
  s.general.max_active_torrent = -2;
  s.general.seed_ratio = -3;
  s.general.net_max_halfopen = -4;
  s.general.dht_rate = 10;
  s.disk.diskio_sleep = -5;
  s.disk.diskio_write_queue_size = -9;
  const AppliedSettings a = derive(s);
  EXPECT_EQ(a.engine.conns_per_torrent, INT32_MAX);
  // Three quarters is taken in 64 bits because INT32_MAX × 3 would overflow int32.
  EXPECT_EQ(a.engine.outgoing_per_torrent, static_cast<int32_t>(int64_t{INT32_MAX} * 3 / 4));
  EXPECT_EQ(a.engine.conns_globally, 0);
  EXPECT_EQ(a.engine.max_active_torrent, 0);
  EXPECT_EQ(a.engine.seed_ratio, 0);
  EXPECT_EQ(a.engine.max_halfopen, 0);
  EXPECT_EQ(a.dht_rate, 1024u);
  EXPECT_EQ(a.disk.sleep_ms, 0);
  EXPECT_EQ(a.disk.write_queue_kib, -1);
  // The outgoing count truncates: 1 gives 0, 3 gives 2, 4 gives 3 and 101 gives 75.
  for (int32_t conns : {0, 1, 3, 4, 50, 101}) {
    s.general.conns_per_torrent = conns;
    EXPECT_EQ(derive(s).engine.outgoing_per_torrent, conns * 3 / 4) << conns;
  }
}

TEST(DeriveSettings, RateLimitInputs) {
  Settings s;
  s.general.max_dl_rate = -5;
  s.general.max_ul_rate = 100;
  s.general.max_ul_rate_seed = INT32_MAX;
  s.general.max_ul_rate_seed_flag = true;
  s.general.sched_ul_rate = 7;
  s.general.sched_dl_rate = 8;
  s.general.ul_rate_download_thres = 3;
  RateLimitInputs in;
  in.lacks_wanted_piece = true;
  // fill_rate_limit_inputs writes its fields into in. A negative download rate becomes 0, and
  // INT32_MAX is cut to kMaxRateKib. Both the limited and the stopped scheduler set
  // scheduler_limited.
  fill_rate_limit_inputs(s, kSchedulerNormal, in);
  EXPECT_FALSE(in.scheduler_limited);
  EXPECT_EQ(in.max_dl_rate, 0u);
  EXPECT_EQ(in.max_ul_rate, 100u);
  EXPECT_EQ(in.max_ul_rate_seed, kMaxRateKib);
  EXPECT_TRUE(in.max_ul_rate_seed_flag);
  EXPECT_EQ(in.sched_ul_rate, 7u);
  EXPECT_EQ(in.sched_dl_rate, 8u);
  EXPECT_EQ(in.ul_rate_download_thres, 3u);
  EXPECT_TRUE(in.lacks_wanted_piece);  // not a setting: untouched
  fill_rate_limit_inputs(s, kSchedulerLimited, in);
  EXPECT_TRUE(in.scheduler_limited);
  fill_rate_limit_inputs(s, kSchedulerStopped, in);
  EXPECT_TRUE(in.scheduler_limited);
  // The largest limit still fits 32 bits in bytes per second.
  EXPECT_LE(uint64_t{kMaxRateKib} * 1024, uint64_t{UINT32_MAX});
}

TEST(DeriveSettings, RefreshPeriodIndexIsClamped) {
  // Indexes 0 to 5 pick from a fixed list of periods, and any index above 5 gives 10000 ms.
  const std::pair<uint8_t, uint32_t> cases[] = {{0, 500},   {1, 1000},  {2, 1500},   {3, 2000},
                                                {4, 5000},  {5, 10000}, {6, 10000},  {255, 10000}};
  for (auto [index, ms] : cases) {
    GeneralSettings g;
    g.update_gui_every = index;
    EXPECT_EQ(gui_refresh_period_ms(g), ms) << int(index);
  }
}

TEST(DeriveSettings, SchedulerCells) {
  GeneralSettings g;
  // The table is Monday-first with 24 cells per day, so Sunday 23:00 is cell 6 × 24 + 23 = 167.
  g.sched_table[0] = 1;          // Monday 0:00
  g.sched_table[6 * 24 + 23] = 2;  // Sunday 23:00
  g.sched_table[24 + 5] = 7;     // Tuesday 5:00, not a state
  // scheduler_state_at returns normal while sched_enable is 0. Its day argument counts from 0 =
  // Sunday, so day 1 hour 0 reads the first cell and day 0 hour 23 reads the last. A cell value of
  // 7 reads as normal.
  EXPECT_EQ(scheduler_state_at(g, 1, 0), kSchedulerNormal);  // scheduler off
  g.sched_enable = 1;
  EXPECT_EQ(scheduler_state_at(g, 1, 0), kSchedulerLimited);
  EXPECT_EQ(scheduler_state_at(g, 0, 23), kSchedulerStopped);
  EXPECT_EQ(scheduler_state_at(g, 2, 5), kSchedulerNormal);
  EXPECT_EQ(scheduler_cell(g, 6, 23), kSchedulerStopped);
  // scheduler_cell clamps out-of-range day and hour to the table's ends.
  EXPECT_EQ(scheduler_cell(g, 99, 99), kSchedulerStopped);  // clamped to the last cell
  EXPECT_EQ(scheduler_cell(g, -1, -1), kSchedulerLimited);  // clamped to the first
}

TEST(DeriveSettings, CopyingLeavesTheLimiterWordsAlone) {
  NetworkParams live;
  live.upload_limit = 1234;
  live.send_unit = 1000;
  Settings s;
  s.general.proxy = u"p:1";
  s.general.net_low_cpu = false;
  // Only the settings-derived words are copied: "p:1" with the default type gives kind 1, host "p"
  // and port 1. The live limiter fields upload_limit and send_unit keep their values.
  copy_settings_words(derive(s).network, live);
  EXPECT_EQ(live.upload_limit, 1234u);
  EXPECT_EQ(live.send_unit, 1000u);
  EXPECT_EQ(live.proxy_type, 1u);
  EXPECT_EQ(live.proxy_port, 1u);
  EXPECT_EQ(live.proxy_host, u"p");
  EXPECT_EQ(live.low_cpu, 0u);
}

// All tests in this fixture share the global settings(), so each restores it afterwards.
class ApplySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = settings(); }
  void TearDown() override { settings() = saved_; }
  Settings saved_;
  EngineServices engine;
};

TEST_F(ApplySettingsTest, HooksRunByStageWithTheAppliedValues) {
  std::vector<std::string> calls;
  engine.applier.add_hook(ApplyStage::window, [&](const AppliedSettings&) { calls.push_back("window"); });
  engine.applier.add_hook(ApplyStage::listen, [&](const AppliedSettings& a) {
    calls.push_back(a.listen_changed ? "listen changed" : "listen same");
  });
  engine.applier.add_hook(ApplyStage::network, [&](const AppliedSettings& a) {
    calls.push_back("network " + std::to_string(a.network.proxy_port));
  });
  engine.applier.add_hook(ApplyStage::listen, [&](const AppliedSettings&) { calls.push_back("listen 2"); });
  engine.applier.add_hook(ApplyStage::engine, [&](const AppliedSettings& a) {
    calls.push_back("engine " + std::to_string(a.engine.max_active_torrent));
  });
  settings().general.proxy = u"p:99";
  apply_settings(engine);
  // Stages run in a fixed order: network, engine, listen, then window, whatever order the hooks
  // were added in. Hooks within one stage run in the order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"network 99", "engine 8", "listen changed", "listen 2",
                                             "window"}));
  EXPECT_EQ(engine.applied().network.proxy_port, 99u);

  calls.clear();
  engine.applier.set_scheduler_state(kSchedulerStopped);
  apply_settings(engine);
  // The first apply recorded port 32459 as in use, so the unchanged settings now report listen
  // same. The stopped scheduler zeroes max_active_torrent.
  EXPECT_EQ(calls, (std::vector<std::string>{"network 99", "engine 0", "listen same", "listen 2",
                                             "window"}));
  EXPECT_EQ(engine.applier.scheduler_state(), kSchedulerStopped);

  calls.clear();
  settings().general.bind_port = 6881;
  apply_settings(engine);
  // calls[2] is the first listen hook; the new port 6881 differs from the one applied before.
  EXPECT_EQ(calls[2], "listen changed");
  EXPECT_EQ(engine.applied().listen.port, 6881);
}

TEST_F(ApplySettingsTest, RemovedHooksAreNotCalled) {
  int a = 0, b = 0;
  // add_hook returns a nonzero id, which remove_hook takes to unregister that hook alone.
  const int id_a = engine.applier.add_hook(ApplyStage::queue, [&](const AppliedSettings&) { ++a; });
  engine.applier.add_hook(ApplyStage::queue, [&](const AppliedSettings&) { ++b; });
  EXPECT_NE(id_a, 0);
  apply_settings(engine);
  engine.applier.remove_hook(id_a);
  apply_settings(engine);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
}

TEST_F(ApplySettingsTest, EachEngineKeepsItsOwnAppliedStateAndHooks) {
  // Both engines read the same global settings() at the moment they apply, but each keeps its own
  // applied state, scheduler state and hooks.
  EngineServices other;
  int ours = 0, theirs = 0;
  engine.applier.add_hook(ApplyStage::queue, [&](const AppliedSettings&) { ++ours; });
  other.applier.add_hook(ApplyStage::queue, [&](const AppliedSettings&) { ++theirs; });
  settings().general.bind_port = 7001;
  apply_settings(engine);
  settings().general.bind_port = 7002;
  other.applier.set_scheduler_state(kSchedulerStopped);
  apply_settings(other);
  EXPECT_EQ(ours, 1);
  EXPECT_EQ(theirs, 1);
  EXPECT_EQ(engine.applied().listen.port, 7001);
  EXPECT_EQ(other.applied().listen.port, 7002);
  EXPECT_EQ(engine.applier.scheduler_state(), kSchedulerNormal);
  EXPECT_EQ(other.applied().scheduler_state, kSchedulerStopped);
}

TEST_F(ApplySettingsTest, HooksRunUnderTheEngineLock) {
  bool held = false;
  // The hook checks that apply_settings holds engine.lock on the calling thread while it runs
  // hooks.
  engine.applier.add_hook(ApplyStage::dht, [&](const AppliedSettings&) {
    held = engine.lock.held_by_this_thread();
  });
  apply_settings(engine);
  EXPECT_TRUE(held);
}

}  // namespace
}  // namespace vx
