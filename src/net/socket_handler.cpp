/*
 * Keeps the handler's one socket in step with the table's poller: registered under id_ while held,
 * removed before it is handed back or closed.
 */
#include "net/socket_handler.h"

#include "net/socket_table.h"

namespace vx {

SocketHandler::~SocketHandler() { close_socket(); }

int SocketHandler::watch_socket(os::SocketHandle s) {
  // A socket already held is closed first.
  close_socket();
  int error = table_.poller().add(s, id_, poll_interest(event_mask()));
  if (error != 0) {
    // Failure closes s here, so the caller keeps nothing.
    os::close_socket(s);
    return error;
  }
  socket_ = s;
  return 0;
}

os::SocketHandle SocketHandler::release_socket() {
  const os::SocketHandle s = socket_;
  if (s == os::invalid_socket) return s;
  table_.poller().remove(s);
  socket_ = os::invalid_socket;
  connect_pending_ = false;
  return s;
}

void SocketHandler::close_socket(bool abortive) {
  if (socket_ == os::invalid_socket) return;
  table_.poller().remove(socket_);
  os::close_socket(socket_, abortive);
  socket_ = os::invalid_socket;
  connect_pending_ = false;
}

}  // namespace vx
