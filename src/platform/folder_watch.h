#pragma once
// Watches one folder (not its subfolders) for changes of file names: files
// created, moved in or out, deleted, or finished being written. Polled; the
// owner's thread only.
#include <string>
#include <string_view>

namespace vx::os {

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Starts watching `path` (ending any earlier watch); a vx::err code, and
  // no watch, on failure.
  int watch(std::u16string_view path);
  void stop();
  bool watching() const { return fd_ >= 0; }

  // True once for every batch of changes since the last call (reading the
  // events re-arms the watch). Never blocks.
  bool changed();

 private:
  int fd_ = -1;
};

}  // namespace vx::os
