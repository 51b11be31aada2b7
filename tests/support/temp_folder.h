#pragma once
// A fresh folder under the system's temporary folder, removed with all its
// contents when the object goes. One per test; not shared between threads
// that outlive it.
#include <string>
#include <string_view>

namespace vx::test {

class TempFolder {
 public:
  // `tag` shows in the folder's name, to tell leftovers apart.
  explicit TempFolder(std::string_view tag = "test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::u16string wide() const;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vx::test
