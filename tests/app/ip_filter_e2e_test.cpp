// The IP filter in a running vellox --headless, on loopback: with
// 127.0.0.2 listed in ipfilter.dat, a libtorrent peer dialling from
// 127.0.0.2 is refused while one from 127.0.0.1 downloads everything, and
// a listed address is never dialled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app_test_support.h"
#include "torrent_files.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::error_output;
using test::kPython;
using test::libtorrent_available;
using test::wait_for_line;
using test::TempFolder;
namespace fs = std::filesystem;

constexpr auto kLimit = 60s;

// A listening TCP socket on a loopback address that counts who dialled it.
class Listener {
 public:
  explicit Listener(const char* address) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    // sin_port is still zero from the value-initialisation, so the kernel picks a free port. If
    // bind or listen fails, port_ stays 0, which the tests assert against before using it.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) return;
    socklen_t n = sizeof a;
    // Reads the chosen port back, since it is only known after bind.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  // Whether somebody connected within the limit.
  bool dialled(std::chrono::milliseconds limit) {
    // Waits up to the limit for a pending connection. A timeout or a poll error both count as not
    // dialled. Each call accepts and closes at most one connection, so a second dial stays queued
    // for the next call.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return false;
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class IpFilterE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Besides the range line, the filter file holds a comment and a line that is not an address.
    // The later "1 entries" check requires that only the range line is counted. The range uses
    // zero-padded octets.
    test::write_data_file(root_ / "seed/data.bin", 600000, 7);
    test::make_torrent_file(root_ / "seed/data.bin", root_ / "data.torrent");
    fs::create_directories(root_ / "cfg");
    std::ofstream(root_ / "cfg/ipfilter.dat")
        << "# blocked for the test\n"
        << "127.000.000.002 - 127.000.000.002 , 000 , the blocked peer\n"
        << "not an address line\n";
  }
  TempFolder root_;
};

TEST_F(IpFilterE2e, APeerFromAListedAddressIsRefusedWhileAnotherIsServed) {
  if (!libtorrent_available()) GTEST_SKIP() << "python3-libtorrent is not installed";
  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--plain", "--verbose", "--settings", root_ / "cfg", "--port",
                       "0", "--directory", root_ / "seed", root_ / "data.torrent"});
  std::optional<std::string> port = wait_for_line(vellox, "Listening on port ", kLimit);
  ASSERT_TRUE(port) << error_output(vellox);
  ASSERT_TRUE(wait_for_line(vellox, "data.bin: complete", kLimit)) << error_output(vellox);

  // The blocked downloader gets an 8 second timeout so that it reports FAILED and exits well
  // inside the 30 s wait below. The served one gets 60 s to finish.
  ChildProcess blocked({kPython, test::lt_peer_script(), "download", root_ / "data.torrent", root_ / "blocked", "--connect", *port,
                        "--bind", "127.0.0.2", "--timeout", "8"});
  ChildProcess served({kPython, test::lt_peer_script(), "download", root_ / "data.torrent", root_ / "served", "--connect", *port,
                       "--bind", "127.0.0.1", "--timeout", "60"});
  std::string served_out, blocked_out;
  EXPECT_TRUE(wait_for_line(served, "VERIFIED", kLimit, &served_out)) << served_out << error_output(served);
  EXPECT_TRUE(test::same_file_contents(root_ / "served/data.bin", root_ / "seed/data.bin"));
  EXPECT_TRUE(wait_for_line(blocked, "FAILED", 30s, &blocked_out)) << blocked_out;
  EXPECT_NE(blocked.wait(30s), 0);
  // Whatever the blocked peer left behind must not match the seed's bytes.
  EXPECT_FALSE(test::same_file_contents(root_ / "blocked/data.bin", root_ / "seed/data.bin"));

  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(30s), 0);
  // The output is read only after Vellox has exited, so it holds everything logged during the run.
  // The listed address must appear in it.
  const std::string log = error_output(vellox);
  EXPECT_NE(log.find("Loaded ipfilter.dat (1 entries)"), std::string::npos) << log;
  EXPECT_NE(log.find("127.0.0.2"), std::string::npos) << log;
}

TEST_F(IpFilterE2e, AListedAddressIsNeverDialled) {
  Listener listed("127.0.0.2");
  Listener open("127.0.0.1");
  ASSERT_NE(listed.port(), 0);
  ASSERT_NE(open.port(), 0);
  // Both peers are named on the command line, so Vellox dials them without needing a tracker.
  ChildProcess vellox({VELLOX_PROGRAM, "--headless", "--plain", "--settings", root_ / "cfg", "--port", "0",
                       "--directory", root_ / "down", "--peer", "127.0.0.2:" + std::to_string(listed.port()),
                       "--peer", "127.0.0.1:" + std::to_string(open.port()), root_ / "data.torrent"});
  ASSERT_TRUE(wait_for_line(vellox, "Listening on port ", kLimit)) << error_output(vellox);
  EXPECT_TRUE(open.dialled(20s));
  // The open peer was dialled in the same pass; the listed one never is.
  EXPECT_FALSE(listed.dialled(3s));
  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(30s), 0);
}

}  // namespace
}  // namespace vx
