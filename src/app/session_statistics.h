#pragma once
// The all-time statistics kept in the settings: `tu` and `td` (bytes
// uploaded and downloaded over every run) and `rt` (seconds the program
// ran). Each save makes `tu`/`td` the totals loaded at start plus this run's
// totals, and adds to `rt` the whole seconds since the previous save (the
// part of a second left over counts at the next one). A value type; its
// owner's thread only.
#include <cstdint>

#include "config/settings.h"

namespace vx {

class SessionStatistics {
 public:
  // `g` as loaded at start; `now_ms` from a steady clock.
  SessionStatistics(const GeneralSettings& g, int64_t now_ms)
      : base_up_(g.tu), base_down_(g.td), counted_ms_(now_ms) {}

  // Writes the three settings into `g` for a save. `uploaded`/`downloaded`
  // are this run's totals so far.
  void store(GeneralSettings& g, uint64_t uploaded, uint64_t downloaded, int64_t now_ms) {
    g.tu = add_total(base_up_, uploaded);
    g.td = add_total(base_down_, downloaded);
    if (now_ms > counted_ms_) {
      const int64_t seconds = (now_ms - counted_ms_) / 1000;
      g.rt = g.rt > INT64_MAX - seconds ? INT64_MAX : g.rt + seconds;
      counted_ms_ += seconds * 1000;
    }
  }

 private:
  // The settings hold signed values; a damaged negative base counts as 0
  // and the sum stops at the largest value instead of wrapping.
  static int64_t add_total(int64_t base, uint64_t run) {
    const uint64_t b = base < 0 ? 0 : uint64_t(base);
    const uint64_t sum = run > uint64_t(INT64_MAX) - b ? uint64_t(INT64_MAX) : b + run;
    return int64_t(sum);
  }

  int64_t base_up_;
  int64_t base_down_;
  int64_t counted_ms_;
};

}  // namespace vx
