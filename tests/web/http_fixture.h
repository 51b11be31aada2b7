#pragma once
// Servers for the HTTP client tests, started once per suite on loopback:
// the reply server (python3 http.server), nginx with TLS from a test CA made
// here by openssl, tinyproxy and microsocks. Fetches are driven by a client
// whose results the test delivers itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "platform/utf.h"
#include "support/server_process.h"
#include "web/http_client.h"

namespace vx::test {

inline std::string text8(const std::u16string& s) { return os::utf16_to_utf8(s); }

struct Fetched {
  int calls = 0;
  HttpResult result;
  std::vector<int> progress;
  int progress_after_done = 0;
};

// Starts a fetch and delivers results until it completed, at most limit.
inline Fetched fetch(HttpClient& client, HttpRequest request, bool with_progress = false,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto out = std::make_shared<Fetched>();
  HttpProgress progress;
  if (with_progress) {
    progress = [out](int v) {
      out->progress.push_back(v);
      if (out->calls) ++out->progress_after_done;
    };
  }
  client.get(
      std::move(request), 1,
      [out](const HttpResult& r) {
        ++out->calls;
        out->result = r;
      },
      progress);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (out->calls == 0 && std::chrono::steady_clock::now() < end) {
    client.deliver();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Anything more would be a second callback.
  for (int i = 0; i < 5; ++i) {
    client.deliver();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return *out;
}

inline bool run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Every server the tests talk to, shared by a suite.
struct Servers {
  TempFolder dir{"http"};
  ServerProcess replies, nginx, tinyproxy, socks, socks_auth;
  uint16_t replies_port = 0, tls_port = 0, tinyproxy_port = 0, socks_port = 0, socks_auth_port = 0;
  std::string ca_file;
  std::string failure;

  bool start_replies() {
    replies_port = free_loopback_port();
    if (replies.start({"/usr/bin/python3", std::string(VELLOX_SOURCE_DIR) + "/tests/web/http_test_server.py",
                       std::to_string(replies_port)},
                      dir / "replies.log", replies_port))
      return true;
    failure = "reply server: " + replies.log();
    return false;
  }

  // A CA, and a certificate it signed for the name "localhost" only.
  bool make_certificates() {
    const std::string d = dir.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    write_text_file(d + "/server.ext", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    const bool ok =
        run_quiet("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
                  "/ca.pem -days 2 -subj /CN=Vellox-Test-CA -addext basicConstraints=critical,CA:TRUE"
                  " -addext keyUsage=critical,keyCertSign,cRLSign") &&
        run_quiet("openssl req" + ec + " -keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost") &&
        run_quiet("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                  "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d + "/server.ext");
    ca_file = d + "/ca.pem";
    if (!ok) failure = "openssl could not make the test certificates";
    return ok;
  }

  bool start_nginx() {
    const std::string d = dir.path();
    tls_port = free_loopback_port();
    std::filesystem::create_directories(d + "/www");
    std::filesystem::create_directories(d + "/tmp");
    write_text_file(d + "/www/index.txt", "served over tls");
    write_text_file(d + "/nginx.conf",
                    "daemon off;\nmaster_process off;\nerror_log " + d + "/nginx-error.log;\npid " + d +
                        "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n"
                        " client_body_temp_path " + d + "/tmp;\n proxy_temp_path " + d + "/tmp;\n"
                        " fastcgi_temp_path " + d + "/tmp;\n uwsgi_temp_path " + d + "/tmp;\n scgi_temp_path " +
                        d + "/tmp;\n server {\n  listen 127.0.0.1:" + std::to_string(tls_port) +
                        " ssl;\n  ssl_certificate " + d + "/server.pem;\n  ssl_certificate_key " + d +
                        "/server.key;\n  root " + d + "/www;\n }\n}\n");
    if (nginx.start({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.log", tls_port)) return true;
    failure = "nginx: " + nginx.log() + read_text_file(d + "/nginx-error.log");
    return false;
  }

  // CONNECT is allowed to the TLS server and the reply server only.
  bool start_tinyproxy() {
    const std::string d = dir.path();
    tinyproxy_port = free_loopback_port();
    write_text_file(d + "/tinyproxy.conf", "Port " + std::to_string(tinyproxy_port) +
                                               "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nMaxClients 20\n"
                                               "LogLevel Info\nConnectPort " + std::to_string(tls_port) +
                                               "\nConnectPort " + std::to_string(replies_port) + "\n");
    if (tinyproxy.start({"/usr/bin/tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/tinyproxy.log",
                        tinyproxy_port))
      return true;
    failure = "tinyproxy: " + tinyproxy.log();
    return false;
  }

  bool start_socks() {
    const std::string d = dir.path();
    socks_port = free_loopback_port();
    if (!socks.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, d + "/socks.log",
                     socks_port)) {
      failure = "microsocks: " + socks.log();
      return false;
    }
    socks_auth_port = free_loopback_port();
    if (!socks_auth.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(socks_auth_port), "-u",
                           "vxuser", "-P", "vxsecret"},
                          d + "/socks-auth.log", socks_auth_port)) {
      failure = "microsocks with a password: " + socks_auth.log();
      return false;
    }
    return true;
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(replies_port) + path;
  }
  std::string tls_url(const std::string& host = "localhost") const {
    return "https://" + host + ":" + std::to_string(tls_port) + "/index.txt";
  }
};

}  // namespace vx::test
