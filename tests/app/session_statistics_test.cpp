#include "app/session_statistics.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vx {
namespace {

TEST(SessionStatistics, TotalsAreTheLoadedBasePlusThisRunAndTimeAddsWholeSeconds) {
  struct Case {
    const char* what;
    int64_t base_up, base_down, base_rt;
    uint64_t up, down;
    std::vector<int64_t> saves_ms;  // steady times of the saves, the run starting at 0
    int64_t tu, td, rt;
  };
  const std::vector<Case> cases = {
      {"first run", 0, 0, 0, 1000, 2000, {1500}, 1000, 2000, 1},
      {"earlier runs add up", 5000, 7000, 100, 10, 20, {60000}, 5010, 7020, 160},
      // Parts of a second are not lost between saves: 3 x 700 ms is 2 s.
      {"leftover milliseconds carry", 0, 0, 0, 0, 0, {700, 1400, 2100}, 0, 0, 2},
      {"a clock that goes back adds nothing", 0, 0, 50, 0, 0, {-5000}, 0, 0, 50},
      {"a damaged negative base counts as zero", -9, -9, 0, 4, 4, {0}, 4, 4, 0},
      {"totals stop at the largest value", INT64_MAX - 1, 0, 0, 100, 0, {0}, INT64_MAX, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GeneralSettings g;
    g.tu = c.base_up;
    g.td = c.base_down;
    g.rt = c.base_rt;
    SessionStatistics s(g, 0);
    // Every save counts from the totals loaded at start, never from the
    // last save's sum.
    for (int64_t at : c.saves_ms) s.store(g, c.up, c.down, at);
    EXPECT_EQ(g.tu, c.tu);
    EXPECT_EQ(g.td, c.td);
    EXPECT_EQ(g.rt, c.rt);
  }
}

}  // namespace
}  // namespace vx
