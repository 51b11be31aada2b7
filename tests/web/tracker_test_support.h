#pragma once
// Helpers for the tracker tests on loopback: a plain UDP socket feeding a
// UdpTrackerClient (with short time-outs) and driving its clock, and the
// hostile tracker script started as a child process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/app_test_support.h"
#include "web/udp_tracker_client.h"

namespace vx::test {

using namespace std::chrono_literals;

// A plain UDP socket on 127.0.0.1 feeding one client, with its clock.
class LoopbackUdp {
 public:
  explicit LoopbackUdp(int64_t first_timeout_ms = 1000, int tries = 2) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    UdpTrackerClient::Services s;
    s.send = [this](uint32_t address, uint16_t port, std::span<const uint8_t> d) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(address);
      to.sin_port = htons(port);
      return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
    };
    UdpTrackerTiming timing;
    timing.first_timeout_ms = first_timeout_ms;
    timing.tries = tries;
    client = std::make_unique<UdpTrackerClient>(std::move(s), timing);
  }
  ~LoopbackUdp() { close(fd_); }

  // Delivers datagrams and ticks until `done` or the limit; false on time-out.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0) {
        uint8_t buffer[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n >= 0)
          client->on_datagram({buffer, size_t(n)}, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
      }
      client->tick();
    }
    return true;
  }

  std::unique_ptr<UdpTrackerClient> client;

 private:
  int fd_ = -1;
};

// tests/web/hostile_tracker.py: its ports by name ("HTTP", "UDP-SILENT",
// "UDP-WRONG", "UDP-GARBAGE"); empty when it did not start.
class HostileTracker {
 public:
  HostileTracker()
      : process_({"/usr/bin/python3", std::string(VELLOX_SOURCE_DIR) + "/tests/web/hostile_tracker.py", "--timeout",
                  "120"}) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      std::optional<std::string> line = process_.read_line(2000ms);
      if (!line || *line == "READY") break;
      const size_t space = line->find(' ');
      if (space != std::string::npos) ports_[line->substr(0, space)] = uint16_t(std::stoi(line->substr(space + 1)));
    }
  }
  ~HostileTracker() {
    process_.signal(SIGKILL);
    process_.wait(5000ms);
  }
  uint16_t port(const std::string& name) const {
    auto it = ports_.find(name);
    return it == ports_.end() ? 0 : it->second;
  }
  bool ready() const { return ports_.size() == 4; }

 private:
  ChildProcess process_;
  std::map<std::string, uint16_t> ports_;
};

}  // namespace vx::test
