// The limiter's arithmetic, pass by pass, with explicit intervals.
#include "net/rate_limiter.h"

#include <gtest/gtest.h>

#include <vector>

namespace vx {
namespace {

int32_t left(uint32_t allotment, uint32_t count) { return static_cast<int32_t>(allotment - count); }

// A connected stream with a socket, writable and readable, with `queued`
// bytes waiting to go out.
RateSubject active(RateState* rs, uint32_t queued = 5000) {
  RateSubject s;
  s.rate = rs;
  s.send_queued = queued;
  s.has_socket = true;
  s.connected = true;
  s.stream_open = true;
  s.writable = true;
  s.readable = true;
  return s;
}

RateState weighted(uint8_t weight, uint32_t ceiling) {
  RateState rs;
  rs.upload_weight = rs.download_weight = weight;
  rs.upload_ceiling = rs.download_ceiling = ceiling;
  return rs;
}

TEST(RateLimiter, SendAllowanceIsWholeSegmentsUnlessEverythingQueuedFits) {
  struct Case {
    int32_t allowance;  // allotment - count
    size_t queued;
    uint32_t expected;
  };
  const Case cases[] = {
      {1200, 1000, 1000},  {3000, 3000, 2920}, {1459, 3000, 0},   {1460, 1460, 1460}, {5000, 2000, 1460},
      {999, 1000, 0},      {-50, 100, 0},      {10000, 0, 0},     {100000, 50000, 49640},
  };
  RateLimiter limiter;
  for (const Case& c : cases) {
    RateState rs;
    rs.upload_limited = true;
    rs.upload_count = 7000;
    rs.upload_allotment = static_cast<uint32_t>(7000 + c.allowance);
    EXPECT_EQ(limiter.send_allowance(rs, c.queued), c.expected) << c.allowance << " / " << c.queued;
  }
  RateState unlimited;
  EXPECT_EQ(limiter.send_allowance(unlimited, 1 << 30), unlimited_allowance);
}

TEST(RateLimiter, ReceiveAllowanceIsWhatIsLeftAndNeverNegative) {
  RateLimiter limiter;
  RateState rs;
  EXPECT_EQ(limiter.receive_allowance(rs), unlimited_allowance);
  rs.download_limited = true;
  rs.download_allotment = 1300;
  rs.download_count = 1000;
  EXPECT_EQ(limiter.receive_allowance(rs), 300u);
  rs.download_count = 1305;
  EXPECT_EQ(limiter.receive_allowance(rs), 0u);
}

TEST(RateLimiter, UnlimitedAllotmentsFollowTheCountsAndTotalsAddUp) {
  RateLimiter limiter;
  RateState free_rs, limited_rs;
  limited_rs.upload_limited = limited_rs.download_limited = true;
  limiter.count_sent(free_rs, 5000);
  limiter.count_received(free_rs, 7000);
  limiter.count_sent(limited_rs, 100);
  limiter.count_received(limited_rs, 200);
  EXPECT_EQ(free_rs.upload_allotment, 5000u);
  EXPECT_EQ(free_rs.download_allotment, 7000u);
  EXPECT_EQ(limited_rs.upload_allotment, 512u);
  EXPECT_EQ(limited_rs.download_allotment, 512u);
  limiter.add_uploaded(11);  // datagrams count in the totals too
  EXPECT_EQ(limiter.total_uploaded(), 5111u);
  EXPECT_EQ(limiter.total_downloaded(), 7200u);
}

TEST(RateLimiter, CeilingsRiseAtMostTwentyPercentAboveTheRateAndDecayTenPercent) {
  RateLimiter limiter;
  RateState rs;
  std::vector<RateSubject> subjects{active(&rs)};
  subjects[0].writable = false;  // no upload pending: the low upload floor

  rs.download_count = rs.download_allotment = 10000;
  limiter.measure_rates(subjects, 1000);
  EXPECT_EQ(rs.download_count, 0u);
  EXPECT_EQ(rs.download_allotment, 0u);
  EXPECT_EQ(rs.download_average, 1992u);   // (0 * 205 + 10000 * 51) / 256
  EXPECT_EQ(rs.download_ceiling, 12000u);  // 1.2 x the measured rate
  EXPECT_EQ(rs.upload_ceiling, 461u);      // 512 x 0.9 = 460.8; floor 100 x 1.2 is below

  limiter.measure_rates(subjects, 1000);   // a silent second
  EXPECT_EQ(rs.download_average, 1595u);
  EXPECT_EQ(rs.download_ceiling, 10800u);
  limiter.measure_rates(subjects, 1000);
  EXPECT_EQ(rs.download_ceiling, 9720u);

  // Short intervals scale the rate: 1000 bytes in 250 ms is 4000 B/s.
  rs.download_count = 1000;
  limiter.measure_rates(subjects, 250);
  EXPECT_EQ(rs.download_ceiling, 8748u);  // 9720 x 0.9 beats 4000 x 1.2

  // A writable stream with data queued keeps a ceiling of at least 1200.
  subjects[0].writable = true;
  RateState fresh;
  subjects[0].rate = &fresh;
  limiter.measure_rates(subjects, 1000);
  EXPECT_EQ(fresh.upload_ceiling, 1200u);
  EXPECT_EQ(fresh.download_ceiling, 600u);  // low rate floor 500 x 1.2
}

TEST(RateLimiter, FastLinksDoNotWrapTheAverages) {
  RateLimiter limiter;
  RateState rs;
  rs.download_average = 3'000'000'000u;
  rs.download_count = 3'000'000'000u;
  std::vector<RateSubject> subjects{active(&rs)};
  limiter.measure_rates(subjects, 1000);
  EXPECT_EQ(rs.download_average, 3'000'000'000u);
}

TEST(RateLimiter, GlobalRatesAreSmoothedAndThePeakDecaysSlowly) {
  RateLimiter limiter;
  RateState rs;
  limiter.count_sent(rs, 10000);
  limiter.measure_rates({}, 1000);
  EXPECT_EQ(limiter.upload_rate(), 1992u);
  EXPECT_EQ(limiter.upload_peak(), 1992u);
  limiter.measure_rates({}, 1000);
  EXPECT_EQ(limiter.upload_rate(), 1595u);
  EXPECT_EQ(limiter.upload_peak(), 1989u);
  EXPECT_EQ(limiter.download_rate(), 0u);
}

TEST(RateLimiter, GlobalUploadLimitIsSharedByWeight) {
  struct Case {
    uint8_t weight_a, weight_b;
    int32_t grant_a, grant_b;
  };
  // 10000 B/s over 200 ms is 2000 bytes to share.
  const Case cases[] = {{10, 10, 1000, 1000}, {30, 10, 1500, 500}, {1, 3, 500, 1500}};
  for (const Case& c : cases) {
    RateLimiter limiter;
    limiter.params.upload_limit = 10000;
    RateState a = weighted(c.weight_a, 100000), b = weighted(c.weight_b, 100000);
    std::vector<RateSubject> subjects{active(&a), active(&b)};
    limiter.grant_upload(subjects, 200);
    EXPECT_TRUE(a.upload_limited && b.upload_limited);
    EXPECT_EQ(left(a.upload_allotment, a.upload_count) - 512, c.grant_a) << int(c.weight_a);
    EXPECT_EQ(left(b.upload_allotment, b.upload_count) - 512, c.grant_b) << int(c.weight_b);
    EXPECT_FLOAT_EQ(limiter.upload_credit(), 0.0f);
  }
}

TEST(RateLimiter, UnusedCreditIsSharedAtTheNextPass) {
  RateLimiter limiter;
  limiter.params.upload_limit = 10000;
  RateState a = weighted(10, 5000), b = weighted(10, 100000);
  std::vector<RateSubject> subjects{active(&a), active(&b)};
  subjects[1].writable = false;
  // a's ceiling allows 1000 of the 2000; b cannot send.
  limiter.grant_upload(subjects, 200);
  EXPECT_EQ(left(a.upload_allotment, a.upload_count), 512 + 1000);
  EXPECT_EQ(left(b.upload_allotment, b.upload_count), 512);
  EXPECT_FLOAT_EQ(limiter.upload_credit(), 1000.0f);

  // Both active: each gets half the limit's share plus half the credit.
  a.upload_ceiling = 100000;
  subjects[1].writable = true;
  limiter.grant_upload(subjects, 200);
  EXPECT_EQ(left(a.upload_allotment, a.upload_count), 512 + 1000 + 1500);
  EXPECT_EQ(left(b.upload_allotment, b.upload_count), 512 + 1500);
  EXPECT_FLOAT_EQ(limiter.upload_credit(), 0.0f);

  // Without a limit there is no credit to carry.
  limiter.params.upload_limit = 0;
  limiter.grant_upload(subjects, 200);
  EXPECT_FLOAT_EQ(limiter.upload_credit(), 0.0f);
}

TEST(RateLimiter, IdleLimitedStreamKeepsAbout200BytesReady) {
  RateLimiter limiter;
  limiter.params.upload_limit = 10000;
  RateState rs = weighted(10, 100000);
  std::vector<RateSubject> subjects{active(&rs, /*queued=*/150)};
  limiter.grant_upload(subjects, 200);
  EXPECT_EQ(left(rs.upload_allotment, rs.upload_count), 480);  // 512 - 512 / 16
  for (int i = 0; i < 60; ++i) limiter.grant_upload(subjects, 200);
  EXPECT_EQ(left(rs.upload_allotment, rs.upload_count), 200);
  // Below 200 (it just sent) it is topped up in one pass.
  limiter.count_sent(rs, 150);
  limiter.grant_upload(subjects, 200);
  EXPECT_EQ(left(rs.upload_allotment, rs.upload_count), 200);
  // A held stream counts as idle too.
  subjects[0].send_queued = 50000;
  subjects[0].send_hold = true;
  limiter.grant_upload(subjects, 200);
  EXPECT_EQ(left(rs.upload_allotment, rs.upload_count), 200);
}

TEST(RateLimiter, TorrentGroupLimitCapsItsStreamsUnderTheGlobalLimit) {
  RateLimiter limiter;
  RateGroup group;
  group.upload_limit = 1000;
  limiter.add_group(&group);
  RateState a = weighted(10, 10000), b = weighted(10, 10000), c = weighted(10, 100000);
  a.group = b.group = &group;
  std::vector<RateSubject> subjects{active(&a), active(&b), active(&c)};

  // Global 100000 B/s: the group's two streams share its 200 bytes per
  // 200 ms; the third takes its weight's share (a third) of the 20000.
  limiter.params.upload_limit = 100000;
  limiter.grant_upload(subjects, 200);
  EXPECT_EQ(left(a.upload_allotment, a.upload_count), 512 + 100);
  EXPECT_EQ(left(b.upload_allotment, b.upload_count), 512 + 100);
  EXPECT_EQ(left(c.upload_allotment, c.upload_count), 512 + 6667);

  // No global limit: the group still limits its own streams, the other
  // stream becomes unlimited.
  limiter.params.upload_limit = 0;
  limiter.grant_upload(subjects, 200);
  EXPECT_TRUE(a.upload_limited);
  EXPECT_EQ(left(a.upload_allotment, a.upload_count), 512 + 200);
  EXPECT_FALSE(c.upload_limited);
  EXPECT_EQ(limiter.send_allowance(c, 1 << 20), unlimited_allowance);

  limiter.remove_group(&group);
}

TEST(RateLimiter, StreamsWithoutWeightOrLimitAreNeverLimited) {
  RateLimiter limiter;
  limiter.params.upload_limit = 10000;
  limiter.params.download_limit = 10000;
  RateState http;  // weight 0
  RateState peer = weighted(10, 100000);
  std::vector<RateSubject> subjects{active(&http), active(&peer)};
  limiter.grant_upload(subjects, 200);
  limiter.grant_download(subjects, 200);
  EXPECT_FALSE(http.upload_limited);
  EXPECT_FALSE(http.download_limited);
  EXPECT_TRUE(peer.upload_limited);
  EXPECT_TRUE(peer.download_limited);
  // The whole share goes to the weighted stream.
  EXPECT_EQ(left(peer.upload_allotment, peer.upload_count), 512 + 2000);

  // Turning the limits off frees it at the next pass.
  limiter.params.upload_limit = 0;
  limiter.params.download_limit = 0;
  limiter.grant_upload(subjects, 200);
  limiter.grant_download(subjects, 200);
  EXPECT_FALSE(peer.upload_limited);
  EXPECT_FALSE(peer.download_limited);
}

TEST(RateLimiter, DownloadGrantsReleaseStreamsStoppedByTheLimit) {
  RateLimiter limiter;
  limiter.params.download_limit = 10000;
  RateState a = weighted(10, 100000), b = weighted(10, 100000), idle = weighted(10, 100000);
  a.download_allotment = a.download_count = 5000;  // used up
  b.download_allotment = b.download_count = 5000;
  idle.download_allotment = idle.download_count = 100;
  std::vector<RateSubject> subjects{active(&a), active(&b), active(&idle)};
  for (auto& s : subjects) s.read_limited = true;
  subjects[2].readable = false;

  limiter.grant_download(subjects, 200);
  // 2000 bytes shared by the two readable streams.
  EXPECT_EQ(left(a.download_allotment, a.download_count), 1000);
  EXPECT_EQ(left(b.download_allotment, b.download_count), 1000);
  EXPECT_TRUE(subjects[0].released && subjects[1].released);
  EXPECT_FALSE(subjects[0].read_limited);
  // The idle one is topped up to 200 - allotment: not enough to release it.
  EXPECT_EQ(left(idle.download_allotment, idle.download_count), 100);
  EXPECT_FALSE(subjects[2].released);
  EXPECT_TRUE(subjects[2].read_limited);

  // Unlimited again: released at once.
  limiter.params.download_limit = 0;
  limiter.grant_download(subjects, 200);
  EXPECT_TRUE(subjects[2].released);
  EXPECT_FALSE(idle.download_limited);
  EXPECT_FLOAT_EQ(limiter.download_credit(), 0.0f);
}

TEST(RateLimiter, DownloadCreditIsClampedToOneSecondOfLimit) {
  RateLimiter limiter;
  limiter.params.download_limit = 1000;
  // Nobody reads: the credit grows by 200 per pass up to the limit, plus the
  // pass's own share.
  for (int i = 0; i < 20; ++i) limiter.grant_download({}, 200);
  EXPECT_FLOAT_EQ(limiter.download_credit(), 1200.0f);
}

TEST(RateLimiter, ApplyRateLimitsChoosesTheLimitsInForce) {
  struct Case {
    const char* what;
    RateLimitInputs in;
    uint32_t download_rate_kib;  // measured download rate to set up
    uint32_t up, down;
  };
  auto inputs = [](auto change) {
    RateLimitInputs in;
    in.max_ul_rate = 50;
    in.max_dl_rate = 100;
    in.max_ul_rate_seed = 80;
    change(in);
    return in;
  };
  const Case cases[] = {
      {"preferences", inputs([](auto&) {}), 0, 51200, 102400},
      {"scheduler", inputs([](auto& i) { i.scheduler_limited = true, i.sched_ul_rate = 10, i.sched_dl_rate = 0; }),
       0, 10240, 0},
      {"seeding, nothing lacking",
       inputs([](auto& i) { i.max_ul_rate_seed_flag = true; }), 0, 81920, 102400},
      {"seeding flag, still lacking a piece",
       inputs([](auto& i) { i.max_ul_rate_seed_flag = true, i.lacks_wanted_piece = true; }), 0, 51200, 102400},
      {"threshold exceeded means downloading",
       inputs([](auto& i) { i.max_ul_rate_seed_flag = true, i.ul_rate_download_thres = 5; }), 20, 51200, 102400},
      {"below threshold means seeding",
       inputs([](auto& i) { i.max_ul_rate_seed_flag = true, i.ul_rate_download_thres = 50, i.lacks_wanted_piece = true; }),
       20, 81920, 102400},
      {"disk overload", inputs([](auto& i) { i.disk_overloaded = true; }), 0, 51200, 4096},
      {"disk overload, unlimited", inputs([](auto& i) { i.disk_overloaded = true, i.max_dl_rate = 0; }), 0, 51200, 0},
      {"disk overload, already low", inputs([](auto& i) { i.disk_overloaded = true, i.max_dl_rate = 2; }), 0, 51200,
       2048},
      {"huge settings saturate", inputs([](auto& i) { i.max_ul_rate = 5'000'000; }), 0, 0xFFFFFFFFu, 102400},
  };
  for (const Case& c : cases) {
    RateLimiter limiter;
    if (c.download_rate_kib) {
      // A burst sized so that one smoothed measurement lands on that rate.
      RateState rs;
      limiter.count_received(rs, static_cast<uint32_t>(c.download_rate_kib * 1024 * 256 / 51));
      limiter.measure_rates({}, 1000);
      ASSERT_GE(limiter.download_rate() + 1, c.download_rate_kib * 1024u) << c.what;
    }
    limiter.apply_rate_limits(c.in);
    EXPECT_EQ(limiter.params.upload_limit, c.up) << c.what;
    EXPECT_EQ(limiter.params.download_limit, c.down) << c.what;
  }
}

TEST(RateHistory, KeepsTheLastEightSamplesOldestFirst) {
  RateLimiter limiter;
  RateState rs;
  for (int second = 1; second <= 10; ++second) {
    limiter.count_sent(rs, 1000u * second);
    limiter.measure_rates({}, 1000);
    limiter.apply_rate_limits({});
  }
  const RateHistory& h = limiter.history();
  ASSERT_EQ(h.count(), 8u);
  auto samples = h.recent();
  uint64_t previous = 0;
  for (const auto& s : samples) {
    EXPECT_GT(s.upload, previous);  // rising traffic, oldest first
    previous = s.upload;
  }
  EXPECT_EQ(samples[7].upload, limiter.upload_rate());
}

}  // namespace
}  // namespace vx
