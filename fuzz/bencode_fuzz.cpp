// Bencoding parser: whole-buffer parse, single-value parse at every offset
// class, and parse -> encode -> parse round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/bencode.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Anything that parsed must encode to bytes that parse to the same tree and
// encode to the same bytes again.
void round_trip(const vx::BencValue& v) {
  const std::string once = vx::BencWriter::encode(v);
  check(once.size() == vx::BencWriter::encoded_size(v));
  const auto again = vx::BencValue::parse_whole(once);
  check(again.has_value());
  check(*again == v);
  check(vx::BencWriter::encode(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const char* begin = in.data();
  const char* end = begin + size;

  vx::InfoSpan whole_span;
  const auto whole = vx::BencValue::parse_whole(in, &whole_span);

  vx::BencValue single;
  vx::InfoSpan single_span;
  const char* stop = vx::BencValue::parse(begin, end, single, &single_span);
  check(stop == nullptr || (stop > begin && stop <= end));

  // The whole-buffer parse succeeds exactly when the single parse ends at
  // the end, and both agree on the tree and the span.
  check(whole.has_value() == (stop == end && size > 0));
  if (whole) {
    check(*whole == single);
    check(whole_span.begin == single_span.begin && whole_span.end == single_span.end);
    // Canonical input (no leading zeros, sorted unique keys) re-encodes to
    // itself, but not every valid input is canonical, so only the tree is
    // compared here.
  }
  if (stop) {
    round_trip(single);
    if (single_span.found()) {
      check(single_span.begin >= begin && single_span.end <= stop && single_span.begin < single_span.end);
      // The span is a complete value in its own right.
      vx::BencValue info;
      check(vx::BencValue::parse(single_span.begin, single_span.end, info) == single_span.end);
      check(single.find("info") != nullptr);
    }
    // The first value ends at `stop`: a parse of the prefix must agree.
    vx::BencValue prefix;
    check(vx::BencValue::parse(begin, stop, prefix) == stop && prefix == single);
  }
  // The getters must cope with whatever was parsed.
  if (stop && single.is_dict()) {
    (void)single.get_int("length", -1);
    (void)single.get_int64("length", -1);
    (void)single.get_string_exact("pieces", 20);
    (void)single.get_wide("name");
    if (const vx::BencValue* l = single.get_list("files")) {
      for (size_t i = 0; i < l->size(); ++i) (void)l->get_dict(i);
    }
  }
  return 0;
}
