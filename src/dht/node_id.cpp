/*
 * Converts 160-bit ids between raw big-endian bytes, five-word arrays, digests and hex text, and
 * compares XOR distances word by word.
 */
#include "dht/node_id.h"

#include <cstdio>

namespace vx {

DhtId dht_id_from_bytes(const void* raw) {
  const auto* p = static_cast<const uint8_t*>(raw);
  DhtId id{};
  // Bytes 4w to 4w+3 form word w, the first of them most significant.
  for (int w = 0; w < 5; ++w)
    id[w] = uint32_t(p[4 * w]) << 24 | uint32_t(p[4 * w + 1]) << 16 | uint32_t(p[4 * w + 2]) << 8 | p[4 * w + 3];
  return id;
}

std::string dht_id_bytes(const DhtId& id) {
  std::string out(kDhtIdBytes, '\0');
  for (int w = 0; w < 5; ++w)
    for (int b = 0; b < 4; ++b) out[4 * w + b] = char(uint8_t(id[w] >> (24 - 8 * b)));
  return out;
}

Sha1Digest dht_id_digest(const DhtId& id) { return Sha1Digest::from_raw(dht_id_bytes(id).data()); }

DhtId dht_distance(const DhtId& a, const DhtId& b) {
  DhtId d{};
  for (int w = 0; w < 5; ++w) d[w] = a[w] ^ b[w];
  return d;
}

bool dht_nearer(const DhtId& a, const DhtId& b, const DhtId& target) {
  // The first differing word decides, since word 0 holds the most significant bits; equal
  // distances give false.
  for (int w = 0; w < 5; ++w) {
    const uint32_t da = a[w] ^ target[w];
    const uint32_t db = b[w] ^ target[w];
    if (da != db) return da < db;
  }
  return false;
}

// n / 32 counts words up from word 4: n = 159 reads bit 31 of word 0, and n = 0 reads bit 0 of
// word 4.
bool dht_bit(const DhtId& id, int n) { return (id[4 - n / 32] >> (n % 32)) & 1u; }

void dht_set_bit(DhtId& id, int n, bool value) {
  const uint32_t mask = 1u << (n % 32);
  uint32_t& word = id[4 - n / 32];
  word = value ? (word | mask) : (word & ~mask);
}

std::string dht_id_hex(const DhtId& id) {
  char text[41];
  std::snprintf(text, sizeof text, "%08X%08X%08X%08X%08X", id[0], id[1], id[2], id[3], id[4]);
  return text;
}

}  // namespace vx
