#pragma once
// Node ids, info hashes and lookup targets of the DHT: 160 bits kept as five
// 32-bit words (word 0 = bytes 0..3 read big-endian), so that XOR distances
// compare word by word. Plain values; no threading concerns.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/sha1.h"

namespace vx {

using DhtId = std::array<uint32_t, 5>;

inline constexpr size_t kDhtIdBytes = 20;

// From 20 raw bytes.
DhtId dht_id_from_bytes(const void* raw);
inline DhtId dht_id_from_digest(const Sha1Digest& d) { return dht_id_from_bytes(d.data()); }
// To 20 raw bytes.
std::string dht_id_bytes(const DhtId& id);
Sha1Digest dht_id_digest(const DhtId& id);

DhtId dht_distance(const DhtId& a, const DhtId& b);
// True when a is nearer to target than b.
bool dht_nearer(const DhtId& a, const DhtId& b, const DhtId& target);
// Bit n counted from the least significant bit of word 4 (0) up to the most
// significant bit of word 0 (159).
bool dht_bit(const DhtId& id, int n);
void dht_set_bit(DhtId& id, int n, bool value);
// 40 upper-case hexadecimal digits.
std::string dht_id_hex(const DhtId& id);

}  // namespace vx
