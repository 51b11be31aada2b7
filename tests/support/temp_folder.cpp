/*
 * Creates a uniquely named folder under the system temporary directory through mkdtemp and removes
 * it with everything in it on destruction; if creation fails, path_ stays empty and nothing is
 * removed.
 */
#include "support/temp_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

#include "support/text.h"

namespace vx::test {

TempFolder::TempFolder(std::string_view tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("vellox-" + std::string(tag) + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) path_ = buffer.data();
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::u16string TempFolder::wide() const { return test::wide(path_); }

}  // namespace vx::test
