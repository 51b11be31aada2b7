#pragma once
// Whether output goes to a person at a terminal (progress bars) or to a
// file or pipe (plain lines), and how big that terminal is. Any thread.
#include <cstdio>
#include <optional>

namespace vx::os {

bool is_terminal(std::FILE* stream);

struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

// The size of the terminal the stream writes to; none for a file or pipe,
// or a terminal that does not know its size.
std::optional<TerminalSize> terminal_size(std::FILE* stream);

// The width the user asked for in COLUMNS (a number from 1 to 10000), or
// none when it is unset or not such a number.
std::optional<int> columns_from_environment();

}  // namespace vx::os
