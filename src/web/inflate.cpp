/*
 * Decodes a raw DEFLATE stream with zlib, either into a caller's buffer or, with a null output,
 * only counting the decoded size. RawInflater owns the z_stream setup and teardown, and
 * inflate_buffer drives inflate() in passes. Input is fed in slices that fit zlib's 32-bit
 * counters; a full output buffer triggers a one-byte probe to tell whether the stream really has
 * more to give.
 */
#include "web/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace vx {

namespace {

// Counting mode decodes into this window and discards it.
constexpr size_t kScratch = 32768;

class RawInflater {
 public:
  // The negative window bits select raw DEFLATE with no zlib header or trailer, and a 32 KiB
  // window; ok_ records whether inflateEnd is owed.
  RawInflater() { ok_ = inflateInit2(&z_, -15) == Z_OK; }
  ~RawInflater() {
    if (ok_) inflateEnd(&z_);
  }
  bool ok() const { return ok_; }
  z_stream& z() { return z_; }

 private:
  z_stream z_{};
  bool ok_ = false;
};

}  // namespace

int inflate_buffer(uint8_t* output, size_t* output_size, const uint8_t* input, size_t* input_size) {
  RawInflater inflater;
  if (!inflater.ok()) return inflate_result::invalid;
  z_stream& z = inflater.z();
  const bool counting = output == nullptr;
  std::vector<uint8_t> scratch(counting ? kScratch : 0);
  const size_t in_total = *input_size;
  // Counting has no limit on output: each pass decodes into the scratch window again, and only
  // out_used grows.
  const size_t out_total = counting ? SIZE_MAX : *output_size;
  size_t in_used = 0;
  size_t out_used = 0;
  auto refill = [&] {
    // zlib counts in 32-bit units: feed the input in slices.
    if (z.avail_in == 0 && in_used < in_total) {
      z.next_in = const_cast<Bytef*>(input + in_used);
      z.avail_in = uInt(std::min<size_t>(in_total - in_used, UINT_MAX));
    }
  };
  auto invalid = [&] {
    *output_size = out_used;
    *input_size = in_used;
    return inflate_result::invalid;
  };
  for (;;) {
    refill();
    // A zero-size buffer lands here on the first pass, so even an empty stream is probed once.
    if (!counting && out_used == out_total) {
      // The buffer is full: too small only if the stream goes on producing.
      uint8_t probe = 0;
      for (;;) {
        refill();
        z.next_out = &probe;
        z.avail_out = 1;
        const uInt before = z.avail_in;
        const int rc = inflate(&z, Z_NO_FLUSH);
        in_used += before - z.avail_in;
        // The probe byte was produced, so the stream had more output than the buffer holds; the
        // sizes are not written back.
        if (z.avail_out == 0) return inflate_result::output_full;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return invalid();
        if (z.avail_in == 0 && in_used == in_total) return inflate_result::truncated;
      }
      break;
    }
    // Room is capped at UINT_MAX because avail_out is a uInt; a larger buffer is filled over
    // several passes.
    const size_t room = counting ? kScratch : std::min<size_t>(out_total - out_used, UINT_MAX);
    z.next_out = counting ? scratch.data() : output + out_used;
    z.avail_out = uInt(room);
    const uInt before = z.avail_in;
    const int rc = inflate(&z, Z_NO_FLUSH);
    in_used += before - z.avail_in;
    out_used += room - z.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return invalid();
    // Room left and no input left: the stream needs bytes that never come.
    if (z.avail_out != 0 && z.avail_in == 0 && in_used == in_total) return inflate_result::truncated;
  }
  *output_size = out_used;
  *input_size = in_used;
  return inflate_result::ok;
}

}  // namespace vx
