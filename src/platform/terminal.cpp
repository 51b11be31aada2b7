/*
 * Answers whether a stream is a terminal and how wide it is, using isatty, the TIOCGWINSZ ioctl
 * and the COLUMNS variable.
 */
#include "platform/terminal.h"

#include <cstdlib>

#include <sys/ioctl.h>
#include <unistd.h>

namespace vx::os {

bool is_terminal(std::FILE* stream) {
  if (!stream) return false;
  const int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

std::optional<TerminalSize> terminal_size(std::FILE* stream) {
  if (!stream) return std::nullopt;
  const int fd = fileno(stream);
  winsize ws{};
  if (fd < 0 || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return TerminalSize{int(ws.ws_col), int(ws.ws_row)};
}

std::optional<int> columns_from_environment() {
  const char* text = std::getenv("COLUMNS");
  if (!text || !*text) return std::nullopt;
  int value = 0;
  for (const char* c = text; *c; ++c) {
    // Checking value before each digit keeps it too small to overflow: "100000" reaches 10000
    // after five digits, becomes 100000, and is then rejected below; "0" is rejected there too.
    if (*c < '0' || *c > '9' || value > 10000) return std::nullopt;
    value = value * 10 + (*c - '0');
  }
  if (value < 1 || value > 10000) return std::nullopt;
  return value;
}

}  // namespace vx::os
