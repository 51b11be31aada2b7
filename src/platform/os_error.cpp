/*
 * Turns errno values into the program's error numbers, and those numbers back into readable text.
 * map_errno folds related errno values into one shared code and tags any other errno so that
 * error_text can still describe it through the C library. OsError keeps both the mapped code and
 * the raw errno, and prefers the raw one for its text.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

#include "platform/error_codes.h"

namespace vx::os {
namespace {

const char* errno_description(int e) {
  // strerrordesc_np is a GNU extension that gives the untranslated description, and null for a
  // value it does not know.
  const char* text = ::strerrordesc_np(e);
  return text ? text : "Unknown error";
}

}  // namespace

int map_errno(int e) {
  switch (e) {
    case 0:
      return err::ok;
    case ENOENT:
      return err::file_not_found;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return err::path_not_found;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return err::access_denied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return err::disk_full;
    case EEXIST:
      return error_already_exists;
    case EXDEV:
      return error_not_same_device;
    case EAGAIN:
    case EINPROGRESS:
      return err::would_block;
    case ETIMEDOUT:
      return err::timed_out;
    case ECONNREFUSED:
      return err::connection_refused;
    case EPIPE:
    case ECONNRESET:
      return err::connection_closed;
    case EADDRINUSE:
      return err::address_in_use;
    default:
      // For example, errno 5 becomes 0x20000005; errno values are small, so OR and addition agree
      // here.
      return errno_tag | e;
  }
}

std::string error_text(int code) {
  // Only tagged values whose remainder is below the tag match, so 0x20000005 yields the text for
  // errno 5 and any other number falls through to the switch.
  if (code > 0 && (code & errno_tag) && code - errno_tag < errno_tag) return errno_description(code - errno_tag);
  switch (code) {
    case err::ok:
      return "Success";
    case err::file_not_found:
      return "File not found";
    case err::path_not_found:
      return "Path not found";
    case err::access_denied:
      return "Access denied";
    case err::invalid_data:
      return "Invalid data";
    case error_not_same_device:
      return "Cannot move to another file system";
    case err::disk_full:
      return "Disk full";
    case error_already_exists:
      return "File already exists";
    case err::not_found:
      return "Unexpected end of file";
    case err::would_block:
      return "Operation would block";
    case err::address_in_use:
      return "Address already in use";
    case err::connection_closed:
      return "Connection closed";
    case err::timed_out:
      return "Connection timed out";
    case err::connection_refused:
      return "Connection refused";
    case err::host_not_found:
      return "Host not found";
    default:
      return "Error " + std::to_string(code);
  }
}

std::string OsError::text() const {
  // The raw errno wins when it is set, giving the system's exact wording rather than the text of
  // the folded code.
  std::string detail = sys_errno ? errno_description(sys_errno) : error_text(code);
  // An empty op gives only the detail, without a leading ": ".
  return *op ? std::string(op) + ": " + detail : detail;
}

}  // namespace vx::os
