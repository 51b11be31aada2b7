#include <gtest/gtest.h>

#include <vector>

#include "engine/bitfield.h"

namespace vx {
namespace {

TEST(Bitfield, BitILivesInByteIOver8FromTheLeastSignificantBit) {
  Bitfield f(20);
  f.set(0);
  f.set(9);
  f.set(19);
  ASSERT_EQ(f.byte_count(), 3u);
  EXPECT_EQ(f.bytes()[0], 0x01);
  EXPECT_EQ(f.bytes()[1], 0x02);
  EXPECT_EQ(f.bytes()[2], 0x08);
  EXPECT_TRUE(f[9]);
  EXPECT_FALSE(f[10]);
}

TEST(Bitfield, SetAndClearReportChangesAndIgnoreIndexesPastTheEnd) {
  Bitfield f(10);
  EXPECT_TRUE(f.set(3));
  EXPECT_FALSE(f.set(3));
  EXPECT_FALSE(f.set(10));  // out of range: nothing, and no spare bit set
  EXPECT_EQ(f.count(), 1u);
  EXPECT_TRUE(f.clear(3));
  EXPECT_FALSE(f.clear(3));
  EXPECT_TRUE(f.none());
}

TEST(Bitfield, WireOrderIsMostSignificantBitFirst) {
  Bitfield f(12);
  f.set(0);   // wire: 0x80 in byte 0
  f.set(7);   // wire: 0x01 in byte 0
  f.set(8);   // wire: 0x80 in byte 1
  f.set(11);  // wire: 0x10 in byte 1
  const std::vector<uint8_t> wire = f.to_wire();
  EXPECT_EQ(wire, (std::vector<uint8_t>{0x81, 0x90}));
  EXPECT_EQ(Bitfield::from_wire(wire, 12), f);
}

TEST(Bitfield, SpareBitsFromOutsideAreCleared) {
  // 12 pieces: the low nibble of the second wire byte is spare.
  const std::vector<uint8_t> wire{0xFF, 0xFF};
  Bitfield f = Bitfield::from_wire(wire, 12);
  EXPECT_EQ(f.count(), 12u);
  EXPECT_TRUE(f.all());
  EXPECT_EQ(f.bytes()[1], 0x0F);
  // Short input reads as zero; raw input in our order obeys the same rules.
  EXPECT_EQ(Bitfield::from_wire(std::vector<uint8_t>{0x80}, 12).count(), 1u);
  EXPECT_EQ(Bitfield::from_bytes(std::vector<uint8_t>{0xFF, 0xFF, 0xFF}, 12).count(), 12u);
}

TEST(Bitfield, CountsNoneAllAndSetAllStayWithinTheSize) {
  for (uint32_t bits : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 65534u}) {
    SCOPED_TRACE(bits);
    Bitfield f(bits);
    EXPECT_TRUE(f.none());
    f.set_all();
    EXPECT_EQ(f.count(), bits);
    EXPECT_TRUE(f.all());
    f.clear(bits - 1);
    EXPECT_FALSE(f.all());
    EXPECT_EQ(f.count(), bits - 1);
  }
}

TEST(Bitfield, ForEachSetVisitsSetBitsInOrderOnly) {
  Bitfield f(70);
  for (uint32_t i : {69u, 0u, 8u, 15u, 40u}) f.set(i);
  std::vector<uint32_t> seen;
  f.for_each_set([&](uint32_t i) { seen.push_back(i); });
  EXPECT_EQ(seen, (std::vector<uint32_t>{0, 8, 15, 40, 69}));
}

TEST(Bitfield, IntersectsComparesCommonBytes) {
  Bitfield a(16), b(16);
  a.set(3);
  b.set(4);
  EXPECT_FALSE(a.intersects(b));
  b.set(3);
  EXPECT_TRUE(a.intersects(b));
}

TEST(Bitfield, ReverseBitsIsAnInvolution) {
  for (int v = 0; v < 256; ++v) EXPECT_EQ(reverse_bits(reverse_bits(uint8_t(v))), v);
  EXPECT_EQ(reverse_bits(0x01), 0x80);
  EXPECT_EQ(reverse_bits(0x0E), 0x70);
}

}  // namespace
}  // namespace vx
