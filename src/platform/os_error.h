#pragma once
// The one mapping from errno to the program's error numbers
// (platform/error_codes.h), and the error value of a failed OS call. Every
// platform unit maps through here, so one errno means one thing everywhere.
// Pure functions; safe on any thread.
#include <string>

namespace vx::os {

// Error numbers beyond the common ones that only file operations produce.
// They keep the meaning of the matching Windows codes.
inline constexpr int error_not_same_device = 17;
inline constexpr int error_already_exists = 183;
// An errno without a program-wide meaning travels as this tag plus the errno,
// so its exact text can still be shown anywhere.
inline constexpr int errno_tag = 0x20000000;

// errno -> program error number. ENOENT gives file_not_found; callers that
// know the path refine it to path_not_found when the folder is missing.
// EAGAIN is "would block"; a caller whose wait had a time-out turns it into
// timed_out itself. An errno without a meaning here keeps its value, tagged.
int map_errno(int e);

// Readable text for a program error number or a tagged errno.
std::string error_text(int code);

// One failed OS call: the program's number, the errno behind it and the call.
struct OsError {
  int code = 0;           // program error number, 0 for success
  int sys_errno = 0;      // the errno the call left, 0 when none
  const char* op = "";    // the call that failed, e.g. "open"

  static OsError from_errno(const char* op, int e) { return {map_errno(e), e, op}; }
  explicit operator bool() const { return code != 0; }
  // "open: No such file or directory" (or the program text without errno).
  std::string text() const;
};

}  // namespace vx::os
