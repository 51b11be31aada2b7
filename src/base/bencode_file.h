#pragma once
// Bencoded files with two backup names: saving writes "<name>.new" first and
// keeps the previous file as "<name>.old", so a save cut short at any point
// leaves a loadable copy behind.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Results of load_bencoded_file.
namespace bencoded_load {
inline constexpr int loaded = 0;              // the file itself was accepted
inline constexpr int restored = 1;            // "<name>.new" or "<name>.old" was accepted
inline constexpr int missing_or_damaged = 2;  // nothing acceptable was found
inline constexpr int unreadable = 3;          // a candidate exists but cannot be read (in use)
}  // namespace bencoded_load

// Tries "<path>", "<path>.new" and "<path>.old" in this order. A candidate
// that does not exist is skipped; one that exists but cannot be read stops
// the search with `unreadable`. Otherwise its whole content goes to
// `reader` (normally a whole-buffer parse); a rejected candidate moves the
// search on to the next.
//
// With `set_aside`, each rejected candidate is renamed to "<candidate>.bad"
// (replacing an older one) and its new name appended: a later save would
// otherwise keep the damaged file as "<name>.old" in place of the last
// readable copy, and the user can still look at what was there.
int load_bencoded_file(std::u16string_view path, const std::function<bool(std::string_view)>& reader,
                       std::vector<std::u16string>* set_aside = nullptr);

// Writes "<path>.new", then moves "<path>" to "<path>.old" and "<path>.new"
// to "<path>". True when the file is in place. A failed write leaves the
// existing file and its ".old" untouched.
bool save_bencoded_file(std::u16string_view path, std::string_view bytes);

}  // namespace vx
