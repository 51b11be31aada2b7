// The platform socket wrappers: error numbers and texts.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/error_codes.h"

namespace vx::os {
namespace {

TEST(SocketErrors, ErrnoMapsToTheProgramsCodesAndBack) {
  struct Case {
    int errno_value;
    int code;
  };
  // EWOULDBLOCK and EINPROGRESS both map to would_block, and ECONNABORTED and EPIPE both map to
  // connection_closed. The mapping is many-to-one, so the reverse checks use only codes with a
  // single source. 0 maps to 0.
  const Case cases[] = {
      {EWOULDBLOCK, err::would_block},       {EINPROGRESS, err::would_block},
      {ECONNABORTED, err::connection_closed}, {EPIPE, err::connection_closed},
      {ETIMEDOUT, err::timed_out},           {ECONNREFUSED, err::connection_refused},
      {ECONNRESET, sock_err::connection_reset}, {EADDRINUSE, sock_err::address_in_use},
      {EHOSTUNREACH, sock_err::host_unreachable}, {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(socket_code_from_errno(c.errno_value), c.code) << c.errno_value;
  EXPECT_EQ(errno_from_socket_code(err::timed_out), ETIMEDOUT);
  EXPECT_EQ(errno_from_socket_code(err::connection_refused), ECONNREFUSED);
  // An errno without a Winsock number keeps its identity.
  int tagged = socket_code_from_errno(EPROTO);
  // The tagged code converts back to EPROTO, so the round trip keeps the errno value.
  EXPECT_EQ(tagged, sock_err::errno_base + EPROTO);
  EXPECT_EQ(errno_from_socket_code(tagged), EPROTO);
  // A program code with no errno counterpart converts to 0.
  EXPECT_EQ(errno_from_socket_code(err::host_not_found), 0);
}

TEST(SocketErrors, TextsForSynthesisedAndSystemCodes) {
  EXPECT_EQ(socket_error_text(err::timed_out), u"offline (timed out)");
  EXPECT_EQ(socket_error_text(err::connection_closed), u"connection closed by peer");
  EXPECT_EQ(socket_error_text(err::host_not_found), u"hostname not found");

  // A text from the system must not be empty, must fit on one line, and must be at most 256
  // characters.
  std::u16string refused = socket_error_text(err::connection_refused);
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused.find(u'\n'), std::u16string::npos);
  EXPECT_LE(refused.size(), 256u);
  EXPECT_FALSE(socket_error_text(sock_err::errno_base + EPROTO).empty());

  // The language table may replace the three fixed texts.
  set_socket_error_text(err::timed_out, u"hors ligne");
  EXPECT_EQ(socket_error_text(err::timed_out), u"hors ligne");
  // The table is shared state, so the English text is put back for the tests that follow.
  set_socket_error_text(err::timed_out, u"offline (timed out)");
}

TEST(SocketErrors, ClosedSocketOperationsFailCleanly) {
  IoSlice slice{nullptr, 0};
  // An invalid handle is reported as sock_err::bad_handle, and the failed accept returns
  // invalid_socket.
  EXPECT_EQ(receive_vector(invalid_socket, &slice, 1).error, sock_err::bad_handle);
  EXPECT_EQ(take_socket_error(invalid_socket), sock_err::bad_handle);
  EXPECT_EQ(accept_ipv4(invalid_socket).socket, invalid_socket);
}

TEST(SocketAddresses, DottedText) {
  EXPECT_EQ(ipv4_to_text(0x7F000001), "127.0.0.1");
  EXPECT_EQ(ipv4_to_text(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(ipv4_to_text(0), "0.0.0.0");
}

}  // namespace
}  // namespace vx::os
