#pragma once
// Random numbers a test controls: a seeded generator, or fixed numbers
// played back in order. Hand `source()` to a unit that takes a random
// function; it is valid while the object lives.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/random.h"

namespace vx::test {

// Deterministic random numbers for a test.
struct SeededRandom {
  explicit SeededRandom(uint32_t seed = 12345) : mt(seed) {}
  Mt19937 mt;
  std::function<uint32_t()> source() {
    return [this] { return mt.next(); };
  }
};

// A random source that plays back fixed numbers (then repeats the last).
struct ScriptedRandom {
  std::vector<uint32_t> values;
  size_t next = 0;
  std::function<uint32_t()> source() {
    return [this] {
      if (values.empty()) return uint32_t(0);
      const uint32_t v = values[std::min(next, values.size() - 1)];
      ++next;
      return v;
    };
  }
};

}  // namespace vx::test
