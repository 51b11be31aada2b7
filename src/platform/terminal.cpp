#include "platform/terminal.h"

#include <unistd.h>

namespace vx::os {

bool is_terminal(std::FILE* stream) {
  if (!stream) return false;
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

}  // namespace vx::os
