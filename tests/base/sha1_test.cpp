#include "base/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace vx {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Textbook block function (80-word schedule, plain loop), written apart from
// the library's so it can judge states the library reaches by other routes.
void reference_block(std::array<uint32_t, 5>& h, const uint8_t* block) {
  auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  uint32_t w[80];
  for (int t = 0; t < 16; ++t)
    w[t] = uint32_t{block[4 * t]} << 24 | uint32_t{block[4 * t + 1]} << 16 |
           uint32_t{block[4 * t + 2]} << 8 | uint32_t{block[4 * t + 3]};
  for (int t = 16; t < 80; ++t) w[t] = rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) f = (b & c) | (~b & d), k = 0x5A827999;
    else if (t < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
    else if (t < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
    else f = b ^ c ^ d, k = 0xCA62C1D6;
    uint32_t tmp = rol(a, 5) + f + e + k + w[t];
    e = d, d = c, c = rol(b, 30), b = a, a = tmp;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
}

// Digest of `tail` appended to a stream of `prior_bytes` already folded into
// `h`, padded with the given total length.
Sha1Digest reference_finish(std::array<uint32_t, 5> h, const std::vector<uint8_t>& tail,
                            uint64_t prior_bytes) {
  std::vector<uint8_t> msg = tail;
  const uint64_t bits = (prior_bytes + tail.size()) * 8;
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t off = 0; off < msg.size(); off += 64) reference_block(h, msg.data() + off);
  Sha1Digest d;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) d.bytes[4 * i + j] = static_cast<uint8_t>(h[i] >> (24 - 8 * j));
  return d;
}

constexpr std::array<uint32_t, 5> kInitial = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476,
                                              0xC3D2E1F0};

Sha1Digest hash_in_chunks(const std::vector<uint8_t>& data, const std::vector<size_t>& sizes) {
  Sha1Context ctx;
  ctx.init();
  size_t pos = 0, i = 0;
  while (pos < data.size()) {
    const size_t n = std::min(sizes[i++ % sizes.size()], data.size() - pos);
    ctx.update(data.data() + pos, n);
    pos += n;
  }
  Sha1Digest d;
  ctx.final(d);
  return d;
}

TEST(Sha1Reference, OracleMatchesPublishedVector) {
  const std::string abc = "abc";
  EXPECT_EQ(sha1_hex(reference_finish(kInitial, {abc.begin(), abc.end()}, 0)),
            "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

// Every behaviour below runs on each compression path this CPU offers.
class Sha1Test : public ::testing::TestWithParam<Sha1Impl> {
 protected:
  void SetUp() override {
    if (!sha1_set_implementation(GetParam())) GTEST_SKIP() << "CPU lacks the SHA extensions";
    ASSERT_EQ(sha1_active_implementation(), GetParam());
  }
  void TearDown() override { sha1_set_implementation(Sha1Impl::automatic); }
};

TEST_P(Sha1Test, PublishedVectors) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
       "opqrsmnopqrstnopqrstu",
       "a49b2446a02c645bf419f995b67091253a04a259"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(sha1_hex(sha1_hash(c.input)), upper(c.hex));
  }
}

TEST_P(Sha1Test, MillionAsInThousandByteUpdates) {
  const std::string chunk(1000, 'a');
  Sha1Context ctx;
  ctx.init();
  for (int i = 0; i < 1000; ++i) ctx.update(chunk.data(), chunk.size());
  EXPECT_EQ(ctx.byte_count(), 1000000u);
  Sha1Digest d;
  ctx.final(d);
  EXPECT_EQ(sha1_hex(d), "34AA973CD4C4DAA4F61EEB2BDBAD27316534016F");
}

TEST_P(Sha1Test, SplitsGiveTheSameDigest) {
  // 1000 bytes: not a multiple of 64, so every split also leaves a tail.
  const auto data = random_bytes(1000, 7);
  const Sha1Digest whole = sha1_hash(data.data(), data.size());
  EXPECT_EQ(whole, reference_finish(kInitial, data, 0));

  const std::vector<std::vector<size_t>> splits = {
      {1}, {63}, {64}, {65}, {63, 1}, {1, 64}, {65, 63}, {127, 129}, {999, 1}, {1000}};
  for (const auto& s : splits) {
    SCOPED_TRACE(s.front());
    EXPECT_EQ(hash_in_chunks(data, s), whole);
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> sizes;
    for (int i = 0; i < 20; ++i) sizes.push_back(1 + rng() % 200);
    EXPECT_EQ(hash_in_chunks(data, sizes), whole) << "round " << round;
  }
}

TEST_P(Sha1Test, EveryLengthAroundThePaddingBoundary) {
  // Lengths 0..200 cover tails below, at and beyond 56 (one or two padding blocks).
  const auto data = random_bytes(200, 3);
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<long>(n));
    EXPECT_EQ(sha1_hash(data.data(), n), reference_finish(kInitial, prefix, 0)) << n;
  }
}

TEST_P(Sha1Test, ByteCountCarriesIntoHighWord) {
  // Resume just below (or above) a 2^32 boundary and check the digest against
  // the oracle: the padding must carry the whole 64-bit bit count.
  const std::array<uint32_t, 5> mid = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210, 0xF0E1D2C3};
  struct Case {
    uint64_t start;
    size_t added;
  } cases[] = {
      {(1ull << 32) - 64, 74},     // crosses inside a block, tail of 10
      {(1ull << 32) - 64, 64},     // lands exactly on 2^32, no tail
      {(1ull << 32) - 64, 124},    // tail of 60: padding spills into a second block
      {(1ull << 32) - 128, 183},   // several blocks across the boundary, tail of 55
      {(1ull << 32) - 64, 120},    // tail of 56: the first length needing two blocks
      {(1ull << 29) - 64, 100},    // bit count (not byte count) crosses 2^32
      {(1ull << 40) - 64, 130},    // high word already in use
      {(1ull << 61) - 64, 70},     // top bits of the 64-bit bit count
  };
  const auto data = random_bytes(200, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    auto ctx = Sha1Context::from_state(mid, c.start);
    ASSERT_TRUE(ctx.has_value());
    // Two updates so the carry also happens with bytes already buffered.
    ctx->update(data.data(), 3);
    ctx->update(data.data() + 3, c.added - 3);
    EXPECT_EQ(ctx->byte_count(), c.start + c.added);
    Sha1Digest got;
    ctx->final(got);
    const std::vector<uint8_t> tail(data.begin(), data.begin() + static_cast<long>(c.added));
    EXPECT_EQ(got, reference_finish(mid, tail, c.start));
  }
}

TEST_P(Sha1Test, ZeroLengthUpdateLeavesContextUnchanged) {
  const auto data = random_bytes(130, 9);
  for (size_t fill : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{130}}) {
    Sha1Context ctx;
    ctx.init();
    ctx.update(data.data(), fill);
    const Sha1Context before = ctx;
    ctx.update(data.data(), 0);
    ctx.update(nullptr, 0);
    EXPECT_EQ(ctx, before) << fill;
  }
}

TEST_P(Sha1Test, UnalignedInputMatchesAligned) {
  // Whole blocks are hashed in place from the caller's buffer at any address.
  const auto data = random_bytes(64 * 9 + 8, 13);
  const Sha1Digest want = sha1_hash(data.data(), 64 * 9);
  for (size_t offset = 1; offset < 8; ++offset) {
    std::vector<uint8_t> shifted(offset, 0xEE);
    shifted.insert(shifted.end(), data.begin(), data.begin() + 64 * 9);
    EXPECT_EQ(sha1_hash(shifted.data() + offset, 64 * 9), want) << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(Impl, Sha1Test, ::testing::Values(Sha1Impl::portable, Sha1Impl::hardware),
                         [](const auto& info) {
                           return info.param == Sha1Impl::portable ? "Portable" : "Hardware";
                         });

TEST(Sha1Paths, HardwareMatchesPortableOnManyLengths) {
  if (!sha1_hardware_available()) GTEST_SKIP() << "CPU lacks the SHA extensions";
  const auto data = random_bytes(70000, 17);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {511, 512, 513, 4095, 4096, 16384, 16385, 65536, 70000}) lengths.push_back(n);
  for (size_t n : lengths) {
    ASSERT_TRUE(sha1_set_implementation(Sha1Impl::portable));
    const Sha1Digest portable = sha1_hash(data.data(), n);
    ASSERT_TRUE(sha1_set_implementation(Sha1Impl::hardware));
    const Sha1Digest hardware = sha1_hash(data.data(), n);
    EXPECT_EQ(portable, hardware) << n;
  }
  sha1_set_implementation(Sha1Impl::automatic);
  EXPECT_EQ(sha1_active_implementation(), Sha1Impl::hardware);
}

TEST(Sha1Paths, ForcingPortableIsReported) {
  ASSERT_TRUE(sha1_set_implementation(Sha1Impl::portable));
  EXPECT_EQ(sha1_active_implementation(), Sha1Impl::portable);
  EXPECT_EQ(sha1_set_implementation(Sha1Impl::hardware), sha1_hardware_available());
  sha1_set_implementation(Sha1Impl::automatic);
}

TEST(Sha1State, ResumeOnlyAtBlockBoundary) {
  EXPECT_TRUE(Sha1Context::from_state(kInitial, 0).has_value());
  EXPECT_TRUE(Sha1Context::from_state(kInitial, 1ull << 32).has_value());
  EXPECT_FALSE(Sha1Context::from_state(kInitial, 65).has_value());
  EXPECT_FALSE(Sha1Context::from_state(kInitial, (1ull << 32) + 1).has_value());

  // Resuming from the chaining words of a hashed prefix continues that hash.
  const auto data = random_bytes(300, 21);
  Sha1Context first;
  first.init();
  first.update(data.data(), 128);
  auto resumed = Sha1Context::from_state(first.chaining(), 128);
  ASSERT_TRUE(resumed.has_value());
  resumed->update(data.data() + 128, 172);
  Sha1Digest d;
  resumed->final(d);
  EXPECT_EQ(d, sha1_hash(data.data(), data.size()));
}

TEST(Sha1Print, BothForms) {
  const Sha1Digest abc = sha1_hash("abc", 3);
  EXPECT_EQ(sha1_hex_grouped(abc), "A9993E36 4706816A BA3E2571 7850C26C 9CD0D89D");
  EXPECT_EQ(sha1_hex(abc), "A9993E364706816ABA3E25717850C26C9CD0D89D");

  // Leading zeros in each word are printed (the "%.8X" width).
  Sha1Digest small;
  small.bytes[3] = 0x01;
  small.bytes[7] = 0x0A;
  small.bytes[19] = 0xF0;
  EXPECT_EQ(sha1_hex_grouped(small), "00000001 0000000A 00000000 00000000 000000F0");
  EXPECT_EQ(sha1_hex(small), "000000010000000A0000000000000000000000F0");
}

TEST(Sha1DigestValue, RawBytesInAndOut) {
  const std::string raw = "0123456789abcdefghij";
  const auto d = Sha1Digest::from_view(raw);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->view(), raw);
  EXPECT_TRUE(d->matches(raw.data()));
  EXPECT_FALSE(d->matches("0123456789abcdefghiX"));
  EXPECT_EQ(Sha1Digest::from_raw(raw.data()), *d);
  EXPECT_FALSE(Sha1Digest::from_view("too short").has_value());
  EXPECT_FALSE(Sha1Digest::from_view(raw + "!").has_value());
  EXPECT_TRUE(Sha1Digest{}.is_zero());
  EXPECT_FALSE(d->is_zero());

  // Ordered as bytes, first byte most significant.
  Sha1Digest lo, hi;
  lo.bytes[19] = 0xFF;
  hi.bytes[0] = 0x01;
  EXPECT_LT(lo, hi);
  EXPECT_NE(std::hash<Sha1Digest>{}(lo), std::hash<Sha1Digest>{}(hi));
}

}  // namespace
}  // namespace vx
