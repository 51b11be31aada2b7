#pragma once
// Small protocols and helpers for driving the network layer over loopback.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/network_thread.h"
#include "net/listen_socket.h"
#include "net/stream_connection.h"

namespace vx::test {

inline constexpr uint32_t loopback = 0x7F000001;
inline constexpr uint16_t error_state_code = 999;

// Runs passes on the calling thread until done() holds; bounded by count.
template <class Done>
bool pump(NetworkThread& net, Done done, int max_passes = 3000, int wait_ms = 5) {
  for (int i = 0; i < max_passes; ++i) {
    if (done()) return true;
    net.run_once(wait_ms);
  }
  return done();
}

inline std::vector<uint8_t> pattern(size_t n, uint32_t seed = 1) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}

// What a test connection saw; outlives the connection.
struct Record {
  std::vector<uint8_t> received;
  std::vector<int> errors;
  size_t received_at_first_error = 0;
  int parse_calls = 0;
  bool destroyed = false;
};

// Consumes input in small pieces (one "message" per call, as protocols do),
// echoes it when asked, and on an error records it and closes.
class Recorder : public StreamConnection {
 public:
  Recorder(SocketTable& table, std::shared_ptr<Record> record, bool echo = false, size_t piece = 1000)
      : StreamConnection(table), record_(std::move(record)), echo_(echo), piece_(piece) {
    error_state = error_state_code;
  }
  ~Recorder() override { record_->destroyed = true; }

  bool parse_input() override {
    ++record_->parse_calls;
    if (protocol_state == error_state_code) {
      if (record_->errors.empty()) record_->received_at_first_error = record_->received.size();
      record_->errors.push_back(last_error);
      close_and_finish();
      return false;
    }
    size_t n = std::min(piece_, receive_chain.size());
    if (n == 0) return false;
    size_t old = record_->received.size();
    record_->received.resize(old + n);
    receive_chain.read_into(record_->received.data() + old, n);
    if (echo_) write_bytes(record_->received.data() + old, n);
    return true;
  }

 private:
  std::shared_ptr<Record> record_;
  bool echo_;
  size_t piece_;
};

// Connects, sends its payload, then reads; closes itself once `expect`
// bytes came back (or finishes right after sending when expect is 0).
class Client : public StreamConnection {
 public:
  Client(SocketTable& table, std::shared_ptr<Record> record, uint16_t port, std::vector<uint8_t> payload, size_t expect)
      : StreamConnection(table), record_(std::move(record)), port_(port), payload_(std::move(payload)), expect_(expect) {
    error_state = error_state_code;
  }
  ~Client() override { record_->destroyed = true; }

  bool parse_input() override {
    ++record_->parse_calls;
    switch (protocol_state) {
      case 0:
        protocol_state = 1;
        connect_to(loopback, port_);
        if (protocol_state == 1) write_bytes(payload_.data(), payload_.size());
        return false;
      case 1: {
        if (expect_ == 0) {
          if (flags & handler_flag::connected) finish();
          return false;
        }
        size_t n = receive_chain.size();
        if (n == 0) return false;
        size_t old = record_->received.size();
        record_->received.resize(old + n);
        receive_chain.read_into(record_->received.data() + old, n);
        if (record_->received.size() >= expect_) close_and_finish();
        return false;
      }
      case error_state_code:
        record_->errors.push_back(last_error);
        protocol_state = 2;
        return false;
      default:
        return false;
    }
  }

 private:
  std::shared_ptr<Record> record_;
  uint16_t port_;
  std::vector<uint8_t> payload_;
  size_t expect_;
};

// A listener whose accepted sockets become Recorders.
struct Server {
  ListenSocket* listener = nullptr;
  std::vector<std::shared_ptr<Record>> records;
  std::vector<Recorder*> connections;
  uint16_t port = 0;

  bool open(SocketTable& table, bool echo, size_t piece = 1000) {
    listener = table.create<ListenSocket>();
    listener->hooks().accepted = [this, &table, echo, piece](os::SocketHandle s, uint32_t, uint16_t) {
      records.push_back(std::make_shared<Record>());
      auto* c = table.create<Recorder>(records.back(), echo, piece);
      c->attach_socket(s);
      connections.push_back(c);
    };
    if (!listener->open_listener(loopback, 0)) return false;
    port = listener->bound_port();
    return true;
  }
};

}  // namespace vx::test
