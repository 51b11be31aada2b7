#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_error.h"

// Files through POSIX calls. Paths are wide text with '/' and become UTF-8
// only here. Every result is one of the program's error numbers
// (platform/error_codes.h), 0 for success.
namespace vx::os {

// Open modes. Linux has no share modes, so "shares nothing" is not enforced.
enum OpenMode : int {
  open_read = 0,          // read, existing file
  open_write = 1,         // read and write, open or create
  open_hash = 2,          // read, existing file
  open_check = 3,         // read, existing file, sequential-scan advice
  open_read_whole = 4,    // read, existing file
  open_create = 5,        // read and write, create or truncate
  open_attributes = 6,    // no access (O_PATH), existing file or folder
  open_create_private = 7,  // as open_create, readable and writable by this user only (0600, whatever the umask)
};

class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Closes and reports the close's error (a late write-back failure).
  int close();

 private:
  int fd_ = -1;
};

// Opens path with a mode of OpenMode. A missing file gives file_not_found,
// a missing or non-folder parent path_not_found, a folder opened with modes
// 0 to 5 access_denied (as CreateFile does).
int open_file(std::u16string_view path, int mode, FileHandle& out);

// Whole transfers. A short read gives err::not_found (1168), a short write
// err::disk_full (112), a failed call its mapped errno. EINTR is retried.
int read_exact(FileHandle& file, void* buffer, size_t n);
int write_exact(FileHandle& file, const void* buffer, size_t n);
int read_at(FileHandle& file, uint64_t offset, void* buffer, size_t n);
int write_at(FileHandle& file, uint64_t offset, const void* buffer, size_t n);

// One buffer of a vectored transfer.
struct FileSlice {
  void* data = nullptr;
  size_t size = 0;
};
// The slices' bytes as one range of the file from `offset` on, in as few
// calls as the system allows (preadv / pwritev); the same results as
// read_at / write_at of the concatenated bytes.
int read_vec_at(FileHandle& file, uint64_t offset, std::span<const FileSlice> slices);
int write_vec_at(FileHandle& file, uint64_t offset, std::span<const FileSlice> slices);

int file_size(FileHandle& file, uint64_t& size);
// Sets the length exactly: extends sparsely or cuts back.
int set_file_size(FileHandle& file, uint64_t size);
// Reserves real blocks for [0, size) without changing the content.
int preallocate(FileHandle& file, uint64_t size);
int sync_file(FileHandle& file);
// The data only (fdatasync): enough to make written bytes durable.
int sync_file_data(FileHandle& file);
// Starts writing [offset, offset + n) back to the disk without waiting for
// it (sync_file_range, SYNC_FILE_RANGE_WRITE), so that a later sync finds
// little left; n = 0 means to the end of the file. Durability still needs
// sync_file_data.
int start_write_back(FileHandle& file, uint64_t offset, uint64_t n);

// The file's bytes (mode 4), or nothing when it cannot be opened, sized or
// read; `error` receives the reason.
std::optional<std::string> read_whole_file(std::u16string_view path, int* error = nullptr);
// Creates or truncates the file (mode 5) and writes the bytes: the program
// error number of the failed step, 0 on success.
int write_whole_file_result(std::u16string_view path, std::string_view bytes);
bool write_whole_file(std::u16string_view path, std::string_view bytes);
// The same with mode 7: for what the program keeps in its settings folder.
int write_private_file(std::u16string_view path, std::string_view bytes);
// Writes "<path>.new" and syncs it; only then renames path to "<path>.old"
// (replacing an older one) and "<path>.new" to path, and syncs the folder.
// True when the final rename succeeded. A failed ".new" write removes the
// partial ".new" and touches neither path nor "<path>.old". The file is
// private to this user (mode 0600) whatever the umask.
bool save_file_safely(std::u16string_view path, std::string_view bytes);

// Replaces the content of an existing regular file: never creates one,
// never follows a symbolic link in the last component, and refuses
// anything that is not a regular file (a FIFO cannot stall the caller).
int write_existing_file(std::u16string_view path, std::string_view bytes);

// Creates a new empty file only this user can read, under /tmp (a short
// path), and gives its path.
int create_private_temp_file(std::u16string& path);

// Files and folders alike (a dangling symbolic link counts: the entry exists).
bool file_exists(std::u16string_view path);
bool is_folder(std::u16string_view path);

struct PathInfo {
  uint64_t size = 0;
  bool folder = false;
  bool regular = false;  // a plain file (not a device, pipe or socket)
  int64_t modified = 0;  // Unix seconds
};
// Follows symbolic links.
int path_info(std::u16string_view path, PathInfo& out);

struct FolderEntry {
  std::u16string name;
  bool folder = false;  // a link to a folder counts as a folder...
  bool link = false;    // ...so walkers that must not follow links check this
};
// The folder's entries without "." and "..", in the order the OS gives.
int list_folder(std::u16string_view path, std::vector<FolderEntry>& out);

int create_folder(std::u16string_view path);  // error_already_exists if present
int remove_file(std::u16string_view path);
int remove_folder(std::u16string_view path);  // only an empty one
// Replaces an existing target atomically (rename).
int rename_path(std::u16string_view from, std::u16string_view to);
// Never replaces (error_already_exists). A file on another file system is
// copied, synced and then unlinked; a folder on another file system gives
// access_denied, which tells the caller to move its files one by one.
int move_path(std::u16string_view from, std::u16string_view to);
// Makes finished renames and creations in the folder durable.
int sync_folder(std::u16string_view path);

}  // namespace vx::os
