// Raw DEFLATE input: decoding into a buffer sized by the first two bytes
// must stay inside it, and agree with the counting mode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "web/inflate.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t capacity = (size_t(data[0]) << 8 | data[1]) * 4;
  data += 2;
  size -= 2;
  std::vector<uint8_t> out(capacity + 1);
  size_t out_size = capacity;
  size_t in_size = size;
  const int r = vx::inflate_buffer(out.data(), &out_size, data, &in_size);
  check(r == vx::inflate_result::ok || r == vx::inflate_result::output_full ||
        r == vx::inflate_result::truncated || r == vx::inflate_result::invalid);
  if (r == vx::inflate_result::ok || r == vx::inflate_result::invalid) {
    check(out_size <= capacity);
    check(in_size <= size);
  } else {
    check(out_size == capacity && in_size == size);  // left alone
  }
  if (r == vx::inflate_result::ok) {
    size_t counted = 0;
    size_t counted_in = size;
    check(vx::inflate_buffer(nullptr, &counted, data, &counted_in) == vx::inflate_result::ok);
    check(counted == out_size && counted_in == in_size);
  }
  return 0;
}
