// UPnP port mapping against a real router daemon. The test builds three
// network namespaces: a LAN host where vellox runs, a router running
// miniupnpd with nftables between LAN and WAN, and a WAN host. vellox maps
// its listening port, the mapping shows in the router's rules, a peer on
// the WAN side reaches vellox through the router's external port, and the
// mapping is gone once vellox has exited.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app_test_support.h"
#include "base/bencode.h"
#include "base/sha1.h"
#include "torrent_files.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempFolder;
namespace fs = std::filesystem;

const char* const kShell = "/bin/sh";
const char* const kIp = "/usr/sbin/ip";
const char* const kPython = "/usr/bin/python3";

// Runs a shell command to its end (bounded); its exit code and output.
struct ShellResult {
  int code = -1;
  std::string out;
};
ShellResult sh(const std::string& command, std::chrono::milliseconds limit = 20s) {
  ChildProcess p({kShell, "-c", command + " 2>&1"});
  ShellResult r;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
    if (!line) break;
    r.out += *line + "\n";
  }
  r.code = p.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::max(end - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(1s))))
               .value_or(-1);
  return r;
}

std::optional<std::string> wait_for_text(ChildProcess& p, const std::string& text, std::chrono::milliseconds limit,
                                         bool from_stderr, std::string* seen) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::optional<std::string> line = from_stderr ? p.read_error_line(left) : p.read_line(left);
    if (!line) return std::nullopt;
    *seen += *line + "\n";
    if (size_t at = line->find(text); at != std::string::npos) return line->substr(at + text.size());
  }
  return std::nullopt;
}

// The three hosts and the router daemon; everything is torn down with it.
class UpnpLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    const std::string id = std::to_string(getpid() % 100000);
    lan_ = "vxlan" + id;
    router_ = "vxrtr" + id;
    wan_ = "vxwan" + id;
    if (sh(std::string(kIp) + " netns add " + lan_).code != 0)
      GTEST_SKIP() << "network namespaces cannot be created here; skipped";
    made_ = true;
    const std::string rl = "vxr" + id + "l", rw = "vxr" + id + "w";
    const std::string setup =
        std::string("set -e; ip netns add ") + router_ + "; ip netns add " + wan_ + ";" +
        "ip link add vxl" + id + " netns " + lan_ + " type veth peer name " + rl + " netns " + router_ + ";" +
        "ip link add vxw" + id + " netns " + wan_ + " type veth peer name " + rw + " netns " + router_ + ";" +
        "ip -n " + lan_ + " addr add 192.168.77.2/24 dev vxl" + id + ";" +
        "ip -n " + lan_ + " link set vxl" + id + " up; ip -n " + lan_ + " link set lo up;" +
        "ip -n " + lan_ + " route add default via 192.168.77.1;" +
        "ip -n " + router_ + " addr add 192.168.77.1/24 dev " + rl + "; ip -n " + router_ + " link set " + rl + " up;" +
        // The router's outside address must look public, or miniupnpd refuses
        // to forward; nothing here leaves the namespaces.
        "ip -n " + router_ + " addr add 11.0.0.1/24 dev " + rw + "; ip -n " + router_ + " link set " + rw + " up;" +
        "ip -n " + router_ + " link set lo up;" +
        "ip -n " + wan_ + " addr add 11.0.0.2/24 dev vxw" + id + "; ip -n " + wan_ + " link set vxw" + id + " up;" +
        "ip netns exec " + router_ + " sysctl -q -w net.ipv4.ip_forward=1;" +
        "ip netns exec " + router_ + " nft -f " + (dir_ / "rules.nft");
    std::ofstream(dir_ / "rules.nft")
        << "table inet filter {\n"
           "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
           "  chain miniupnpd { }\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
    ShellResult r = sh(setup);
    ASSERT_EQ(r.code, 0) << r.out;
    std::ofstream(dir_ / "miniupnpd.conf") << "ext_ifname=" << rw << "\nlistening_ip=" << rl
                                           << "\nport=0\nenable_natpmp=no\nenable_upnp=yes\nsecure_mode=yes\n"
                                              "system_uptime=yes\nuuid=3e1c9d6a-9f1f-4a43-8f33-aa0000000001\n"
                                              "lease_file="
                                           << (dir_ / "leases")
                                           << "\nallow 1024-65535 192.168.77.0/24 1024-65535\n"
                                              "deny 0-65535 0.0.0.0/0 0-65535\n";
    daemon_.emplace(std::vector<std::string>{kIp, "netns", "exec", router_, "/usr/sbin/miniupnpd", "-f",
                                             dir_ / "miniupnpd.conf", "-d"});
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(wait_for_text(*daemon_, "HTTP listening on port", 10s, true, &daemon_log_)) << daemon_log_;
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait(5s);
    }
    if (made_) sh(std::string("for n in ") + lan_ + " " + router_ + " " + wan_ + "; do ip netns del $n; done");
  }

  std::string router_rules() { return sh(std::string(kIp) + " netns exec " + router_ + " nft list ruleset").out; }

  TempFolder dir_;
  std::string lan_, router_, wan_;
  bool made_ = false;
  std::optional<ChildProcess> daemon_;
  std::string daemon_log_;
};

TEST_F(UpnpLab, ThePortIsMappedReachableFromOutsideAndRemovedAtExit) {
  test::write_data_file(dir_ / "seed/data.bin", 100000, 3);
  const std::string torrent = test::make_torrent_file(dir_ / "seed/data.bin", dir_ / "data.torrent");
  InfoSpan span;
  ASSERT_TRUE(BencValue::parse_whole(torrent, &span));
  std::string info_hash = sha1_hex(sha1_hash(span.bytes().data(), span.bytes().size()));
  for (char& c : info_hash) c = char(std::tolower(static_cast<unsigned char>(c)));

  // libminiupnpc hands strtol a header buffer without a terminating NUL;
  // strtol stops at the line's end, but the sanitizer's strict string
  // checks measure the whole buffer. Only this child relaxes them.
  const char* asan = getenv("ASAN_OPTIONS");
  test::EnvOverride relaxed("ASAN_OPTIONS", std::string(asan ? asan : "") + ":strict_string_checks=0");
  ChildProcess vellox({kIp, "netns", "exec", lan_, VELLOX_PROGRAM, "--headless", "--plain", "--verbose", "--upnp", "--settings",
                       dir_ / "cfg", "--port", "0", "--directory", dir_ / "seed", dir_ / "data.torrent"});
  std::string out;
  std::optional<std::string> port = wait_for_text(vellox, "Listening on port ", 30s, false, &out);
  ASSERT_TRUE(port) << out;
  std::optional<std::string> external = wait_for_text(vellox, "the router forwards external port ", 30s, false, &out);
  if (!external) {
    std::string err;
    while (std::optional<std::string> line = vellox.read_error_line(200ms)) err += *line + "\n";
    FAIL() << out << "\nstderr:\n" << err << "\nrouter:\n" << router_rules();
  }
  if (out.find("data.bin: complete") == std::string::npos)
    ASSERT_TRUE(wait_for_text(vellox, "data.bin: complete", 30s, false, &out)) << out;

  // The router's rules send the external port to vellox's address and port.
  const std::string rules = router_rules();
  EXPECT_NE(rules.find("dport " + *external), std::string::npos) << rules;
  EXPECT_NE(rules.find("dnat ip to 192.168.77.2:" + *port), std::string::npos) << rules;

  // A peer outside dials the router's outside address and gets vellox's
  // handshake for the torrent back.
  const std::string peer =
      "import socket,sys\n"
      "s=socket.create_connection(('11.0.0.1'," + *external + "),timeout=10)\n"
      "h=bytes.fromhex('" + info_hash + "')\n"
      "s.sendall(b'\\x13BitTorrent protocol'+bytes(8)+h+b'-XX0001-012345678901')\n"
      "r=b''\n"
      "while len(r)<68:\n"
      "  c=s.recv(68-len(r))\n"
      "  if not c: break\n"
      "  r+=c\n"
      "print('HANDSHAKE', r[28:48].hex())\n";
  ShellResult handshake = sh(std::string(kIp) + " netns exec " + wan_ + " " + kPython + " -c \"" + peer + "\"", 20s);
  EXPECT_NE(handshake.out.find("HANDSHAKE " + info_hash), std::string::npos) << handshake.out;

  vellox.signal(SIGTERM);
  EXPECT_EQ(vellox.wait(30s), 0) << out;
  const std::string after = router_rules();
  EXPECT_EQ(after.find("dport " + *external), std::string::npos) << after;
}

}  // namespace
}  // namespace vx
