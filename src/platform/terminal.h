#pragma once
// Whether output goes to a person at a terminal (progress bars) or to a
// file or pipe (plain lines).
#include <cstdio>

namespace vx::os {

bool is_terminal(std::FILE* stream);

}  // namespace vx::os
