#include "net/listen_socket.h"

#include "base/log.h"
#include "net/socket_table.h"

namespace vx {

ListenSocket::ListenSocket(SocketTable& table, ListenHooks hooks) : SocketHandler(table), hooks_(std::move(hooks)) {}

bool ListenSocket::open_listener(uint32_t address, uint16_t port) {
  close_socket();
  listening_ = false;
  bound_port_ = 0;
  int error = 0;
  os::SocketHandle s = os::open_tcp_socket(&error);
  if (s == os::invalid_socket) {
    open_error_ = error;
    return false;
  }
  os::set_reuse_address(s);
  error = os::bind_ipv4(s, address, port);
  // Room for a burst of connects while the network thread is busy: a full
  // queue drops the SYNs of honest peers along with a flood's.
  if (error == 0) error = os::listen_on(s, kListenBacklog);
  if (error == 0) error = os::local_address(s, nullptr, &bound_port_);
  if (error != 0) {
    os::close_socket(s);
    open_error_ = error;
    bound_port_ = 0;
    return false;
  }
  error = watch_socket(s);
  open_error_ = error;
  listening_ = error == 0;
  return listening_;
}

void ListenSocket::on_network_events(uint32_t mask) {
  if (!(mask & net_event::accept)) return;
  // Readiness is reported once: take everything that is waiting.
  while (has_socket()) {
    os::AcceptResult r = os::accept_ipv4(socket());
    if (r.socket == os::invalid_socket) break;
    if (hooks_.shutting_down && hooks_.shutting_down()) {
      os::close_socket(r.socket);
      continue;
    }
    if (hooks_.blocked && hooks_.blocked(r.address)) {
      log_format8("IpFilter blocked peer %s", os::ipv4_to_text(r.address));
      os::close_socket(r.socket);
      continue;
    }
    ++incoming_count_;
    if (hooks_.accepted)
      hooks_.accepted(r.socket, r.address, r.port);
    else
      os::close_socket(r.socket);
  }
}

bool ListenSocket::process() {
  flags &= static_cast<uint8_t>(~handler_flag::needs_processing);
  return false;
}

}  // namespace vx
