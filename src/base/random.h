#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// MT19937 exactly as its reference code: the same seeding routines and the
// same tempered 32-bit outputs.
namespace vx {

class Mt19937 {
 public:
  static constexpr uint32_t default_seed = 5489;  // the reference's unseeded state

  Mt19937() { init_genrand(default_seed); }
  explicit Mt19937(uint32_t seed) { init_genrand(seed); }
  Mt19937(const uint32_t* key, size_t count) { init_by_array(key, count); }

  void init_genrand(uint32_t seed);
  // Key-array seeding with the base seed 19650218. An empty key is taken as
  // the single word 0.
  void init_by_array(const uint32_t* key, size_t count);
  uint32_t next();

 private:
  static constexpr size_t n = 624;
  void refill();

  std::array<uint32_t, n> state_{};
  size_t index_ = n;
};

// The program's generator, shared by all threads under a lock.
uint32_t random_u32();
// Re-seeds it from the key words (start-up passes five).
void seed_random(const uint32_t* key, size_t count);

}  // namespace vx
