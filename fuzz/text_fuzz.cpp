// Format strings, UTF-8 and code page decoding, URL decoding and base64 on
// arbitrary input. The first byte picks the operation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "base/text_codec.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // Only arguments whose extent is known: a bare pointer with a precision is
  // the caller's promise, which fuzzed formats cannot keep.
  const std::array<uint8_t, 8> bytes = {0, 'A', '-', 0xFF, 'z', 0, 1, 2};
  const std::string text = "text";
  const std::u16string wide = u"w\u00E9\u4E2D";
  switch (data[0] % 6) {
    case 0: {
      const std::string out8 =
          vx::format(in, -7, int64_t{-1} << 40, text, wide, bytes, nullptr, 'c', 3u, true);
      const std::u16string fmt16 = vx::ansi_to_wide(in);
      const std::u16string out16 =
          vx::wformat(fmt16, 5, text, wide, bytes, uint64_t{1} << 63, -2, nullptr);
      (void)out8;
      (void)out16;
      break;
    }
    case 1: {
      bool error = false;
      const std::u16string w = vx::decode_utf8(in, &error);
      require(w.size() <= in.size());
      const std::u16string automatic = vx::decode_text(vx::kCodePageAuto, in);
      require(automatic == (error ? vx::ansi_to_wide(in) : w));
      break;
    }
    case 2: {
      for (unsigned cp : {932u, 936u, 1251u, 50220u}) (void)vx::decode_text(cp, in);
      break;
    }
    case 3: {
      const std::string decoded = vx::url_decode(in);
      require(decoded.size() <= in.size());
      break;
    }
    case 4: {
      const std::string b = vx::base64_encode(in, data[0] & 8);
      require(b.size() >= (in.size() + 2) / 3 * 4);
      break;
    }
    default: {
      std::u16string w;
      for (size_t i = 0; i + 1 < in.size(); i += 2) {
        w.push_back(static_cast<char16_t>(uint8_t(in[i]) | (uint8_t(in[i + 1]) << 8)));
      }
      bool error = true;
      require(vx::decode_utf8(vx::wide_to_utf8(w), &error) == w && !error);
      require(vx::wide_to_ansi(vx::ansi_to_wide(in)) == in);
      break;
    }
  }
  return 0;
}
