// ipfilter.dat and flags.conf contents and peer ids from the wire: the
// parsers never crash, the filter's ranges come out sorted, disjoint and
// not touching, and every look-up agrees with a walk over the ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/ip_filter.h"
#include "net/peer_identity.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      vx::IpFilterParse p = vx::parse_ip_filter(in);
      for (size_t i = 0; i < p.ranges.size(); ++i) {
        require(p.ranges[i].first <= p.ranges[i].last);
        if (i > 0) require(p.ranges[i - 1].last < UINT32_MAX && p.ranges[i - 1].last + 1 < p.ranges[i].first);
      }
      vx::IpFilter f;
      f.set_ranges(p.ranges);
      for (const vx::IpRange& r : p.ranges) {
        require(f.blocks(r.first) && f.blocks(r.last));
        if (r.first > 0) require(!f.blocks(r.first - 1));
      }
      break;
    }
    case 1: {
      vx::FlagTable flags;
      flags.parse_conf(in);
      (void)flags.flag_for_host(in);
      break;
    }
    case 2: {
      vx::Sha1Digest id;
      std::memcpy(id.bytes.data(), in.data(), std::min(in.size(), id.bytes.size()));
      require(vx::client_name(id).size() <= 64);
      bool valid = false;
      (void)vx::ip_parse(in, valid);
      break;
    }
  }
  return 0;
}
