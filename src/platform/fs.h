#pragma once
// File system helpers beyond platform/file.h that the storage layer needs:
// creating a path's folders, asking where and how a file lives.
#include <cstdint>
#include <string_view>

#include "platform/file.h"

namespace vx::os {

// Creates every folder on `path` before its last component, outermost first.
// A leading '/' is skipped; a folder that already exists is no error; any
// other failure stops and is returned.
int create_parent_folders(std::u16string_view path);

// Bytes of storage really reserved for the file (its blocks), which tells a
// sparse file from a preallocated one.
int allocated_bytes(std::u16string_view path, uint64_t& out);

// True when both existing paths live on the same file system (a rename
// between them cannot fail with "not same device").
bool same_file_system(std::u16string_view a, std::u16string_view b);

// Tells the kernel an open file will be read from start to end.
int advise_sequential(FileHandle& file);

// True when the folder exists and holds no entry.
bool folder_is_empty(std::u16string_view path);

}  // namespace vx::os
