#pragma once
// Raw DEFLATE (RFC 1951) decoding into a caller's buffer, on zlib. Used for
// the compressed records of the binary language file. Reentrant; keeps no
// state between calls.
#include <cstddef>
#include <cstdint>

namespace vx {

// Results of inflate_buffer.
namespace inflate_result {
inline constexpr int ok = 0;
inline constexpr int output_full = 1;  // the output buffer is too small
inline constexpr int truncated = 2;    // the input ended before the last block
inline constexpr int invalid = -1;     // the data are not valid DEFLATE
}  // namespace inflate_result

// Decodes the raw DEFLATE stream in input[0, *input_size) into
// output[0, *output_size). On ok, *output_size becomes the bytes written and
// *input_size the bytes consumed; on invalid data both are written back as
// far as decoding got; on output_full and truncated they are left alone.
// A null output only counts the bytes the stream would produce (into
// *output_size; the given size is then ignored). Bytes after the final
// block are not consumed.
int inflate_buffer(uint8_t* output, size_t* output_size, const uint8_t* input, size_t* input_size);

}  // namespace vx
