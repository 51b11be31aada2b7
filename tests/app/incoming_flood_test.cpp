// A flood of idle incoming connections against a Vellox seed: 3,000 sockets
// from 127.0.0.1 that connect and never send a byte, each opened again as
// soon as Vellox closes it. An honest libtorrent peer dialling from
// 127.0.0.2 meanwhile must connect and download everything. Skipped when
// libtorrent is missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "torrent_files.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::error_output;
using test::kPython;
using test::wait_for_line;

constexpr auto kStartLimit = 30s;
constexpr size_t kFloodSockets = 3000;

// Opens `count` idle connections to 127.0.0.1:port and dials again, at a
// bounded pace, each one the other side closes, until stopped.
class IdleFlood {
 public:
  IdleFlood(uint16_t port, size_t count) : port_(port), sockets_(count, -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~IdleFlood() {
    stop_ = true;
    thread_.join();
    for (int s : sockets_)
      if (s >= 0) close(s);
  }
  size_t redials() const { return redials_; }
  size_t dialled() const { return dialled_; }

 private:
  int dial() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);  // completes in the background
    return s;
  }

  void run() {
    std::vector<pollfd> fds(sockets_.size());
    for (int& s : sockets_) s = dial();
    dialled_ = sockets_.size();
    while (!stop_) {
      // Closed ones are dialled again at a bounded pace (500 a second).
      size_t budget = 50;
      for (size_t i = 0; i < sockets_.size(); ++i) {
        if (sockets_[i] < 0 && budget > 0) {
          sockets_[i] = dial();
          --budget;
          ++redials_;
        }
        fds[i] = {sockets_[i], POLLIN, 0};
      }
      // A socket turns readable when Vellox closes it (it never sends).
      const int ready = poll(fds.data(), fds.size(), 100);
      if (ready > 0)
        for (size_t i = 0; i < fds.size(); ++i) {
          if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          close(sockets_[i]);
          sockets_[i] = -1;
        }
      std::this_thread::sleep_for(100ms);
    }
  }

  uint16_t port_;
  std::vector<int> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> redials_{0};
  std::atomic<size_t> dialled_{0};
  std::thread thread_;
};

TEST(IncomingFlood, AnHonestPeerCompletesWhileThousandsOfIdleSocketsAreHeldOpen) {
  if (!test::libtorrent_available()) GTEST_SKIP() << "python3-libtorrent is not installed";
  // 3,000 sockets here and the tools' own: raise the soft limit within the hard one.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < kFloodSockets + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kFloodSockets + 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < kFloodSockets + 256) GTEST_SKIP() << "the file limit is below " << kFloodSockets + 256;

  test::TempFolder root;
  test::write_data_file(root / "seed/set/a.bin", 3u << 20, 51);
  ChildProcess make({kPython, test::lt_peer_script(), "make", root / "seed/set", root / "set.torrent"});
  ASSERT_EQ(make.wait(kStartLimit), 0) << error_output(make);
  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--plain", "--settings", root / "cfg", "--port", "0",
                       "--directory", root / "seed/set", root / "set.torrent"});
  std::optional<std::string> port = wait_for_line(vellox, "Listening on port ", kStartLimit);
  ASSERT_TRUE(port) << error_output(vellox);
  ASSERT_TRUE(wait_for_line(vellox, "set: complete", kStartLimit)) << error_output(vellox);

  IdleFlood flood(uint16_t(std::stoi(*port)), kFloodSockets);
  // The flood is at full strength before the honest peer comes.
  for (auto end = std::chrono::steady_clock::now() + 10s;
       flood.dialled() < kFloodSockets && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(50ms);
  ASSERT_EQ(flood.dialled(), kFloodSockets);
  std::this_thread::sleep_for(2s);

  const auto start = std::chrono::steady_clock::now();
  ChildProcess leecher({kPython, test::lt_peer_script(), "download", root / "set.torrent", root / "dl", "--connect",
                        *port, "--bind", "127.0.0.2", "--timeout", "60"});
  std::string lt_out;
  EXPECT_TRUE(wait_for_line(leecher, "VERIFIED", 70s, &lt_out)) << lt_out << error_output(leecher);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(leecher.wait(kStartLimit), 0) << lt_out;
  EXPECT_TRUE(test::same_file_contents(root / "dl/set/a.bin", root / "seed/set/a.bin"));
  // The flood was held the whole time: Vellox kept closing idle sockets.
  EXPECT_GT(flood.redials(), 0u);

  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(kStartLimit), 0) << error_output(vellox);
}

}  // namespace
}  // namespace vx
