#pragma once
#include <optional>
#include <string>
#include <string_view>

// Path text with '/' as the separator. The root "/" plays the part a drive
// root plays on Windows: it is never stripped or cut away.
namespace vx {

// folder + "/" + name, without doubling a '/' that ends folder; an empty
// folder gives name and an empty name gives folder.
std::u16string path_join(std::u16string_view folder, std::u16string_view name);

// The text after the last '/', or nothing when there is no '/'.
std::optional<std::u16string> path_file_part(std::u16string_view path);

// The text after the last '.' of the last component, or nothing when that
// component has no '.' (a dot in a folder name does not count).
std::optional<std::u16string> path_extension(std::u16string_view path);

// Removes trailing '/' while the path is longer than one character, so "/"
// stays the root.
void path_strip_trailing_slashes(std::u16string& path);

// Cuts the path at its last '/'. A '/' at the start is kept, so "/name"
// becomes "/". A path without '/' stays as it is.
void path_cut_to_folder(std::u16string& path);

}  // namespace vx
