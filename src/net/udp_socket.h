#pragma once
// The DHT's UDP socket, driven by the network thread like every other
// socket. Datagrams are handed to a callback as they arrive.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "net/socket_handler.h"

namespace vx {

class UdpSocket : public SocketHandler {
 public:
  using Receiver = std::function<void(const uint8_t* data, size_t length, uint32_t address, uint16_t port)>;

  UdpSocket(SocketTable& table, Receiver receiver);

  // Binds to address:port (0 = any); returns 0 or an error code.
  int open(uint32_t address, uint16_t port);
  void close() { close_socket(); }
  uint16_t bound_port() const { return bound_port_; }
  // A datagram that cannot be sent now is dropped; returns 0 or the code.
  int send_to(uint32_t address, uint16_t port, const void* data, size_t length);

  uint64_t datagrams_received() const { return received_; }
  uint64_t datagrams_dropped() const { return dropped_; }  // truncated on arrival

  void on_network_events(uint32_t mask) override;
  uint32_t event_mask() const override { return net_event::read; }
  void on_error(int code) override { (void)code; }
  bool process() override;
  void on_timeout() override {}

 private:
  // Reads until the socket is empty or a round's share is used up.
  void drain();

  Receiver receiver_;
  std::vector<uint8_t> buffer_;
  uint16_t bound_port_ = 0;
  uint64_t received_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace vx
