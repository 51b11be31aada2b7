/*
 * Generates MT19937 output from a 624-word state and an index into it. Both seeding routines leave
 * the index at n, so the first next() calls refill, which regenerates the whole state. next() then
 * tempers one word per call. One shared generator serves the program under a mutex.
 */
#include "base/random.h"

#include <mutex>

namespace vx {
namespace {

constexpr size_t m = 397;
constexpr uint32_t matrix_a = 0x9908b0dfu;
constexpr uint32_t upper_mask = 0x80000000u;
constexpr uint32_t lower_mask = 0x7fffffffu;

}  // namespace

void Mt19937::init_genrand(uint32_t seed) {
  state_[0] = seed;
  for (size_t i = 1; i < n; i++) {
    state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + uint32_t(i);
  }
  index_ = n;
}

void Mt19937::init_by_array(const uint32_t* key, size_t count) {
  static const uint32_t zero = 0;
  if (count == 0) {
    key = &zero;
    count = 1;
  }
  init_genrand(19650218u);
  size_t i = 1, j = 0;
  // The loop runs max(n, count) times, so every key word is mixed in at least once even when the
  // key is longer than the state.
  for (size_t k = n > count ? n : count; k; k--) {
    state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1664525u)) + key[j] + uint32_t(j);
    i++;
    j++;
    if (i >= n) {
      // When i passes the end, the last word is copied into slot 0 and mixing restarts at 1, so
      // slot 0 always receives the previous pass's result.
      state_[0] = state_[n - 1];
      i = 1;
    }
    if (j >= count) j = 0;
  }
  for (size_t k = n - 1; k; k--) {
    state_[i] = (state_[i] ^ ((state_[i - 1] ^ (state_[i - 1] >> 30)) * 1566083941u)) - uint32_t(i);
    i++;
    if (i >= n) {
      state_[0] = state_[n - 1];
      i = 1;
    }
  }
  state_[0] = 0x80000000u;  // the state is never all zero
  index_ = n;
}

void Mt19937::refill() {
  auto twist = [](uint32_t a, uint32_t b, uint32_t far) {
    uint32_t y = (a & upper_mask) | (b & lower_mask);
    return far ^ (y >> 1) ^ ((y & 1u) ? matrix_a : 0u);
  };
  size_t k = 0;
  // The two loops split the range so that the k + m index never needs a modulo: the first pair
  // reads ahead, the second wraps back by n.
  for (; k < n - m; k++) state_[k] = twist(state_[k], state_[k + 1], state_[k + m]);
  for (; k < n - 1; k++) state_[k] = twist(state_[k], state_[k + 1], state_[k + m - n]);
  // The last word pairs with state_[0], which was already regenerated in this refill.
  state_[n - 1] = twist(state_[n - 1], state_[0], state_[m - 1]);
  index_ = 0;
}

uint32_t Mt19937::next() {
  if (index_ >= n) refill();
  uint32_t y = state_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

namespace {

std::mutex g_random_lock;
// Until seed_random runs, this uses the default seed.
Mt19937 g_random;

}  // namespace

uint32_t random_u32() {
  std::lock_guard lock(g_random_lock);
  return g_random.next();
}

void seed_random(const uint32_t* key, size_t count) {
  std::lock_guard lock(g_random_lock);
  g_random.init_by_array(key, count);
}

}  // namespace vx
