/*
 * Computes SHA-1 through a streaming context with two interchangeable block functions: portable
 * code and one using the x86 SHA instructions. An atomic pointer holds the choice, made on first
 * use or forced by sha1_set_implementation, and update and final call through it. update buffers
 * partial blocks and passes whole blocks straight from the caller's memory. final pads the message
 * and writes the digest, which can then be formatted as hex.
 */
#include "base/sha1.h"

#include <atomic>
#include <bit>
#include <utility>

#include "platform/cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VX_SHA1_HAVE_SHANI 1
#endif

namespace vx {
namespace {

// Hashes `blocks` whole 64-byte blocks read straight from `data`.
using CompressFn = void (*)(uint32_t* state, const uint8_t* data, size_t blocks);

constexpr std::array<uint32_t, 5> initial_state = {0x67452301, 0xEFCDAB89, 0x98BADCFE,
                                                   0x10325476, 0xC3D2E1F0};

inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}

inline void store_be32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// ---- Portable compression: 80 rounds unrolled at compile time over a
// 16-word rolling message window.

template <int t>
[[gnu::always_inline]] inline void sha_round(uint32_t a, uint32_t& b, uint32_t c, uint32_t d,
                                         uint32_t& e, uint32_t* w) {
  uint32_t x;
  // The schedule lives in a 16-word ring: word t overwrites word t-16, so t=16 reads w[13], w[8],
  // w[2] and w[0] and stores into w[0].
  if constexpr (t < 16) {
    x = w[t];
  } else {
    x = w[t & 15] = std::rotl(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
  }
  // Each group of 20 rounds uses its own mixing function and constant.
  if constexpr (t < 20) {
    e += std::rotl(a, 5) + (d ^ (b & (c ^ d))) + x + 0x5A827999;
  } else if constexpr (t < 40) {
    e += std::rotl(a, 5) + (b ^ c ^ d) + x + 0x6ED9EBA1;
  } else if constexpr (t < 60) {
    e += std::rotl(a, 5) + ((b & c) | (d & (b | c))) + x + 0x8F1BBCDC;
  } else {
    e += std::rotl(a, 5) + (b ^ c ^ d) + x + 0xCA62C1D6;
  }
  // Only e and b change; the caller rotates the roles instead of moving values.
  b = std::rotl(b, 30);
}

// Five rounds bring the working variables back to their starting roles.
template <int t>
[[gnu::always_inline]] inline void five_rounds(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                                               uint32_t& e, uint32_t* w) {
  // Each call shifts which variable plays a, b, c, d and e by one.
  sha_round<t + 0>(a, b, c, d, e, w);
  sha_round<t + 1>(e, a, b, c, d, w);
  sha_round<t + 2>(d, e, a, b, c, w);
  sha_round<t + 3>(c, d, e, a, b, w);
  sha_round<t + 4>(b, c, d, e, a, w);
}

// Sixteen groups of five make the 80 rounds.
template <int... g>
[[gnu::always_inline]] inline void all_rounds(std::integer_sequence<int, g...>, uint32_t& a,
                                              uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e,
                                              uint32_t* w) {
  (five_rounds<g * 5>(a, b, c, d, e, w), ...);
}

void compress_portable(uint32_t* state, const uint8_t* data, size_t blocks) {
  for (; blocks != 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    all_rounds(std::make_integer_sequence<int, 16>{}, a, b, c, d, e, w);
    // The block's result is added to the incoming state rather than replacing it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

// ---- SHA-NI compression. Compiled for the extension per function, so the
// rest of the program needs no special flags; only called after the CPU check.
#ifdef VX_SHA1_HAVE_SHANI

#define VX_SHANI_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define VX_SHANI_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

// Quad-round i (rounds 4i..4i+3) with the message words for quads i..i+3 kept
// in m[i % 4]. Later quads' words are prepared as soon as their inputs exist:
// W[i] = msg2(msg1(W[i-4], W[i-3]) ^ W[i-2], W[i-1]).
template <int i>
VX_SHANI_INLINE void shani_quad(__m128i& abcd, __m128i& e_in,
                                                              __m128i& prev_abcd, __m128i* m) {
  // Completes the message words for quad i from partial values prepared by earlier quads.
  if constexpr (i >= 4) m[i % 4] = _mm_sha1msg2_epu32(m[i % 4], m[(i + 3) % 4]);
  __m128i e;
  if constexpr (i == 0) {
    // The first quad adds E to its message words directly; later quads derive E from the abcd
    // value before the previous quad.
    e = _mm_add_epi32(e_in, m[0]);
  } else {
    e = _mm_sha1nexte_epu32(prev_abcd, m[i % 4]);
  }
  prev_abcd = abcd;
  // i / 5 selects the round function: quads 0 to 4 use 0, quads 15 to 19 use 3.
  abcd = _mm_sha1rnds4_epu32(abcd, e, i / 5);
  // The bounds stop preparation at the words of quad 19, the last quad; no later words are needed.
  if constexpr (i >= 1 && i <= 16) m[(i + 3) % 4] = _mm_sha1msg1_epu32(m[(i + 3) % 4], m[i % 4]);
  if constexpr (i >= 2 && i <= 17) m[(i + 2) % 4] = _mm_xor_si128(m[(i + 2) % 4], m[i % 4]);
}

template <int... i>
VX_SHANI_INLINE void shani_all(std::integer_sequence<int, i...>,
                                                             __m128i& abcd, __m128i& e_in,
                                                             __m128i& prev_abcd, __m128i* m) {
  (shani_quad<i>(abcd, e_in, prev_abcd, m), ...);
}

VX_SHANI_TARGET void compress_shani(uint32_t* state, const uint8_t* data, size_t blocks) {
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // The instructions want A in the top lane and E alone in the top lane.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  // E goes in the top lane, with the other lanes zero.
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abcd_save = abcd;
    const __m128i e_save = e0;
    __m128i m[4];
    for (int k = 0; k < 4; ++k)
      m[k] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), byte_swap);
    __m128i prev_abcd = abcd;
    shani_all(std::make_integer_sequence<int, 20>{}, abcd, e0, prev_abcd, m);
    // The final E comes from the abcd held before the last quad, added to the block's starting E.
    e0 = _mm_sha1nexte_epu32(prev_abcd, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }
  // Reverses the lanes back so that A is stored first.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  // E is read back from the top lane.
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef VX_SHANI_TARGET
#undef VX_SHANI_INLINE
#endif  // VX_SHA1_HAVE_SHANI

bool hardware_available() {
#ifdef VX_SHA1_HAVE_SHANI
  const os::CpuFeatures& cpu = os::cpu_features();
  return cpu.sha && cpu.sse41 && cpu.ssse3;
#else
  return false;
#endif
}

CompressFn hardware_fn() {
#ifdef VX_SHA1_HAVE_SHANI
  return compress_shani;
#else
  return compress_portable;
#endif
}

// Null means no choice has been made yet.
std::atomic<CompressFn> g_compress{nullptr};

// Chosen once on first use unless a caller forced a path.
CompressFn active_compress() {
  CompressFn fn = g_compress.load(std::memory_order_relaxed);
  // Concurrent first calls may each make the choice and store it.
  if (fn == nullptr) {
    fn = hardware_available() ? hardware_fn() : compress_portable;
    g_compress.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

}  // namespace

bool sha1_hardware_available() { return hardware_available(); }

bool sha1_set_implementation(Sha1Impl impl) {
  switch (impl) {
    case Sha1Impl::automatic:
      g_compress.store(hardware_available() ? hardware_fn() : compress_portable);
      return true;
    case Sha1Impl::portable:
      g_compress.store(compress_portable);
      return true;
    case Sha1Impl::hardware:
      // The current choice is left unchanged when the CPU lacks the instructions.
      if (!hardware_available()) return false;
      g_compress.store(hardware_fn());
      return true;
  }
  return false;
}

Sha1Impl sha1_active_implementation() {
  // Any function other than the portable one is reported as hardware; on builds without the SHA
  // instructions, hardware_fn returns the portable one.
  return active_compress() == compress_portable ? Sha1Impl::portable : Sha1Impl::hardware;
}

void Sha1Context::init() {
  count_low_ = 0;
  count_high_ = 0;
  state_ = initial_state;
}

std::optional<Sha1Context> Sha1Context::from_state(const std::array<uint32_t, 5>& chaining,
                                                   uint64_t byte_count) {
  // Only whole blocks can be resumed, because no partial-block buffer is restored.
  if (byte_count % 64 != 0) return std::nullopt;
  Sha1Context ctx;
  ctx.count_low_ = static_cast<uint32_t>(byte_count);
  ctx.count_high_ = static_cast<uint32_t>(byte_count >> 32);
  ctx.state_ = chaining;
  return ctx;
}

void Sha1Context::update(const void* data, size_t length) {
  if (length == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  // The number of bytes already waiting in the buffer, taken before the count grows.
  const size_t fill = count_low_ & 63;

  const auto low = static_cast<uint32_t>(length);
  count_low_ += low;
  // A wrapped low word ends up smaller than what was added: 0xFFFFFFF0 + 0x20 gives 0x10, so one
  // is carried into the high word.
  count_high_ += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 32) + (count_low_ < low ? 1 : 0);

  const CompressFn compress = active_compress();
  if (fill != 0) {
    const size_t take = 64 - fill;
    // Not enough to complete the block, so the bytes are only buffered.
    if (length < take) {
      std::memcpy(buffer_.data() + fill, p, length);
      return;
    }
    std::memcpy(buffer_.data() + fill, p, take);
    compress(state_.data(), buffer_.data(), 1);
    p += take;
    length -= take;
  }
  // Whole blocks straight from the caller's memory.
  const size_t blocks = length / 64;
  if (blocks != 0) {
    compress(state_.data(), p, blocks);
    p += blocks * 64;
    length -= blocks * 64;
  }
  // Fewer than 64 bytes remain; they start the next buffered block.
  if (length != 0) std::memcpy(buffer_.data(), p, length);
}

void Sha1Context::final(Sha1Digest& out) {
  static constexpr uint8_t padding[64] = {0x80};
  uint8_t bit_count[8];
  // The bit count is the byte count times 8 as a 64-bit big-endian value. It is captured before
  // the padding calls below advance the count.
  store_be32(bit_count, (count_high_ << 3) | (count_low_ >> 29));
  store_be32(bit_count + 4, count_low_ << 3);
  const size_t k = count_low_ & 63;
  // Pads to 56 mod 64, leaving eight bytes for the length: with k=60, 60 bytes of padding reach
  // 120, which is 56 mod 64.
  update(padding, k < 56 ? 56 - k : 120 - k);
  update(bit_count, 8);
  for (int i = 0; i < 5; ++i) store_be32(out.bytes.data() + 4 * i, state_[i]);
}

Sha1Digest sha1_hash(const void* data, size_t length) {
  Sha1Context ctx;
  ctx.init();
  ctx.update(data, length);
  Sha1Digest out;
  ctx.final(out);
  return out;
}

namespace {
std::string to_hex(const Sha1Digest& digest, bool grouped) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string s;
  // Forty hex digits, plus four spaces when grouped.
  s.reserve(grouped ? 44 : 40);
  for (size_t i = 0; i < Sha1Digest::size_bytes; ++i) {
    // A space before every fourth byte except the first gives five groups of eight digits.
    if (grouped && i != 0 && i % 4 == 0) s.push_back(' ');
    s.push_back(digits[digest.bytes[i] >> 4]);
    s.push_back(digits[digest.bytes[i] & 15]);
  }
  return s;
}
}  // namespace

std::string sha1_hex_grouped(const Sha1Digest& digest) { return to_hex(digest, true); }
std::string sha1_hex(const Sha1Digest& digest) { return to_hex(digest, false); }

}  // namespace vx
