// The bound on incoming connections still in their handshake: which one a
// new connection closes. The flood itself runs against the real program in
// tests/app/incoming_flood_test.cpp.
#include <gtest/gtest.h>

#include <vector>

#include "engine/incoming_gate.h"

namespace vx {
namespace {

TEST(IncomingGate, ANewConnectionPastABoundClosesTheOldestSilentOneFirst) {
  constexpr uint32_t A = 0x0A000001, B = 0x0A000002, C = 0x0A000003;
  const IncomingLimits limits{2, 4};
  struct Case {
    const char* name;
    std::vector<PendingIncoming> pending;  // oldest first
    uint32_t address;
    int expected;
  };
  const Case cases[] = {
      {"room everywhere", {{A, true}, {B, true}}, C, -1},
      {"room for the address", {{A, true}, {B, true}}, A, -1},
      {"the address at its bound: its oldest silent one", {{B, true}, {A, false}, {A, true}}, A, 2},
      {"the address at its bound, none silent: its oldest", {{B, true}, {A, false}, {A, false}}, A, 1},
      {"the total at its bound: the oldest silent of all", {{A, false}, {B, false}, {C, true}, {B, true}}, 0x0A000004, 2},
      {"the total at its bound, none silent: the oldest", {{A, false}, {B, false}, {C, false}, {B, false}}, C, 0},
      {"an empty list", {}, A, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(incoming_to_close(k.pending, k.address, limits), k.expected);
  }
}

}  // namespace
}  // namespace vx
