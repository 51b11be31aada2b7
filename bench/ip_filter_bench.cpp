// The IP filter at a real-world size: 300,000 ranges in eMule format,
// parsed from memory, then looked up at random addresses. The references
// run in the same process: a plain line split of the same text (how fast
// reading the file could be at best) and a std::map of the same ranges
// (a balanced-tree look-up).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "net/ip_filter.h"
#include "net/peer_identity.h"

namespace {

constexpr uint32_t kRanges = 300000;

const std::string& filter_text() {
  static const std::string text = [] {
    std::mt19937 rng(5);
    std::string t;
    t.reserve(size_t{kRanges} * 60);
    for (uint32_t i = 0; i < kRanges; ++i) {
      // Ranges of 1 to 4096 addresses spread over the space, some touching
      // or overlapping their neighbours as real lists do.
      const uint32_t first = i * 14000u + rng() % 2000;
      const uint32_t last = first + rng() % 4096;
      t += vx::ip_text(first) + " - " + vx::ip_text(last) + " , 000 , Some Organisation " + std::to_string(i) + "\n";
    }
    return t;
  }();
  return text;
}

void ParseFilter(benchmark::State& state) {
  const std::string& text = filter_text();
  size_t ranges = 0;
  for (auto _ : state) {
    vx::IpFilterParse p = vx::parse_ip_filter(text);
    ranges = p.ranges.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["ranges"] = double(ranges);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(ParseFilter)->Unit(benchmark::kMillisecond);

void ReferenceSplitLines(benchmark::State& state) {
  const std::string& text = filter_text();
  for (auto _ : state) {
    size_t lines = 0;
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ++lines;
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(ReferenceSplitLines)->Unit(benchmark::kMillisecond);

std::vector<uint32_t> probes() {
  std::mt19937 rng(9);
  std::vector<uint32_t> p(4096);
  for (uint32_t& a : p) a = rng() % (kRanges * 14000u);
  return p;
}

void LookUp(benchmark::State& state) {
  vx::IpFilter f;
  f.set_ranges(vx::parse_ip_filter(filter_text()).ranges);
  const std::vector<uint32_t> p = probes();
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += f.blocks(p[i++ & 4095]);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(LookUp);

void ReferenceMapLookUp(benchmark::State& state) {
  std::map<uint32_t, uint32_t> m;
  for (const vx::IpRange& r : vx::parse_ip_filter(filter_text()).ranges) m.emplace(r.first, r.last);
  const std::vector<uint32_t> p = probes();
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    const uint32_t a = p[i++ & 4095];
    auto it = m.upper_bound(a);
    hits += it != m.begin() && std::prev(it)->second >= a;
  }
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(ReferenceMapLookUp);

}  // namespace

BENCHMARK_MAIN();
