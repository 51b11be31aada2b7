/*
 * Binds a UDP socket, watches it through the handler table and passes each arriving datagram to a
 * callback. A readiness report drains the socket at once, reading up to 256 datagrams into one
 * reused 64 KiB buffer. When that limit is reached, drain sets needs_processing so that process()
 * carries on later. readable is cleared only when a receive fails. Truncated datagrams are counted
 * and skipped.
 */
#include "net/udp_socket.h"

#include "net/socket_table.h"
#include "platform/error_codes.h"

namespace vx {

namespace {
constexpr size_t kDatagramCapacity = 65536;
constexpr int kDatagramsPerRound = 256;
}  // namespace

UdpSocket::UdpSocket(SocketTable& table, Receiver receiver) : SocketHandler(table), receiver_(std::move(receiver)) {}

int UdpSocket::open(uint32_t address, uint16_t port) {
  // Reopening closes any previous socket first and resets the port, so a failed open leaves
  // bound_port at 0.
  close_socket();
  bound_port_ = 0;
  int error = 0;
  os::SocketHandle s = os::open_udp_socket(&error);
  if (s == os::invalid_socket) return error;
  error = os::bind_ipv4(s, address, port);
  // Asking for port 0 binds to a port the system picks, and this reads it back into bound_port_.
  if (error == 0) error = os::local_address(s, nullptr, &bound_port_);
  if (error != 0) {
    os::close_socket(s);
    bound_port_ = 0;
    return error;
  }
  return watch_socket(s);
}

int UdpSocket::send_to(uint32_t address, uint16_t port, const void* data, size_t length) {
  if (!has_socket()) return os::sock_err::not_socket;
  return os::send_datagram(socket(), data, length, address, port);
}

void UdpSocket::on_network_events(uint32_t mask) {
  if (mask & net_event::read) {
    flags |= handler_flag::readable;
    drain();
  }
}

void UdpSocket::drain() {
  if (buffer_.size() < kDatagramCapacity) buffer_.resize(kDatagramCapacity);
  for (int i = 0; i < kDatagramsPerRound && has_socket(); ++i) {
    os::DatagramResult r = os::receive_datagram(socket(), buffer_.data(), buffer_.size());
    if (r.error != 0) {
      // Empty (or a transient error): wait for the next readiness report.
      flags &= static_cast<uint8_t>(~handler_flag::readable);
      return;
    }
    if (r.truncated) {
      ++dropped_;
      continue;
    }
    ++received_;
    // The data pointer is only valid during the call, because the next receive overwrites the
    // buffer. A datagram is counted even when no receiver is set.
    if (receiver_) receiver_(buffer_.data(), r.bytes, r.address, r.port);
  }
  // More may be waiting: continue at the next handler pass.
  flags |= handler_flag::needs_processing;
}

bool UdpSocket::process() {
  flags &= static_cast<uint8_t>(~handler_flag::needs_processing);
  if (flags & handler_flag::readable) drain();
  return false;
}

}  // namespace vx
