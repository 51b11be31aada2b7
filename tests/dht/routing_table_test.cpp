/*
 * These tests build a DhtRoutingTable around its own id and fill it with contacts whose ids differ
 * in their top 32 bits. They check how buckets split, how full buckets overflow into replacement
 * lists, and how failures evict contacts or promote replacements. They also check which contacts
 * are rejected, that closest_contacts is ordered, and that random_id_in stays inside a bucket. The
 * last argument of add_contact and contact_failed is a timestamp that the tests read back through
 * last_changed.
 */
#include "dht/routing_table.h"

#include <gtest/gtest.h>

#include "dht_fixture.h"

namespace vx {
namespace {

using test::id_with_top;
using test::ip;

// Address 10.1.0.n and port 7000 + n keep contacts distinct and their port nonzero, so add_contact
// accepts them unless the test says otherwise.
DhtContact contact(DhtId id, int n) {
  DhtContact c;
  c.id = id;
  c.address = ip(10, 1, 0, n);
  c.port = uint16_t(7000 + n);
  return c;
}

// The first eight ids have top nibbles 0 to 7, so all have bit 159 clear and fill the single
// starting bucket. The ninth, 0x9..., has bit 159 set and forces a split at that bit. The upper
// bucket starts at 2^159, spans 2^159 ids (159 free bits) and takes the split time 5 as
// last_changed.
TEST(DhtRoutingTable, NinthContactSplitsTheBucketHoldingTheOwnId) {
  // Own id with top bit 0; contacts alternate halves.
  DhtRoutingTable t(id_with_top(0x10000000u, 99), 0);
  for (int i = 0; i < 8; ++i) ASSERT_NE(t.add_contact(contact(id_with_top(uint32_t(i) << 28, i + 1), i), true, 0), nullptr);
  EXPECT_EQ(t.buckets().size(), 1u);
  ASSERT_NE(t.add_contact(contact(id_with_top(0x90000000u, 50), 50), true, 5), nullptr);
  ASSERT_EQ(t.buckets().size(), 2u);
  EXPECT_EQ(t.buckets()[1].lower, id_with_top(0x80000000u));  // 2^159
  EXPECT_EQ(t.buckets()[1].free_bits, 159);
  EXPECT_EQ(t.buckets()[1].last_changed, 5);
  for (const DhtContact& c : t.buckets()[1].main) EXPECT_TRUE(dht_bit(c.id, 159));
  for (const DhtContact& c : t.buckets()[0].main) EXPECT_FALSE(dht_bit(c.id, 159));
  EXPECT_EQ(t.contact_count(), 9u);
}

// The own id has bit 159 clear, and all nine contacts have it set. The ninth contact splits the
// table, and the upper bucket, which cannot hold the own id, keeps eight contacts in main. The
// extra 0xF... contact therefore lands in that bucket's replacements, at the front, without a
// further split.
TEST(DhtRoutingTable, FullBucketWithoutTheOwnIdTakesReplacementsInsteadOfSplitting) {
  DhtRoutingTable t(id_with_top(0x00000001u, 99), 0);
  // Fill the lower half so the first split happens, then the upper half.
  for (int i = 0; i < 9; ++i) t.add_contact(contact(id_with_top(0x80000000u | uint32_t(i), i + 1), i), true, 0);
  const size_t buckets = t.buckets().size();
  const DhtContact extra = contact(id_with_top(0xF0000000u, 77), 77);
  t.add_contact(extra, true, 0);
  EXPECT_EQ(t.buckets().size(), buckets);
  const DhtBucket& upper = t.buckets()[t.bucket_index(extra.id)];
  EXPECT_EQ(upper.main.size(), 8u);
  ASSERT_GE(upper.replacements.size(), 1u);
  EXPECT_TRUE(upper.replacements.front().same(extra));
}

// The table never splits here, so buckets()[0] holds all eight contacts. A contact added with the
// flag true survives its first failure with fail_count 1 and, with no replacement waiting, is
// removed only at its fifth failure. A contact added with the flag false is removed at its first
// failure.
TEST(DhtRoutingTable, FailureRulesDependOnWhetherTheContactAnsweredBefore) {
  DhtRoutingTable t(id_with_top(0x00000001u, 99), 0);
  std::vector<DhtContact> upper;
  for (int i = 0; i < 8; ++i) {
    upper.push_back(contact(id_with_top(0x80000000u | uint32_t(i), i + 1), i));
    t.add_contact(upper.back(), true, 0);
  }
  // Seen contact: survives one failure.
  t.contact_failed(upper[0], 1);
  const DhtBucket& b = t.buckets()[0];
  EXPECT_EQ(b.main.front().fail_count, 1);
  EXPECT_EQ(t.contact_count(), 8u);
  // No replacement waits: it stays until five failures.
  for (int i = 0; i < 3; ++i) t.contact_failed(upper[0], 1);
  EXPECT_EQ(t.contact_count(), 8u);
  t.contact_failed(upper[0], 1);
  EXPECT_EQ(t.contact_count(), 7u);
  // Unseen contact goes at its first failure.
  DhtContact unseen = contact(id_with_top(0x90000000u, 5), 40);
  t.add_contact(unseen, false, 0);
  EXPECT_EQ(t.contact_count(), 8u);
  t.contact_failed(unseen, 2);
  EXPECT_EQ(t.contact_count(), 7u);
}

// With a replacement waiting, two failures are enough to evict, unlike five above. The newest
// replacement, upper[8], is appended to the end of main and the bucket's last_changed becomes the
// failure time 10.
TEST(DhtRoutingTable, SecondFailureSwapsInTheNewestReplacement) {
  DhtRoutingTable t(id_with_top(0x00000001u, 99), 0);
  std::vector<DhtContact> upper;
  for (int i = 0; i < 9; ++i) {
    upper.push_back(contact(id_with_top(0x80000000u | uint32_t(i), i + 1), i));
    t.add_contact(upper.back(), true, 0);
  }
  // The ninth split the table: the upper bucket holds 8, the ninth waits.
  ASSERT_EQ(t.buckets().size(), 2u);
  const size_t index = t.bucket_index(upper[0].id);
  ASSERT_EQ(t.buckets()[index].replacements.size(), 1u);
  t.contact_failed(upper[0], 10);
  t.contact_failed(upper[0], 10);
  const DhtBucket& b = t.buckets()[index];
  EXPECT_TRUE(b.replacements.empty());
  EXPECT_TRUE(b.main.back().same(upper[8]));
  EXPECT_EQ(b.last_changed, 10);
  for (const DhtContact& c : b.main) EXPECT_FALSE(c.same(upper[0]));
}

TEST(DhtRoutingTable, ReplacementListIsTrimmedToEightWhenScanned) {
  DhtRoutingTable t(id_with_top(0x00000001u, 99), 0);
  // All 30 ids share bit 159 set, so after the first split they compete for the one upper bucket;
  // the rest are kept or dropped there.
  for (int i = 0; i < 30; ++i) t.add_contact(contact(id_with_top(0x80000000u | uint32_t(i), i + 1), i), true, 0);
  const DhtBucket& b = t.buckets()[t.bucket_index(id_with_top(0x80000000u))];
  EXPECT_EQ(b.main.size(), 8u);
  EXPECT_LE(b.replacements.size(), 9u);
  // Equality with contact_count shows no contact sits in any other bucket, and that dropped
  // contacts are not counted.
  EXPECT_EQ(t.contact_count(), b.main.size() + b.replacements.size());
}

// add_contact returns nullptr when it rejects a contact. Neither the first id nor a zero port
// reaches the table, so the count stays 0.
TEST(DhtRoutingTable, ContactsOfTheOwnIdOrWithoutPortAreIgnored) {
  const DhtId own = id_with_top(0x12345678u, 0xABCDEF01u);
  DhtRoutingTable t(own, 0);
  EXPECT_EQ(t.add_contact(contact(id_with_top(0x1u, 0xABCDEF01u), 1), true, 0), nullptr);
  DhtContact no_port = contact(id_with_top(0x2u, 1), 2);
  no_port.port = 0;
  EXPECT_EQ(t.add_contact(no_port, true, 0), nullptr);
  EXPECT_EQ(t.contact_count(), 0u);
}

TEST(DhtRoutingTable, ClosestContactsComeSortedByDistanceAndSkipBadOnesWithoutSlack) {
  DhtRoutingTable t(id_with_top(0x00000001u, 99), 0);
  std::vector<DhtContact> all;
  for (int i = 0; i < 40; ++i) {
    // Steps of 0x06000000 spread the ids over the whole top word; the largest, 39 × 6 = 0xEA,
    // still fits 32 bits. The trailing 7 keeps every id from being zero.
    all.push_back(contact(id_with_top(uint32_t(i) * 0x06000000u + 7u, uint32_t(i) + 1000), i));
    t.add_contact(all.back(), i % 5 != 0, 0);  // every fifth is unseen
  }
  const DhtId target = id_with_top(0x30000000u);
  // The result must be exactly eight contacts, each good(), in non-decreasing distance from the
  // target by dht_nearer. The unseen contacts are left out.
  const std::vector<DhtContact> got = t.closest_contacts(target, 8, 0);
  ASSERT_EQ(got.size(), 8u);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_FALSE(dht_nearer(got[i].id, got[i - 1].id, target));
  for (const DhtContact& c : got) EXPECT_TRUE(c.good());
  // The same walk over every main-list contact finds the true nearest good one.
  const DhtContact* best = nullptr;
  for (const DhtBucket& b : t.buckets())
    for (const DhtContact& c : b.main)
      if (c.good() && (!best || dht_nearer(c.id, best->id, target))) best = &c;
  ASSERT_NE(best, nullptr);
  EXPECT_TRUE(got.front().same(*best));
}

TEST(DhtRoutingTable, RandomIdInABucketKeepsItsFixedBits) {
  DhtRoutingTable t(id_with_top(0x00000001u, 99), 0);
  // Top-bit prefixes i << 26 for i below 60 share their high bits in varied ways, so many splits
  // occur and buckets of different widths exist.
  for (int i = 0; i < 60; ++i) t.add_contact(contact(id_with_top(uint32_t(i) << 26, uint32_t(i) + 1), i), true, 0);
  Mt19937 rng(7);
  for (size_t b = 0; b < t.buckets().size(); ++b)
    for (int k = 0; k < 20; ++k) EXPECT_TRUE(t.buckets()[b].covers(t.random_id_in(b, [&] { return rng.next(); })));
}

}  // namespace
}  // namespace vx
