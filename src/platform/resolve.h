#pragma once
// Blocking host name lookups (getaddrinfo). Call them on a thread that may
// block; any thread.
#include <cstdint>
#include <optional>
#include <string>

namespace vx::os {

// The first IPv4 address of a host name, host order; nothing when the name
// has none.
std::optional<uint32_t> resolve_ipv4(const std::string& host);

}  // namespace vx::os
