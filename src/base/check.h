#pragma once
// VX_ASSERT(condition): a rule the code relies on. Test, sanitizer and fuzz
// builds (VELLOX_ASSERTS) stop at once with the place and the condition, so
// a broken rule shows where it broke instead of as a later crash; release
// builds compile the condition away unevaluated.
#include <cstdio>
#include <cstdlib>

namespace vx::detail {
[[noreturn]] inline void assertion_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}
}  // namespace vx::detail

#if defined(VELLOX_ASSERTS)
#define VX_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::vx::detail::assertion_failed(#condition, __FILE__, __LINE__))
#else
#define VX_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#endif
