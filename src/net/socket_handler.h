#pragma once
// The base of every socket the network thread drives: peer connections,
// HTTP requests, tracker-server connections, the listener and the DHT
// socket. A handler lives in the SocketTable, which owns it once registered.
#include <cstdint>

#include "platform/socket.h"

namespace vx {

class SocketTable;
class StreamConnection;

// Network events as handlers see them (the Winsock FD_* bits).
namespace net_event {
inline constexpr uint32_t read = 0x01;
inline constexpr uint32_t write = 0x02;
inline constexpr uint32_t accept = 0x08;
inline constexpr uint32_t connect = 0x10;
inline constexpr uint32_t close = 0x20;
}  // namespace net_event

namespace handler_flag {
inline constexpr uint8_t readable = 0x01;          // data may be waiting
inline constexpr uint8_t writable = 0x02;          // the socket accepts data
inline constexpr uint8_t send_hold = 0x04;         // collecting small messages
inline constexpr uint8_t read_limited = 0x08;      // download allowance ran out
inline constexpr uint8_t needs_processing = 0x10;
inline constexpr uint8_t connected = 0x20;
}  // namespace handler_flag

namespace stream_state {
inline constexpr uint8_t idle = 0;
inline constexpr uint8_t resolving = 1;
inline constexpr uint8_t connecting = 2;
inline constexpr uint8_t closing = 3;        // destroyed once the send chain is empty
inline constexpr uint8_t connected = 4;
inline constexpr uint8_t peer_closed = 5;    // FIN seen, data may remain
inline constexpr uint8_t end_of_stream = 6;  // a receive returned 0 bytes
}  // namespace stream_state

class SocketHandler {
 public:
  explicit SocketHandler(SocketTable& table) : table_(table) {}
  // Closes the socket if one is still open.
  virtual ~SocketHandler();
  SocketHandler(const SocketHandler&) = delete;
  SocketHandler& operator=(const SocketHandler&) = delete;

  // The events reported for the socket (net_event bits).
  virtual void on_network_events(uint32_t mask) = 0;
  // The events the handler wants (net_event bits).
  virtual uint32_t event_mask() const = 0;
  // A socket error code, or one the layer synthesises: 10060 time-out,
  // 10053 end of stream, 11001 host name not found.
  virtual void on_error(int code) = 0;
  // Pending work; returns true when the handler destroyed itself.
  virtual bool process() = 0;
  // The time-out countdown reached 0.
  virtual void on_timeout() = 0;

  virtual StreamConnection* as_stream() { return nullptr; }

  SocketTable& table() const { return table_; }
  os::SocketHandle socket() const { return socket_; }
  bool has_socket() const { return socket_ != os::invalid_socket; }
  // Position in the table; changes when another handler is destroyed.
  uint32_t slot() const { return slot_; }
  // Identity for the poller and for asynchronous results: never reused.
  uint64_t id() const { return id_; }
  // Stops watching the socket and gives it to the caller, who now owns it
  // (a hand-off to another handler). Invalid when there is none.
  os::SocketHandle release_socket();
  // A connection attempt is under way; its outcome is read with SO_ERROR.
  bool connect_pending() const { return connect_pending_; }

  uint16_t timeout = 0;  // seconds left; 0 = no time-out running
  uint8_t flags = 0;     // handler_flag bits
  uint8_t state = 0;     // stream_state for streams

 protected:
  // Takes ownership of s and watches it for event_mask(). Returns 0 or an
  // error code (the socket is closed then).
  int watch_socket(os::SocketHandle s);
  // Stops watching and closes the socket, if any.
  void close_socket(bool abortive = false);
  void set_connect_pending(bool pending) { connect_pending_ = pending; }

 private:
  friend class SocketTable;

  SocketTable& table_;
  os::SocketHandle socket_ = os::invalid_socket;
  uint32_t slot_ = 0;
  uint64_t id_ = 0;
  bool connect_pending_ = false;
};

}  // namespace vx
