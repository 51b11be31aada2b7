/*
 * Pins down the table that turns an errno into the program's error number. It also pins the texts
 * shown for those numbers and the OsError value that carries the number, the raw errno and the
 * failed call's name. Several errnos share one number; for example, ENOTDIR, ENAMETOOLONG and
 * ELOOP all give path_not_found. An errno without a number of its own is kept, combined with
 * errno_tag.
 */
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error_codes.h"

namespace vx::os {
namespace {

// Every platform unit maps errno through this one table; a change here changes
// what the engine, the storage and the local channel see.
TEST(ErrnoMapping, EachErrnoHasOneProgramNumber) {
  struct Case {
    const char* label;
    int e;
    int code;
  } cases[] = {
      {"success", 0, err::ok},
      {"missing file", ENOENT, err::file_not_found},
      {"missing folder on the way", ENOTDIR, err::path_not_found},
      {"name too long", ENAMETOOLONG, err::path_not_found},
      {"symlink loop", ELOOP, err::path_not_found},
      {"no permission", EACCES, err::access_denied},
      {"not permitted", EPERM, err::access_denied},
      {"read-only file system", EROFS, err::access_denied},
      {"is a folder", EISDIR, err::access_denied},
      {"busy executable", ETXTBSY, err::access_denied},
      {"no space", ENOSPC, err::disk_full},
      {"quota", EDQUOT, err::disk_full},
      {"file too big", EFBIG, err::disk_full},
      {"exists", EEXIST, error_already_exists},
      {"other file system", EXDEV, error_not_same_device},
      {"would block", EAGAIN, err::would_block},
      {"connect in progress", EINPROGRESS, err::would_block},
      {"timed out", ETIMEDOUT, err::timed_out},
      {"refused", ECONNREFUSED, err::connection_refused},
      {"broken pipe", EPIPE, err::connection_closed},
      {"reset", ECONNRESET, err::connection_closed},
      {"address in use", EADDRINUSE, err::address_in_use},
      {"unknown keeps its errno", EIO, errno_tag | EIO},
      {"unknown keeps its errno (2)", ENOMEM, errno_tag | ENOMEM},
  };
  // The label streamed after each check names the failing row.
  for (const Case& c : cases) EXPECT_EQ(map_errno(c.e), c.code) << c.label;
}

TEST(ErrnoMapping, TextsNameTheProgramNumberOrTheKeptErrno) {
  struct Case {
    const char* label;
    int code;
    const char* text;
  } cases[] = {
      {"tagged errno", errno_tag | EIO, "Input/output error"},
      {"disk full", err::disk_full, "Disk full"},
      {"short read", err::not_found, "Unexpected end of file"},
      {"address in use", err::address_in_use, "Address already in use"},
      {"unknown number", 424242, "Error 424242"},
      {"negative", -1, "Error -1"},
  };
  // A tagged errno is described by the system's own text. Numbers the table does not know,
  // including negative ones, read "Error " followed by the number.
  for (const Case& c : cases) EXPECT_EQ(error_text(c.code), c.text) << c.label;
}

TEST(OsError, CarriesTheCodeTheErrnoAndTheCall) {
  OsError e = OsError::from_errno("open", ENOENT);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.code, err::file_not_found);
  EXPECT_EQ(e.sys_errno, ENOENT);
  // text() puts the call name, a colon and a space before the system text for the errno.
  EXPECT_EQ(e.text(), "open: No such file or directory");
  // An errno of 0 yields an OsError that converts to false, meaning no error.
  EXPECT_FALSE(OsError::from_errno("close", 0));
}

}  // namespace
}  // namespace vx::os
