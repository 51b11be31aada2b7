/*
 * Tests the buffer growth rule, the byte and UTF-16 append buffers, and the fixed-width big- and
 * little-endian field readers and writers. It also tests reverse_bits, which mirrors the bit order
 * of each byte and can work in place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/byte_buffer.h"
#include "base/endian.h"

namespace vx {
namespace {

// Each case equals the largest of the minimum, twice the capacity, and the size needed. For
// example, capacity 256 needing 257 gives 512, and capacity 256 needing 1000 gives 1000.
TEST(Buffers, GrowthRule) {
  struct Case {
    size_t capacity, needed, minimum, out;
  } cases[] = {
      {0, 1, 256, 256},     {15, 16, 256, 256},  {256, 257, 256, 512},
      {256, 1000, 256, 1000}, {0, 3, 16, 16},    {16, 17, 16, 32},
  };
  for (const Case& c : cases) EXPECT_EQ(grow_capacity(c.capacity, c.needed, c.minimum), c.out);

  std::vector<int> items;
  reserve_more(items, 1);
  EXPECT_GE(items.capacity(), 16u);
}

TEST(Buffers, ByteBufferAppendsAndGrows) {
  ByteBuffer buffer;
  buffer.push(0x00);
  buffer.push(0xFF);
  EXPECT_GE(buffer.capacity(), 256u);
  buffer.append("\x01\x02", 2);
  buffer.append_text("text");
  // A null text pointer appends nothing, so the size stays at 8.
  buffer.append_text(static_cast<const char*>(nullptr));
  EXPECT_EQ(buffer.str(), std::string("\x00\xFF\x01\x02text", 8));
  EXPECT_EQ(buffer.bytes()[1], 0xFF);

  // Past 256 the capacity at least doubles; a big append gets what it needs.
  size_t before = buffer.capacity();
  // Appends one byte more than the free space, which forces a grow past the current capacity.
  buffer.append(std::string(before - buffer.size() + 1, 'x'));
  EXPECT_GE(buffer.capacity(), 2 * before);
  std::string big(10 * buffer.capacity(), 'y');
  buffer.append(big);
  EXPECT_GE(buffer.capacity(), buffer.size());
  EXPECT_EQ(buffer.view().substr(buffer.size() - big.size()), big);

  std::string taken = buffer.take();
  EXPECT_TRUE(buffer.empty());
  // 8 bytes from the start, then before - 8 + 1 bytes of 'x', then all of `big`.
  EXPECT_EQ(taken.size(), 8 + before - 8 + 1 + big.size());
}

TEST(Buffers, WideBufferTerminatesWithoutCounting) {
  WideBuffer text;
  EXPECT_EQ(text.terminate()[0], u'\0');
  text.append(u"ab");
  text.push(u'\u00e9');
  const char16_t* out = text.terminate();
  // terminate writes a zero after the text without counting it in size().
  EXPECT_EQ(text.size(), 3u);
  EXPECT_EQ(std::u16string(out), u"ab\u00e9");
  EXPECT_EQ(out[3], u'\0');
}

TEST(Endian, FieldsTable) {
  const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
  // Big-endian reads take the first byte as the most significant; little-endian reads take it as
  // the least significant.
  EXPECT_EQ(read_be16(bytes), 0x1234u);
  EXPECT_EQ(read_be32(bytes), 0x12345678u);
  EXPECT_EQ(read_be64(bytes), 0x123456789ABCDEF0ull);
  EXPECT_EQ(read_le16(bytes), 0x3412u);
  EXPECT_EQ(read_le32(bytes), 0x78563412u);
  EXPECT_EQ(read_le64(bytes), 0xF0DEBC9A78563412ull);
  // Unaligned access at an odd offset.
  EXPECT_EQ(read_be32(bytes + 1), 0x3456789Au);

  uint8_t out[8] = {};
  write_be16(out, 0xA1B2);
  EXPECT_EQ(std::memcmp(out, "\xA1\xB2", 2), 0);
  write_be32(out, 0xA1B2C3D4u);
  EXPECT_EQ(std::memcmp(out, "\xA1\xB2\xC3\xD4", 4), 0);
  write_be64(out, 0x0102030405060708ull);
  EXPECT_EQ(std::memcmp(out, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
  write_le32(out, 0xA1B2C3D4u);
  EXPECT_EQ(std::memcmp(out, "\xD4\xC3\xB2\xA1", 4), 0);
  write_le64(out, 0x0102030405060708ull);
  EXPECT_EQ(std::memcmp(out, "\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0);
  write_le16(out, 0xA1B2);
  EXPECT_EQ(std::memcmp(out, "\xB2\xA1", 2), 0);
}

TEST(Endian, ReverseBits) {
  struct Case {
    uint8_t in, out;
  } cases[] = {{0x01, 0x80}, {0x80, 0x01}, {0x0F, 0xF0}, {0x12, 0x48}, {0xA5, 0xA5}, {0x00, 0x00}, {0xFE, 0x7F}};
  for (const Case& c : cases) {
    uint8_t out = 0;
    reverse_bits(&out, &c.in, 1);
    EXPECT_EQ(out, c.out) << int(c.in);
  }
  // In place, and twice gives the original back.
  uint8_t all[256];
  for (int i = 0; i < 256; i++) all[i] = uint8_t(i);
  // The source and destination may be the same buffer.
  reverse_bits(all, all, 256);
  EXPECT_EQ(all[0x01], 0x80);
  reverse_bits(all, all, 256);
  for (int i = 0; i < 256; i++) ASSERT_EQ(all[i], i);
}

}  // namespace
}  // namespace vx
