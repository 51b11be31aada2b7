#pragma once
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

// 20 bytes in the order of the Secure Hash Standard (first chaining word
// big-endian first). Also the type of info hashes, peer ids and DHT node ids,
// so it is copied, compared and ordered as plain bytes.
struct Sha1Digest {
  static constexpr size_t size_bytes = 20;
  std::array<uint8_t, size_bytes> bytes{};

  // Reads exactly 20 bytes from `raw`.
  static Sha1Digest from_raw(const void* raw) {
    Sha1Digest d;
    std::memcpy(d.bytes.data(), raw, size_bytes);
    return d;
  }
  // A raw 20-byte string (a piece hash, a bencoded id); anything else is no digest.
  static std::optional<Sha1Digest> from_view(std::string_view raw) {
    if (raw.size() != size_bytes) return std::nullopt;
    return from_raw(raw.data());
  }

  const uint8_t* data() const { return bytes.data(); }
  uint8_t* data() { return bytes.data(); }
  static constexpr size_t size() { return size_bytes; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(bytes.data()), size_bytes};
  }
  // Compares with 20 raw bytes, such as an entry of a metainfo's piece list.
  bool matches(const void* raw) const { return std::memcmp(bytes.data(), raw, size_bytes) == 0; }
  bool is_zero() const {
    for (uint8_t b : bytes)
      if (b != 0) return false;
    return true;
  }

  friend bool operator==(const Sha1Digest&, const Sha1Digest&) = default;
  friend std::strong_ordering operator<=>(const Sha1Digest&, const Sha1Digest&) = default;
};

// Which compression function hashes whole blocks. `automatic` picks the
// SHA-NI one when the processor has it; both give identical digests.
enum class Sha1Impl { automatic, portable, hardware };

bool sha1_hardware_available();
// Process-wide choice (tests and benchmarks force one path). Returns false and
// changes nothing when `hardware` is asked for on a processor without it.
bool sha1_set_implementation(Sha1Impl impl);
// The path in use now: `portable` or `hardware`, never `automatic`.
Sha1Impl sha1_active_implementation();

// Running SHA-1 state. A plain value: lives on the stack or in its owner,
// owns no memory. Per digest: init, update any number of times, final once.
class Sha1Context {
 public:
  void init();
  // Length 0 does nothing; the result depends only on the concatenated bytes.
  // The byte count is 64 bits, so streams beyond 4 GiB hash correctly.
  void update(const void* data, size_t length);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Pads and writes the digest. The context is not reset: init before reuse.
  void final(Sha1Digest& out);

  uint64_t byte_count() const { return (uint64_t{count_high_} << 32) | count_low_; }
  const std::array<uint32_t, 5>& chaining() const { return state_; }

  // Resumes a hash at a block boundary from saved chaining words; `byte_count`
  // must be a multiple of 64 (the bytes already compressed into `chaining`).
  // Returns nullopt otherwise.
  static std::optional<Sha1Context> from_state(const std::array<uint32_t, 5>& chaining,
                                               uint64_t byte_count);

  friend bool operator==(const Sha1Context&, const Sha1Context&) = default;

 private:
  uint32_t count_low_ = 0;   // bytes hashed, low word
  uint32_t count_high_ = 0;  // takes the carry of the low word
  std::array<uint32_t, 5> state_{};
  std::array<uint8_t, 64> buffer_{};  // count mod 64 bytes not yet compressed
};

Sha1Digest sha1_hash(const void* data, size_t length);
inline Sha1Digest sha1_hash(std::string_view bytes) { return sha1_hash(bytes.data(), bytes.size()); }

// Forty upper-case hex digits as five groups of eight ("%.8X %.8X %.8X %.8X %.8X").
std::string sha1_hex_grouped(const Sha1Digest& digest);
// The same forty digits without separators.
std::string sha1_hex(const Sha1Digest& digest);

}  // namespace vx

template <>
struct std::hash<vx::Sha1Digest> {
  // Peer ids share client prefixes, so mix all twenty bytes.
  size_t operator()(const vx::Sha1Digest& d) const noexcept {
    uint64_t a, b;
    uint32_t c;
    std::memcpy(&a, d.bytes.data(), 8);
    std::memcpy(&b, d.bytes.data() + 8, 8);
    std::memcpy(&c, d.bytes.data() + 16, 4);
    uint64_t h = a * 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 29) ^ b) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 31) ^ c) * 0x94D049BB133111EBull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};
