// Raw DEFLATE decoding: streams made by zlib's deflate and by hand.
#include "web/inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace vx {
namespace {

using Bytes = std::vector<uint8_t>;

// Compresses data with zlib into a raw DEFLATE stream: window bits of -15 drop the zlib header and
// trailer. The output is sized from deflateBound plus slack, so one Z_FINISH call must finish the
// stream, which the second EXPECT checks. Level 0 yields stored blocks, while Z_FIXED and
// Z_HUFFMAN_ONLY force fixed codes or literals only.
Bytes deflate_raw(const Bytes& data, int strategy = Z_DEFAULT_STRATEGY, int level = 9) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 9, strategy), Z_OK);
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out trims the buffer to the bytes deflate actually wrote.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Alternates 512-byte runs, so streams hold both matches and literals and come out the same on
// every run. Even runs (i from 0 to 511, 1024 to 1535, ...) repeat a nine-byte pattern that
// compresses into copies. Odd runs take bits 16 to 23 of a linear congruential sequence seeded
// with 7.
Bytes mixed_data(size_t n) {
  Bytes out(n);
  uint32_t x = 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = (i / 512) % 2 ? uint8_t(x >> 16) : uint8_t("abcabcabd"[i % 9]);
  }
  return out;
}

struct Decoded {
  int result;
  Bytes out;
  size_t consumed;
};

// Passes capacity as the output size. On ok the output shrinks to the size written back, on any
// other result it is emptied, and consumed is the input size written back.
Decoded decode(const Bytes& in, size_t capacity) {
  Decoded d;
  d.out.assign(capacity + 1, 0xEE);  // never empty: a null output only counts
  size_t out_size = capacity;
  size_t in_size = in.size();
  d.result = inflate_buffer(d.out.data(), &out_size, in.data(), &in_size);
  d.out.resize(d.result == inflate_result::ok ? out_size : 0);
  d.consumed = in_size;
  return d;
}

TEST(Inflate, StreamsOfEveryBlockKindDecodeToTheOriginal) {
  const Bytes data = mixed_data(200000);
  struct Case {
    const char* name;
    Bytes stream;
  };
  const Case cases[] = {
      {"dynamic", deflate_raw(data)},
      {"fixed", deflate_raw(data, Z_FIXED)},
      {"stored", deflate_raw(data, Z_DEFAULT_STRATEGY, 0)},
      {"huffman only", deflate_raw(data, Z_HUFFMAN_ONLY)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capacity equals the original size, so every byte of output space is needed.
    const Decoded d = decode(c.stream, data.size());
    ASSERT_EQ(d.result, inflate_result::ok);
    EXPECT_EQ(d.out, data);
    // Every input byte must be consumed, so the decoder must reach the final block and stop right
    // after it.
    EXPECT_EQ(d.consumed, c.stream.size());
  }
}

TEST(Inflate, EmptyStoredBlockThenFinalFixedBlock) {
  // BFINAL 0, BTYPE 00, padding; LEN 0, NLEN 0xFFFF; then a fixed block.
  Bytes stream = {0x00, 0x00, 0x00, 0xFF, 0xFF};
  // The fixed block starts on a byte boundary, since the stored block ends byte aligned after its
  // LEN and NLEN.
  const Bytes fixed = deflate_raw(text_bytes("after an empty stored block"), Z_FIXED);
  stream.insert(stream.end(), fixed.begin(), fixed.end());
  const Decoded d = decode(stream, 100);
  ASSERT_EQ(d.result, inflate_result::ok);
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "after an empty stored block");
}

TEST(Inflate, ExactOutputSizeSucceedsAndOneByteShortIsTooSmall) {
  const Bytes data = mixed_data(5000);
  const Bytes stream = deflate_raw(data);
  EXPECT_EQ(decode(stream, data.size()).result, inflate_result::ok);
  // One byte too few and zero capacity must both fail as output_full rather than return a partial
  // result.
  EXPECT_EQ(decode(stream, data.size() - 1).result, inflate_result::output_full);
  EXPECT_EQ(decode(stream, 0).result, inflate_result::output_full);
  // An empty stream fits an empty buffer.
  EXPECT_EQ(decode(deflate_raw({}), 0).result, inflate_result::ok);
}

TEST(Inflate, DistanceOneRepeatsTheLastByte) {
  const Bytes data(259, 'q');  // one literal, then a length-258 copy at distance 1
  const Decoded d = decode(deflate_raw(data), 259);
  ASSERT_EQ(d.result, inflate_result::ok);
  EXPECT_EQ(d.out, data);
}

TEST(Inflate, TruncatingAnywhereReportsTruncatedWithoutWritingSizesBack) {
  const Bytes data = mixed_data(3000);
  const Bytes stream = deflate_raw(data);
  // Every prefix from empty up to one byte short of the whole stream is tried, so cuts inside
  // headers, code tables and data are all covered.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    const Bytes part(stream.begin(), stream.begin() + cut);
    Bytes out(data.size());
    size_t out_size = out.size();
    size_t in_size = part.size();
    ASSERT_EQ(inflate_buffer(out.data(), &out_size, part.data(), &in_size), inflate_result::truncated) << cut;
    // On truncated, both sizes must keep the values passed in.
    EXPECT_EQ(out_size, out.size());
    EXPECT_EQ(in_size, part.size());
  }
}

TEST(Inflate, InvalidDataIsNegative) {
  const Bytes reserved = {0x07, 0x00};                // BFINAL 1, BTYPE 3
  const Bytes bad_nlen = {0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'};  // NLEN not ~LEN
  const Bytes too_far = {0x03, 0x02, 0x00};           // fixed block opening with a copy: nothing to copy from
  for (const Bytes& stream : {reserved, bad_nlen, too_far}) {
    // Any negative result passes, whatever the specific error code.
    EXPECT_LT(decode(stream, 64).result, 0);
  }
}

TEST(Inflate, BytesAfterTheFinalBlockAreNotConsumed) {
  Bytes stream = deflate_raw(text_bytes("payload"));
  const size_t length = stream.size();
  stream.insert(stream.end(), {'t', 'r', 'a', 'i', 'l', 'e', 'r', '!'});
  const Decoded d = decode(stream, 7);
  ASSERT_EQ(d.result, inflate_result::ok);
  // The eight trailer bytes follow the final block and must stay unread, so consumed equals the
  // deflate stream's length alone.
  EXPECT_EQ(d.consumed, length);
}

TEST(Inflate, NullOutputCountsTheDecodedBytes) {
  const Bytes data = mixed_data(100000);
  const Bytes stream = deflate_raw(data);
  // out_size starts at 0, yet with a null output the call still succeeds and writes back the full
  // decoded length, 100000 here.
  size_t out_size = 0;
  size_t in_size = stream.size();
  ASSERT_EQ(inflate_buffer(nullptr, &out_size, stream.data(), &in_size), inflate_result::ok);
  EXPECT_EQ(out_size, data.size());
}

}  // namespace
}  // namespace vx
