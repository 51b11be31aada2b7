#pragma once
// Text that came from outside (peer ids, extension handshakes, file names,
// tracker messages) made safe for one line of a list or label: control
// characters and lone surrogates become U+FFFD, direction overrides and
// isolates lose their effect on the rest of the row, and long texts are cut
// with an ellipsis. Pure; any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace vx::ui {

inline constexpr size_t kDisplayTextLimit = 260;

// `limit` counts UTF-16 units; a surrogate pair is never split.
std::u16string display_text(std::u16string_view text, size_t limit = kDisplayTextLimit);

}  // namespace vx::ui
