#pragma once
// Thin wrappers over non-blocking IPv4 TCP/UDP sockets and one epoll set.
// Every failure comes back as a program error code (vx::err, plus the
// Winsock-numbered codes below); the errno text is kept for messages by
// socket_error_text. Addresses and ports are in host order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vx::os {

using SocketHandle = int;
inline constexpr SocketHandle invalid_socket = -1;

// Program codes for socket failures beyond those in error_codes.h. They keep
// the Winsock numbers so that logs and protocol logic read the same.
namespace sock_err {
inline constexpr int interrupted = 10004;
inline constexpr int bad_handle = 10009;
inline constexpr int access_denied = 10013;
inline constexpr int bad_address = 10014;
inline constexpr int invalid_argument = 10022;
inline constexpr int too_many_sockets = 10024;
inline constexpr int would_block = 10035;
inline constexpr int in_progress = 10036;
inline constexpr int already = 10037;
inline constexpr int not_socket = 10038;
inline constexpr int message_size = 10040;
inline constexpr int family_not_supported = 10047;
inline constexpr int address_in_use = 10048;
inline constexpr int address_not_available = 10049;
inline constexpr int network_down = 10050;
inline constexpr int network_unreachable = 10051;
inline constexpr int connection_aborted = 10053;
inline constexpr int connection_reset = 10054;
inline constexpr int no_buffers = 10055;
inline constexpr int is_connected = 10056;
inline constexpr int not_connected = 10057;
inline constexpr int shut_down = 10058;
inline constexpr int timed_out = 10060;
inline constexpr int connection_refused = 10061;
inline constexpr int host_down = 10064;
inline constexpr int host_unreachable = 10065;
inline constexpr int host_not_found = 11001;
// An errno with no Winsock counterpart travels as errno_base + errno (the
// same tag the file layer uses), so its text can still be shown.
inline constexpr int errno_base = 0x20000000;
}  // namespace sock_err

// errno -> program code, and back (0 when the code has no errno).
int socket_code_from_errno(int e);
int errno_from_socket_code(int code);

// The process must not die of SIGPIPE when a peer goes away mid-send.
void ignore_sigpipe();

// Non-blocking, close-on-exec sockets. On failure returns invalid_socket and
// stores the code in *error.
SocketHandle open_tcp_socket(int* error);
SocketHandle open_udp_socket(int* error);

// A connected pair of non-blocking local stream sockets: a test or a fuzz
// target feeds a stream through one end. Both invalid on failure.
struct SocketPair {
  SocketHandle first = invalid_socket;
  SocketHandle second = invalid_socket;
};
SocketPair open_stream_pair(int* error);

// Graceful close; abortive sets SO_LINGER {on, 0} first (sends a reset).
void close_socket(SocketHandle s, bool abortive = false);

int set_reuse_address(SocketHandle s);
int bind_ipv4(SocketHandle s, uint32_t address, uint16_t port);
int listen_on(SocketHandle s, int backlog);
// The locally bound address/port (for port 0 binds).
int local_address(SocketHandle s, uint32_t* address, uint16_t* port);

// Returns 0 when connected at once, sock_err::would_block while the
// attempt goes on (completion is reported as writable/error by the poller),
// or another code.
int connect_ipv4(SocketHandle s, uint32_t address, uint16_t port);

// The pending error of the socket (SO_ERROR) as a program code, 0 if none.
// Reading it clears it.
int take_socket_error(SocketHandle s);

struct AcceptResult {
  SocketHandle socket = invalid_socket;
  uint32_t address = 0;
  uint16_t port = 0;
  int error = 0;  // would_block when nothing is waiting
};
AcceptResult accept_ipv4(SocketHandle listener);

struct IoSlice {
  void* data;
  size_t length;
};
struct ConstIoSlice {
  const void* data;
  size_t length;
};
struct IoResult {
  size_t bytes = 0;
  int error = 0;  // 0 on success (bytes == 0 then means end of stream)
};
IoResult receive_vector(SocketHandle s, const IoSlice* slices, int count);
IoResult send_vector(SocketHandle s, const ConstIoSlice* slices, int count);

struct DatagramResult {
  size_t bytes = 0;
  uint32_t address = 0;
  uint16_t port = 0;
  bool truncated = false;
  int error = 0;
};
DatagramResult receive_datagram(SocketHandle s, void* buffer, size_t capacity);
int send_datagram(SocketHandle s, const void* data, size_t length, uint32_t address, uint16_t port);

// Text for a socket error code, for logs and status texts. The codes the
// layer synthesises (10060, 10053, 11001) have fixed texts that the language
// table may replace; any other code gives the system's message, one line, at
// most 256 characters.
std::u16string socket_error_text(int code);
void set_socket_error_text(int code, std::u16string text);  // thread-safe

// Dotted-quad text of a host-order address.
std::string ipv4_to_text(uint32_t address);

// Readiness as the poller reports it.
namespace poll_bits {
inline constexpr uint32_t readable = 0x01;
inline constexpr uint32_t writable = 0x02;
inline constexpr uint32_t peer_closed = 0x04;  // read side shut (FIN seen)
inline constexpr uint32_t hang_up = 0x08;      // both sides gone
inline constexpr uint32_t error = 0x10;
}  // namespace poll_bits

struct PollEvent {
  uint64_t key = 0;
  uint32_t bits = 0;
};

// One epoll set with an eventfd to wake the waiter from another thread.
// Sockets are watched edge-triggered: each change of readiness is reported
// once, like the Winsock network events it replaces.
class Poller {
 public:
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  bool is_open() const { return epoll_fd_ >= 0 && wake_fd_ >= 0; }

  // interest is a combination of poll_bits::readable / writable /
  // peer_closed. key 0 is reserved for the wake-up.
  int add(SocketHandle s, uint64_t key, uint32_t interest);
  int modify(SocketHandle s, uint64_t key, uint32_t interest);
  void remove(SocketHandle s);

  // Waits at most timeout_ms (0 polls). Returns the number of socket events
  // stored in out (wake-ups are consumed and not returned); *woken tells
  // whether wake() was called.
  int wait(PollEvent* out, int capacity, int timeout_ms, bool* woken);

  // Thread-safe.
  void wake();

 private:
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace vx::os
