// A Transmission 3.00 downloader fed by a Vellox seed. Transmission never
// dials 127.0.0.0/8, so both run in a network namespace the test makes, with
// 10.77.0.1 and 10.77.0.2 on its loopback; Vellox dials Transmission. Told
// no "reqq", Transmission queues thousands of requests: Vellox must keep the
// connection (the advertised queue, and requests past its bound dropped
// rather than taken for a bad packet) until the download is complete.
// Skipped without root, namespaces or transmission-daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.h"
#include "support/loopback.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::error_output;
using test::TempFolder;
using test::wait_for_line;

// Absolute tool paths; SetUp skips the test when the daemon or the remote is not installed at
// these paths.
const char* const kIp = "/usr/sbin/ip";
const char* const kDaemon = "/usr/bin/transmission-daemon";
const char* const kRemote = "/usr/bin/transmission-remote";

// A command run to its end (bounded): exit code and stdout with stderr.
struct Ran {
  // Stays -1 when the process has not exited within the time that was left plus one second.
  int code = -1;
  std::string out;
};
// Runs args through sh -c so stderr is merged into stdout. Lines are read until none comes or the
// deadline passes, and the time left is clamped at zero so a late read never gets a negative
// timeout. For example, with a 20s limit and output ending after 3s, the wait below gets up to
// 18s.
Ran run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
  // "$0" is the first appended argument and "$@" the rest, so each argument reaches the program as
  // one word and is not parsed again by the shell.
  std::vector<std::string> all = {"/bin/sh", "-c", "\"$0\" \"$@\" 2>&1"};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess p(all);
  Ran r;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
             std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)))))
    r.out += *line + "\n";
  // One extra second lets a process that closed its output just at the deadline still report its
  // exit code.
  r.code = p.wait(1s + std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))))
               .value_or(-1);
  return r;
}

class TransmissionInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kDaemon) || !fs::exists(kRemote) || !fs::exists("/usr/bin/mktorrent"))
      GTEST_SKIP() << "transmission-daemon, transmission-remote or mktorrent is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    // The pid keeps concurrent runs apart, e.g. pid 1234567 gives "vxtr34567".
    ns_ = "vxtr" + std::to_string(getpid() % 100000);
    // Adding the namespace is the probe: failing here skips the test rather than failing it.
    if (run({kIp, "netns", "add", ns_}).code != 0)
      GTEST_SKIP() << "network namespaces cannot be created here; skipped";
    // Set only after the add succeeded, so TearDown deletes only a namespace this test made; later
    // failed ASSERTs still reach TearDown.
    made_ = true;
    // The link goes up first, then both addresses are added; any failing step aborts SetUp with
    // the command's output.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{kIp, "-n", ns_, "link", "set", "lo", "up"},
          std::vector<std::string>{kIp, "-n", ns_, "addr", "add", "10.77.0.1/8", "dev", "lo"},
          std::vector<std::string>{kIp, "-n", ns_, "addr", "add", "10.77.0.2/8", "dev", "lo"}}) {
      Ran r = run(step);
      ASSERT_EQ(r.code, 0) << r.out;
    }
  }

  // The daemon runs inside the namespace, so it is stopped before the namespace is deleted:
  // SIGTERM with 10s to exit, then SIGKILL and a last 5s wait.
  void TearDown() override {
    if (transmission_) {
      transmission_->signal(SIGTERM);
      if (!transmission_->wait(10s)) transmission_->signal(SIGKILL);
      transmission_->wait(5s);
    }
    if (made_) run({kIp, "netns", "del", ns_});
  }

  // Prefixes "ip netns exec ns_" so the command runs inside the test's namespace; args is taken by
  // value and returned changed.
  std::vector<std::string> in_ns(std::vector<std::string> args) {
    args.insert(args.begin(), {kIp, "netns", "exec", ns_});
    return args;
  }

  Ran remote(const std::vector<std::string>& args) {
    std::vector<std::string> all = {kRemote, "127.0.0.1:" + std::to_string(rpc_port_)};
    all.insert(all.end(), args.begin(), args.end());
    return run(in_ns(all));
  }

  void start_transmission() {
    const std::string conf = root_ / "tr-config";
    fs::create_directories(conf);
    fs::create_directories(root_ / "tr-dl");
    std::ofstream(conf + "/settings.json")
        << "{\n"
           "  \"bind-address-ipv4\": \"10.77.0.2\",\n"
           "  \"peer-port\": " << peer_port_ << ",\n"
           "  \"peer-port-random-on-start\": false,\n"
           "  \"port-forwarding-enabled\": false,\n"
           "  \"rpc-enabled\": true,\n"
           "  \"rpc-bind-address\": \"127.0.0.1\",\n"
           "  \"rpc-port\": " << rpc_port_ << ",\n"
           "  \"rpc-authentication-required\": false,\n"
           "  \"rpc-whitelist-enabled\": false,\n"
           "  \"rpc-host-whitelist-enabled\": false,\n"
           "  \"dht-enabled\": false,\n"
           "  \"lpd-enabled\": false,\n"
           "  \"pex-enabled\": false,\n"
           "  \"utp-enabled\": false,\n"
           "  \"encryption\": 1,\n"
           "  \"download-dir\": \"" << (root_ / "tr-dl") << "\",\n"
           "  \"incomplete-dir-enabled\": false,\n"
           "  \"start-added-torrents\": true\n"
           "}\n";
    // -f keeps the daemon in the foreground so the ChildProcess owns it; -g points it at the
    // config folder just written.
    transmission_.emplace(in_ns({kDaemon, "-f", "-g", conf}));
    ASSERT_TRUE(transmission_->started());
    // Up once its RPC answers.
    bool up = false;
    // Polls every 200ms for up to 20s.
    for (auto end = std::chrono::steady_clock::now() + 20s; !up && std::chrono::steady_clock::now() < end;) {
      up = remote({"-l"}).code == 0;
      if (!up) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(up) << error_output(*transmission_);
  }

  // Transmission's "Percent Done" for its first torrent; empty when unknown.
  std::string percent_done() {
    // Torrent id 1 is the only torrent added.
    const Ran r = remote({"-t", "1", "-i"});
    const size_t at = r.out.find("Percent Done: ");
    if (at == std::string::npos) return {};
    // 14 is the length of "Percent Done: ". The value runs to the line's end, e.g. "Percent Done:
    // 100%\n" gives "100%".
    return r.out.substr(at + 14, r.out.find('\n', at) - at - 14);
  }

  TempFolder root_;
  std::string ns_;
  bool made_ = false;
  // Fixed ports are used inside the private namespace.
  uint16_t peer_port_ = 51413;
  uint16_t rpc_port_ = 9091;
  // Empty until start_transmission runs, so TearDown stops only a daemon that was started.
  std::optional<ChildProcess> transmission_;
};

TEST_F(TransmissionInterop, TransmissionDownloaderCompletesFromAVelloxSeedWithoutADisconnect) {
  // Enough 1 MiB pieces that Transmission queues thousands of requests.
  const std::string payload = root_ / "seed/big.bin";
  fs::create_directories(root_ / "seed");
  // 96ull << 20 is 100663296 bytes.
  test::write_data_file(payload, 96ull << 20, 77);
  // -l 20 sets the piece length to 2^20 bytes, which gives 96 pieces.
  Ran made = run({"/usr/bin/mktorrent", "-l", "20", "-o", root_ / "big.torrent", payload});
  ASSERT_EQ(made.code, 0) << made.out;

  // The daemon must be answering RPC before the torrent is added.
  start_transmission();
  Ran added = remote({"-a", root_ / "big.torrent"});
  ASSERT_EQ(added.code, 0) << added.out;

  // --port 0 lets Vellox pick its port, --directory points at the complete payload so it seeds,
  // and --peer makes it dial Transmission.
  ChildProcess vellox(in_ns({VELLOX_PROGRAM, "--headless", "--plain", "--verbose", "--settings", root_ / "cfg",
                             "--port", "0", "--directory", root_ / "seed", "--peer",
                             "10.77.0.2:" + std::to_string(peer_port_), root_ / "big.torrent"}));
  std::string out;
  // No polling starts until Vellox reports its listening port.
  ASSERT_TRUE(wait_for_line(vellox, "Listening on port ", 30s, &out)) << out << error_output(vellox);

  // The verbose log goes to stderr: read as it comes, so the pipe never
  // fills, and look for any dropped connection.
  std::string log;
  std::string done;
  // Polls for up to 200s, every 500ms. Each round drains stderr, then stdout, then asks for the
  // progress.
  for (auto end = std::chrono::steady_clock::now() + 200s; std::chrono::steady_clock::now() < end;) {
    while (auto line = vellox.read_error_line(10ms)) log += *line + "\n";
    while (auto line = vellox.read_line(1ms)) out += *line + "\n";
    done = percent_done();
    // Only the exact string "100%" ends the wait early.
    if (done == "100%") break;
    std::this_thread::sleep_for(500ms);
  }
  while (auto line = vellox.read_error_line(200ms)) log += *line + "\n";
  EXPECT_EQ(done, "100%") << out << remote({"-t", "1", "-i"}).out;
  EXPECT_EQ(log.find("Disconnect: Bad packet"), std::string::npos) << log.substr(0, 20000);
  // The downloaded bytes must equal the seed's.
  EXPECT_TRUE(test::same_file_contents(root_ / "tr-dl/big.bin", payload));

  // Vellox must exit with code 0 on SIGTERM.
  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(30s), 0) << error_output(vellox);
}

}  // namespace
}  // namespace vx
