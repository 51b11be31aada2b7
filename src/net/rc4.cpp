/*
 * Builds the key stream: the constructor permutes s_ from the identity under the key, and each
 * next() moves i_ and j_, swaps two entries and yields one byte, which apply() XORs into data and
 * discard() drops.
 */
#include "net/rc4.h"

#include <utility>

#include "base/check.h"

namespace vx {

Rc4::Rc4(std::span<const uint8_t> key) {
  VX_ASSERT(!key.empty() && key.size() <= 256);
  for (size_t k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (size_t k = 0; k < 256; ++k) {
    j = static_cast<uint8_t>(j + s_[k] + (key.empty() ? 0 : key[k % key.size()]));
    std::swap(s_[k], s_[j]);
  }
}

uint8_t Rc4::next() {
  i_ = static_cast<uint8_t>(i_ + 1);
  j_ = static_cast<uint8_t>(j_ + s_[i_]);
  std::swap(s_[i_], s_[j_]);
  return s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
}

void Rc4::apply(uint8_t* data, size_t n) {
  for (size_t k = 0; k < n; ++k) data[k] ^= next();
}

void Rc4::discard(size_t n) {
  for (size_t k = 0; k < n; ++k) next();
}

}  // namespace vx
