#pragma once
// A fixture for files kept with the ".new" / ".old" scheme: a fresh folder
// per test holding `name`, and plain reads and writes of the name with any
// suffix, so a test can plant each of the three files by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/utf.h"
#include "support/temp_folder.h"

namespace vx::test {

class SavedFileTest : public ::testing::Test {
 protected:
  explicit SavedFileTest(const std::string& name) : dir_(folder_.path()), base_(folder_ / name) {}

  // The file's own name, as the code under test takes it.
  std::u16string path() const { return os::utf8_to_utf16(base_); }
  void write(const std::string& suffix, const std::string& bytes) {
    std::ofstream f(base_ + suffix, std::ios::binary | std::ios::trunc);
    f << bytes;
    ASSERT_TRUE(f.good());
  }
  std::optional<std::string> read(const std::string& suffix) const {
    std::ifstream f(base_ + suffix, std::ios::binary);
    if (!f) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  bool exists(const std::string& suffix) const { return std::filesystem::exists(base_ + suffix); }

 private:
  TempFolder folder_;

 protected:
  const std::filesystem::path dir_;
  const std::string base_;
};

}  // namespace vx::test
