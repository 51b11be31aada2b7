#include "base/bencode_file.h"

#include <string>

#include "platform/error_codes.h"
#include "platform/file.h"

namespace vx {

int load_bencoded_file(std::u16string_view path, const std::function<bool(std::string_view)>& reader,
                       std::vector<std::u16string>* set_aside) {
  static constexpr std::u16string_view suffixes[] = {u"", u".new", u".old"};
  bool first = true;
  for (std::u16string_view suffix : suffixes) {
    std::u16string name(path);
    name += suffix;
    int error = 0;
    const std::optional<std::string> bytes = os::read_whole_file(name, &error);
    if (!bytes) {
      // Reading directly (instead of asking first whether the file exists)
      // leaves no window for the file to vanish in between; a name that is
      // not there, or a link that leads nowhere, is simply skipped.
      if (error == err::file_not_found || error == err::path_not_found) {
        first = false;
        continue;
      }
      return bencoded_load::unreadable;
    }
    if (reader(*bytes)) return first ? bencoded_load::loaded : bencoded_load::restored;
    first = false;
    if (set_aside) {
      std::u16string bad = name + u".bad";
      if (os::rename_path(name, bad) == err::ok) set_aside->push_back(std::move(bad));
    }
  }
  return bencoded_load::missing_or_damaged;
}

bool save_bencoded_file(std::u16string_view path, std::string_view bytes) {
  return os::save_file_safely(path, bytes);
}

}  // namespace vx
