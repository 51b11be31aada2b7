#pragma once
// Bandwidth accounting and limits. Every stream connection measures what it
// moves; when an upload or download limit is in force the limiter hands each
// weighted stream an allowance five times a second, in proportion to its
// weight and bounded by a ceiling that follows its recent rate. Streams with
// no weight (HTTP, tracker-server connections) are never limited.
#include <cstdint>
#include <span>
#include <vector>

#include "net/network_params.h"
#include "net/rate_history.h"

namespace vx {

// Per-torrent limits; the torrent owns it and registers it with the limiter.
struct RateGroup {
  uint32_t upload_limit = 0;    // bytes per second, 0 = none
  uint32_t download_limit = 0;
  uint32_t weight_sum = 0;      // scratch of a grant pass: sum of active ceilings
  float factor = 0.0f;          // scratch: limit share per unit of ceiling
};

// Per-connection counters. Counts are bytes since the last measurement; a
// limited connection may move bytes while its count is below its allotment.
struct RateState {
  uint32_t upload_count = 0;
  uint32_t upload_allotment = 512;
  uint32_t upload_average = 0;   // bytes per second, smoothed
  uint32_t upload_ceiling = 512;
  uint32_t download_count = 0;
  uint32_t download_allotment = 512;
  uint32_t download_average = 0;
  uint32_t download_ceiling = 512;
  uint8_t upload_weight = 0;     // set by the peer protocol; 0 = never limited
  uint8_t download_weight = 0;
  bool upload_limited = false;
  bool download_limited = false;
  RateGroup* group = nullptr;
};

// What a pass of the limiter reads from (and changes on) one connection.
struct RateSubject {
  RateState* rate = nullptr;
  uint32_t send_queued = 0;   // bytes in the send chain
  bool has_socket = false;
  bool connected = false;     // connected flag
  bool stream_open = false;   // state connected, peer closed or end of stream
  bool writable = false;
  bool send_hold = false;
  bool readable = false;
  bool read_limited = false;  // in and out: cleared when released
  bool released = false;      // out: reading may resume, process the stream
};

// What apply_rate_limits chooses from; rates in KiB/s as the settings hold them.
struct RateLimitInputs {
  bool scheduler_limited = false;  // scheduler in its limited or stopped state
  uint32_t sched_ul_rate = 0;
  uint32_t sched_dl_rate = 0;
  uint32_t max_ul_rate = 0;
  uint32_t max_dl_rate = 0;
  bool max_ul_rate_seed_flag = false;
  uint32_t max_ul_rate_seed = 0;
  uint32_t ul_rate_download_thres = 0;   // KiB/s; 0 = ask lacks_wanted_piece
  bool lacks_wanted_piece = false;       // some running torrent still lacks one
  bool disk_overloaded = false;          // the disk overload countdown runs
};

inline constexpr uint32_t unlimited_allowance = 0x0FFFFFFF;

class RateLimiter {
 public:
  NetworkParams params;

  // Bytes a connection may send now with `queued` bytes waiting: whole send
  // units only, unless everything queued is less than one unit.
  uint32_t send_allowance(const RateState& rs, size_t queued) const;
  // Bytes a connection may receive now.
  uint32_t receive_allowance(const RateState& rs) const;

  void count_sent(RateState& rs, uint32_t n);
  void count_received(RateState& rs, uint32_t n);
  // Traffic outside stream connections (the DHT's datagrams).
  void add_uploaded(uint64_t n) { total_uploaded_ += n; }
  void add_downloaded(uint64_t n) { total_downloaded_ += n; }

  // Once a second: per-connection averages and ceilings, global rates.
  void measure_rates(std::span<RateSubject> subjects, uint32_t interval_ms);
  // Every 200 ms or more: allowances for the time elapsed.
  void grant_upload(std::span<RateSubject> subjects, uint32_t elapsed_ms);
  void grant_download(std::span<RateSubject> subjects, uint32_t elapsed_ms);
  // Once a second from the engine tick: records the rate history and sets
  // the two global limits.
  void apply_rate_limits(const RateLimitInputs& in);

  void add_group(RateGroup* group);
  // Connections must stop pointing at a group before it is removed.
  void remove_group(RateGroup* group);

  uint64_t total_uploaded() const { return total_uploaded_; }
  uint64_t total_downloaded() const { return total_downloaded_; }
  uint64_t upload_rate() const { return upload_rate_; }
  uint64_t download_rate() const { return download_rate_; }
  uint64_t upload_peak() const { return upload_peak_; }
  float upload_credit() const { return upload_credit_; }
  float download_credit() const { return download_credit_; }
  RateHistory& history() { return history_; }
  const RateHistory& history() const { return history_; }

 private:
  uint64_t total_uploaded_ = 0;
  uint64_t total_downloaded_ = 0;
  uint64_t previous_uploaded_ = 0;
  uint64_t previous_downloaded_ = 0;
  uint64_t upload_rate_ = 0;
  uint64_t download_rate_ = 0;
  uint64_t upload_peak_ = 0;
  float upload_credit_ = 0.0f;
  float download_credit_ = 0.0f;
  std::vector<RateGroup*> groups_;
  RateHistory history_;
};

}  // namespace vx
