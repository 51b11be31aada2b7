/*
 * Meters byte rates per connection and overall, and grants each connection a byte allowance per
 * round. A RateState's allowance is its cumulative allotment minus its running count as a signed
 * 32-bit difference; the allowance queries read it and count_sent and count_received advance the
 * count. measure_rates turns counts into smoothed averages and decaying ceilings, the grant
 * methods raise allotments from those ceilings, weights, group caps and a carried global credit,
 * and apply_rate_limits sets the global limits they divide.
 */
#include "net/rate_limiter.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vx {

namespace {

// Round to nearest, halves to even (the default floating-point mode).
double round_even(double v) { return std::nearbyint(v); }

// NaN, zero and negative values give 0 and values past the 32-bit range saturate, so the cast
// never overflows.
uint32_t round_u32(double v) {
  v = round_even(v);
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

uint64_t round_u64(double v) {
  v = round_even(v);
  if (!(v > 0)) return 0;
  if (v >= 1.8e19) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

int64_t round_i64(double v) {
  v = round_even(v);
  if (v >= 9.0e18) return std::numeric_limits<int64_t>::max() / 2;
  if (v <= -9.0e18) return std::numeric_limits<int64_t>::min() / 2;
  return static_cast<int64_t>(v);
}

// Allowance left, signed: the allotment may lag the count.
int32_t remaining(uint32_t allotment, uint32_t count) { return static_cast<int32_t>(allotment - count); }

// Wraps modulo 2^32 like the counts, so a negative grant lowers the allotment and its difference
// to the count stays right.
void add_signed(uint32_t& allotment, int64_t g) {
  allotment = static_cast<uint32_t>(static_cast<int64_t>(allotment) + g);
}

// One direction of measure_rates. Averages use 64-bit products so that fast
// links (above 20 MB/s) do not wrap.
void measure_one(uint32_t& count, uint32_t& allotment, uint32_t& average, uint32_t& ceiling,
                 uint32_t interval_ms, uint32_t floor) {
  uint32_t n = count;
  // Taking the bytes counted off the allotment while zeroing the count leaves the allowance
  // unchanged.
  allotment -= n;
  count = 0;
  uint32_t r = round_u32(static_cast<double>(n) * 1000.0 / interval_ms);
  // Weights 205/256 old and 51/256 new: an average of 10000 and a round at 20000 B/s give 3070000
  // / 256 = 11992.
  average = static_cast<uint32_t>((static_cast<uint64_t>(average) * 205 + static_cast<uint64_t>(r) * 51) / 256);
  uint32_t v = std::max({r, average, floor});
  // The ceiling is 1.2 times the largest of rate, average and floor, and otherwise decays by 10% a
  // round: with those numbers it becomes at least 24000.
  ceiling = round_u32(std::max(ceiling * 0.9, v * 1.2));
}

uint64_t smooth_global(uint64_t delta, uint64_t old_rate, uint32_t interval_ms) {
  // 199.21875 / interval_ms is 51/256 per byte-per-second and 0.80078125 is 205/256, the
  // per-connection weights: 100000 bytes in 1000 ms from a rate of 0 give 19922.
  return round_u64(static_cast<double>(delta) * 199.21875 / interval_ms + static_cast<double>(old_rate) * 0.80078125);
}

}  // namespace

uint32_t RateLimiter::send_allowance(const RateState& rs, size_t queued) const {
  if (!rs.upload_limited) return unlimited_allowance;
  const int64_t unit = params.send_unit ? params.send_unit : 1460;
  int64_t a = remaining(rs.upload_allotment, rs.upload_count);
  int64_t q = static_cast<int64_t>(std::min<size_t>(queued, 0x7FFFFFFF));
  // Queues of a unit or more go in whole units up to the allowance: unit 1460, 5000 queued and
  // 3000 allowed send 2920; smaller queues go whole or not at all.
  if (q >= unit) {
    if (a < unit) return 0;
    return static_cast<uint32_t>(unit * (std::min(q, a) / unit));
  }
  return a >= q ? static_cast<uint32_t>(q) : 0;
}

uint32_t RateLimiter::receive_allowance(const RateState& rs) const {
  if (!rs.download_limited) return unlimited_allowance;
  int32_t a = remaining(rs.download_allotment, rs.download_count);
  return a > 0 ? static_cast<uint32_t>(a) : 0;
}

void RateLimiter::count_sent(RateState& rs, uint32_t n) {
  rs.upload_count += n;
  total_uploaded_ += n;
  // Unlimited connections keep allotment equal to count, so their allowance is 0 when limiting
  // starts.
  if (!rs.upload_limited) rs.upload_allotment = rs.upload_count;
}

void RateLimiter::count_received(RateState& rs, uint32_t n) {
  rs.download_count += n;
  total_downloaded_ += n;
  if (!rs.download_limited) rs.download_allotment = rs.download_count;
}

void RateLimiter::measure_rates(std::span<RateSubject> subjects, uint32_t interval_ms) {
  if (interval_ms == 0) return;
  const uint32_t unit = params.send_unit ? params.send_unit : 1460;
  for (RateSubject& s : subjects) {
    if (!s.rate || !s.connected) continue;
    RateState& rs = *s.rate;
    // c is nonzero only for a writable, unheld connection with data queued; it raises the upload
    // floor from 100 to 1000.
    uint32_t c = (s.writable && !s.send_hold) ? std::min(s.send_queued, unit) : 0;
    measure_one(rs.download_count, rs.download_allotment, rs.download_average, rs.download_ceiling, interval_ms,
                params.low_rate_floor);
    measure_one(rs.upload_count, rs.upload_allotment, rs.upload_average, rs.upload_ceiling, interval_ms,
                c != 0 ? 1000u : 100u);
  }
  upload_rate_ = smooth_global(total_uploaded_ - previous_uploaded_, upload_rate_, interval_ms);
  download_rate_ = smooth_global(total_downloaded_ - previous_downloaded_, download_rate_, interval_ms);
  previous_uploaded_ = total_uploaded_;
  previous_downloaded_ = total_downloaded_;
  // The peak decays by 0.175% a round and jumps to any higher rate.
  upload_peak_ = round_u64(static_cast<double>(upload_peak_) * 0.99825);
  if (upload_rate_ > upload_peak_) upload_peak_ = upload_rate_;
}

void RateLimiter::grant_upload(std::span<RateSubject> subjects, uint32_t elapsed_ms) {
  const double s = elapsed_ms / 1000.0;
  const uint32_t min_queue = params.min_send_queue;
  const int64_t step = params.download_catchup_step;

  for (RateGroup* g : groups_) g->weight_sum = 0;
  uint64_t total_weight = 0;
  for (RateSubject& sub : subjects) {
    if (!sub.rate || !sub.has_socket || !sub.connected) continue;
    if (sub.send_queued >= min_queue && sub.writable && !sub.send_hold) {
      total_weight += sub.rate->upload_weight;
      if (sub.rate->group) sub.rate->group->weight_sum += sub.rate->upload_ceiling;
    }
  }
  // A group's factor scales its members' ceilings to share its limit: limit 100000, half a second
  // and ceilings summing to 200000 give 0.25, so a member with ceiling 80000 gets at most 20000.
  // Groups without a limit or active members get 100.
  for (RateGroup* g : groups_)
    g->factor = (g->upload_limit && g->weight_sum) ? static_cast<float>(g->upload_limit * s / g->weight_sum) : 100.0f;

  const double limit = params.upload_limit;
  // Credit is capped at one limit and its positive part is shared by weight as a bonus, so budget
  // unused last round carries over; each grant below spends from it.
  const double capped = std::min<double>(upload_credit_, limit);
  const double bonus = std::max(capped, 0.0);
  upload_credit_ = static_cast<float>(capped + limit * s);
  const double unit_share = total_weight ? 1.0 / static_cast<double>(total_weight) : 0.0;

  for (RateSubject& sub : subjects) {
    if (!sub.rate || !sub.has_socket || !sub.connected) continue;
    RateState& rs = *sub.rate;
    if (rs.upload_weight == 0 || (limit == 0 && !(rs.group && rs.group->upload_limit))) {
      rs.upload_limited = false;
      continue;
    }
    rs.upload_limited = true;
    double g;
    if (sub.send_queued < min_queue || sub.send_hold) {
      // An idle connection keeps about one small message ready and gives
      // back any excess slowly.
      int64_t a = remaining(rs.upload_allotment, rs.upload_count);
      // With a step of 4000 and 1000 left the grant is 3000; with 32000 left it is -2000.
      g = a <= step ? static_cast<double>(step - a) : -static_cast<double>(a) / 16.0;
    } else if (!sub.writable) {
      g = 0;
    } else {
      const double own = rs.upload_ceiling * s;
      const double w = rs.upload_weight;
      // Limit 100000 B/s, one second, weight 3 of 10 and ceiling 50000 give min(50000, 30000) =
      // 30000 plus 3/10 of any bonus; with only a group limit a connection may take four times its
      // ceiling before the group cap.
      if (limit != 0)
        g = std::min(round_even(own), round_even(limit * s * w * unit_share)) + w * unit_share * bonus;
      else
        g = 4 * own;
      if (rs.group) g = std::min(g, rs.upload_ceiling * static_cast<double>(rs.group->factor));
    }
    add_signed(rs.upload_allotment, round_i64(g));
    upload_credit_ = static_cast<float>(upload_credit_ - g);
  }
  if (limit == 0) upload_credit_ = 0;
}

void RateLimiter::grant_download(std::span<RateSubject> subjects, uint32_t elapsed_ms) {
  const double s = elapsed_ms / 1000.0;
  const int64_t step = params.download_catchup_step;
  const int32_t floor = static_cast<int32_t>(std::min<uint32_t>(params.low_rate_floor, 0x7FFFFFFF));

  for (RateGroup* g : groups_) g->weight_sum = 0;
  uint64_t total_weight = 0;
  for (RateSubject& sub : subjects) {
    if (!sub.rate || !sub.has_socket || !sub.connected) continue;
    if (sub.stream_open && sub.readable) {
      total_weight += sub.rate->download_weight;
      if (sub.rate->group) sub.rate->group->weight_sum += sub.rate->download_ceiling;
    }
  }
  for (RateGroup* g : groups_)
    g->factor =
        (g->download_limit && g->weight_sum) ? static_cast<float>(g->download_limit * s / g->weight_sum) : 100.0f;

  const double limit = params.download_limit;
  // Unlike upload, credit is clamped from below too, so a debt is at most one limit.
  const double clamped = std::clamp<double>(download_credit_, -limit, limit);
  const double bonus = std::max(clamped, 0.0);
  download_credit_ = static_cast<float>(clamped + limit * s);
  const double unit_share = total_weight ? 1.0 / static_cast<double>(total_weight) : 0.0;

  for (RateSubject& sub : subjects) {
    if (!sub.rate || !sub.has_socket || !sub.connected) continue;
    RateState& rs = *sub.rate;
    if (rs.download_weight == 0 || (limit == 0 && !(rs.group && rs.group->download_limit))) {
      rs.download_limited = false;
    } else {
      rs.download_limited = true;
      double g;
      if (sub.stream_open && sub.readable) {
        const double own = rs.download_ceiling * s;
        const double w = rs.download_weight;
        if (limit != 0)
          g = std::min(own, limit * s * w * unit_share) + w * unit_share * bonus;
        else
          g = 4 * own;
        if (rs.group) g = std::min(g, rs.download_ceiling * static_cast<double>(rs.group->factor));
      } else {
        int64_t a = remaining(rs.download_allotment, rs.download_count);
        g = std::max(-static_cast<double>(a) / 16.0, static_cast<double>(step - static_cast<int64_t>(rs.download_allotment)));
      }
      add_signed(rs.download_allotment, round_i64(g));
      download_credit_ = static_cast<float>(download_credit_ - g);
    }
    // A read-limited connection is flagged released once it is unlimited or holds more than
    // low_rate_floor of allowance.
    if (!rs.download_limited || remaining(rs.download_allotment, rs.download_count) > floor) {
      if (sub.read_limited) {
        sub.read_limited = false;
        sub.released = true;
      }
    }
  }
  if (limit == 0) download_credit_ = 0;
}

void RateLimiter::apply_rate_limits(const RateLimitInputs& in) {
  history_.record(upload_rate_, download_rate_);

  uint64_t up_kib, down_kib;
  if (in.scheduler_limited) {
    up_kib = in.sched_ul_rate;
    down_kib = in.sched_dl_rate;
  } else {
    down_kib = in.max_dl_rate;
    up_kib = in.max_ul_rate;
    if (in.max_ul_rate_seed_flag) {
      // With a threshold set, downloading means a global download rate above it in KiB/s, 10
      // meaning over 10240 B/s; without one, lacking a wanted piece counts.
      bool downloading = in.ul_rate_download_thres != 0
                             ? download_rate_ > static_cast<uint64_t>(in.ul_rate_download_thres) * 1024
                             : in.lacks_wanted_piece;
      if (!downloading) up_kib = in.max_ul_rate_seed;
    }
  }
  // Limits are 32-bit byte rates; larger settings saturate.
  uint64_t up = std::min<uint64_t>(up_kib * 1024, 0xFFFFFFFFu);
  uint64_t down = std::min<uint64_t>(down_kib * 1024, 0xFFFFFFFFu);
  if (in.disk_overloaded && down >= 4096) down = 4096;
  params.upload_limit = static_cast<uint32_t>(up);
  params.download_limit = static_cast<uint32_t>(down);
}

// Groups are held as raw pointers that the grants write through, so a group must be removed before
// it is destroyed; adding one twice keeps a single entry.
void RateLimiter::add_group(RateGroup* group) {
  if (std::find(groups_.begin(), groups_.end(), group) == groups_.end()) groups_.push_back(group);
}

void RateLimiter::remove_group(RateGroup* group) { std::erase(groups_, group); }

}  // namespace vx
