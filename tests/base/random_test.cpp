/*
 * Checks the Mersenne Twister generator against known outputs. Key-array seeding is compared with
 * fixed reference values, single-word seeding with std::mt19937 over several seeds, and the empty
 * key with the one-word key zero. The shared generator behind seed_random and random_u32 must
 * follow its seed and, with two threads drawing at once, hand out each output of the sequence
 * once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "base/random.h"

namespace vx {
namespace {

// Shared by the key-array and shared-generator tests, so the first two random_u32 values after
// seed_random equal first[0] and first[1].
const uint32_t reference_key[] = {0x123, 0x234, 0x345, 0x456};

TEST(Random, KeyArraySeedingMatchesTheReferenceOutput) {
  Mt19937 rng(reference_key, 4);
  const uint32_t first[] = {1067595299u, 955945823u,  477289528u,  4107218783u, 4228976476u,
                            3344332714u, 3355579695u, 227628506u,  810200273u,  2591290167u};
  std::vector<uint32_t> out;
  for (int i = 0; i < 1000; i++) out.push_back(rng.next());
  for (int i = 0; i < 10; i++) EXPECT_EQ(out[i], first[i]) << i;
  EXPECT_EQ(out[999], 3460025646u);
}

TEST(Random, SingleSeedMatchesTheStandardEngine) {
  for (uint32_t seed : {5489u, 0u, 1u, 0xFFFFFFFFu}) {
    Mt19937 ours(seed);
    std::mt19937 theirs(seed);
    // ASSERT stops at the first mismatch, so a wrong seed reports one failure and not up to 2,000.
    for (int i = 0; i < 2000; i++) ASSERT_EQ(ours.next(), theirs()) << seed << " " << i;
  }
  // The unseeded state is the reference's default seed; the standard pins
  // its 10000th output.
  Mt19937 unseeded;
  uint32_t value = 0;
  for (int i = 0; i < 10000; i++) value = unseeded.next();
  EXPECT_EQ(value, 4123659995u);
}

TEST(Random, EmptyKeyIsTheSingleWordZero) {
  const uint32_t zero = 0;
  // A null key of length 0 must seed exactly as the key {0} does.
  Mt19937 empty(nullptr, 0), one(&zero, 1);
  for (int i = 0; i < 10; i++) EXPECT_EQ(empty.next(), one.next());
}

TEST(Random, SharedGeneratorFollowsItsSeedAndLosesNoDrawAcrossThreads) {
  seed_random(reference_key, 4);
  EXPECT_EQ(random_u32(), 1067595299u);
  EXPECT_EQ(random_u32(), 955945823u);

  // Two threads drawing at once get exactly the sequence's next outputs
  // between them: none repeated, none skipped.
  seed_random(reference_key, 4);
  std::vector<uint32_t> a, b;
  std::thread ta([&] { for (int i = 0; i < 5000; i++) a.push_back(random_u32()); });
  std::thread tb([&] { for (int i = 0; i < 5000; i++) b.push_back(random_u32()); });
  ta.join();
  tb.join();
  a.insert(a.end(), b.begin(), b.end());
  // Sorting both lists compares them as multisets, so the interleaving between the threads doesn't
  // matter, but a repeated or skipped draw changes the result.
  std::sort(a.begin(), a.end());
  Mt19937 rng(reference_key, 4);
  std::vector<uint32_t> expected;
  for (int i = 0; i < 10000; i++) expected.push_back(rng.next());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(a, expected);
}

}  // namespace
}  // namespace vx
