#pragma once
// Debian's opentracker started by a test on a loopback port, serving HTTP
// (TCP) and UDP announces on the same port for a whitelist of info hashes
// that the test writes. Every wait is bounded; the process is stopped by
// its pid (ServerProcess).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/sha1.h"
#include "support/loopback.h"
#include "support/server_process.h"

namespace vx::test {

inline constexpr const char* kOpentrackerPath = "/usr/bin/opentracker";

inline std::string hex_of(const Sha1Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The body of a plain HTTP/1.0 GET of `target` on 127.0.0.1:port; empty on
// any failure. Waits at most two seconds for the reply.
inline std::string loopback_http_get(uint16_t port, const std::string& target) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval limit{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, size_t(n));
    }
  }
  close(s);
  const size_t body = reply.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : reply.substr(body + 4);
}

inline std::string url_escaped(const Sha1Digest& d) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : d.bytes) {
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class Opentracker {
 public:
  static bool available() { return access(kOpentrackerPath, X_OK) == 0; }

  // `folder` must exist; the whitelist and the configuration go there.
  // `port` 0 picks a free one.
  Opentracker(const std::string& folder, const std::vector<Sha1Digest>& hashes, uint16_t port = 0) {
    // Run as root it changes its root to the folder and drops to nobody.
    chmod(folder.c_str(), 0755);
    {
      std::ofstream w(folder + "/whitelist.txt");
      for (const Sha1Digest& h : hashes) w << hex_of(h) << "\n";
    }
    std::ofstream(folder + "/opentracker.conf") << "access.whitelist ./whitelist.txt\n";
    chmod((folder + "/whitelist.txt").c_str(), 0644);
    chmod((folder + "/opentracker.conf").c_str(), 0644);
    port_ = port ? port : free_tcp_udp_port();
    if (port_ == 0) return;
    const std::string p = std::to_string(port_);
    const std::string conf = folder + "/opentracker.conf";
    const std::string log = folder + "/opentracker.log";
    process_.spawn({kOpentrackerPath, "-f", conf, "-i", "127.0.0.1", "-p", p, "-P", p, "-d", folder}, log);
    // Listening comes before the whitelist is read: ready once a "stopped"
    // announce of the first hash (which leaves nothing behind) is accepted.
    const std::string probe = hashes.empty() ? std::string()
                                             : "/announce?info_hash=" + url_escaped(hashes[0]) +
                                                   "&peer_id=-probe--------------&port=1&uploaded=0&downloaded=0"
                                                   "&left=0&event=stopped&numwant=0&compact=1";
    // Under load the list can be read a moment after a first probe passed:
    // ready only once two probes 300 ms apart both pass.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int passed = 0;
    while (process_.running() && passed < 2 && std::chrono::steady_clock::now() < end) {
      bool ok = false;
      if (tcp_accepts(port_)) {
        const std::string body = probe.empty() ? "d" : loopback_http_get(port_, probe);
        ok = !body.empty() && body.find("failure reason") == std::string::npos;
      }
      passed = ok ? passed + 1 : 0;
      if (passed < 2) std::this_thread::sleep_for(std::chrono::milliseconds(ok ? 300 : 20));
    }
    ready_ = passed >= 2;
  }
  Opentracker(const Opentracker&) = delete;
  Opentracker& operator=(const Opentracker&) = delete;

  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  std::string http_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
  std::string udp_url() const { return "udp://127.0.0.1:" + std::to_string(port_) + "/announce"; }

 private:
  ServerProcess process_;  // stopped when the object goes
  uint16_t port_ = 0;
  bool ready_ = false;
};

}  // namespace vx::test
