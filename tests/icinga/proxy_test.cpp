// Proxies come from the environment as libcurl reads it: with https_proxy
// set, a call tunnels through the proxy (CONNECT); a host in no_proxy is
// dialled directly.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "helpers.h"
#include "icinga/client.h"
#include "support/scoped_env.h"
#include "support/scripted_https_server.h"

namespace ostrell::icinga {
namespace {

using ostrell::testing::ScopedEnv;
using ostrell::testing::ScriptedHttpsServer;
using namespace std::chrono_literals;

// Sends a check result to a scripted HTTPS server and judges which road it took. In the first test
// https_proxy names a ConnectProxy, whose thread accepts one client, keeps the request head and
// then copies bytes both ways; in the second it names a port that was bound and closed again, so a
// delivery shows that the proxy was bypassed. The environment is set before the client is made and
// stays set until the call has ended.
int listenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// A CONNECT proxy for one tunnel, always to 127.0.0.1 at `target`.
class ConnectProxy {
 public:
  explicit ConnectProxy(uint16_t target) : target_(target) {
    fd_ = listenLoopback(&port_);
    // Started in the body, because serve() uses mu_ and head_, which are declared after thread_
    // and so are built later. The socket already listens, so an early client waits in the backlog.
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    // The thread must end before fd_ is closed, since it polls and accepts on it; its polls wake
    // every 50 ms to look at stop_.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string head() const {
    std::lock_guard lk(mu_);
    return head_;
  }

 private:
  void serve() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    pollfd p{fd_, POLLIN, 0};
    while (!stop_ && std::chrono::steady_clock::now() < end && ::poll(&p, 1, 50) <= 0) {
    }
    if (stop_ || !(p.revents & POLLIN)) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string in;
    char buf[4096];
    // The head may arrive in pieces. A CONNECT client sends no tunnel bytes until it has the 200,
    // so nothing meant for the target is swallowed here.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    {
      // Stored before the tunnel opens, so a test whose call was answered finds the head complete.
      std::lock_guard lk(mu_);
      head_ = in;
    }
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!::write(c, ok.data(), ok.size());
      pollfd fds[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        if (::poll(fds, 2, 50) <= 0) continue;
        bool closed = false;
        for (int i = 0; i < 2; ++i) {
          // Hang-ups and errors also set revents; the read below then reports them and ends the
          // tunnel.
          if (!fds[i].revents) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          // Index 1 - i is the other end: client bytes go to the target and the reverse. End of
          // file, an error or a short write closes both directions.
          if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) closed = true;
        }
        if (closed) break;
      }
    }
    ::close(t);
    ::close(c);
  }

  uint16_t target_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string head_;
};

ClientSettings settingsFor(const ScriptedHttpsServer& srv) {
  ClientSettings s;
  s.endpoints = {{"127.0.0.1", srv.port()}};
  s.serverName = "scripted-core";
  auto tls = std::make_shared<TlsSettings>();
  // The server's own certificate serves as the CA, and serverName must match the name the server
  // was built with.
  tls->caPem = srv.certPem();
  tls->user = "agent";
  tls->password = "secret";
  s.tls = tls;
  s.limits.connect = 3s;
  s.limits.whole = 5s;
  return s;
}

const std::string kDelivered = R"({"results":[{"code":200,"status":"Successfully processed check result."}]})";

TEST(Proxy, HttpsProxyFromTheEnvironmentCarriesTheCall) {
  ScriptedHttpsServer srv("scripted-core", {ScriptedHttpsServer::answer(200, kDelivered)});
  ConnectProxy proxy(srv.port());
  ScopedEnv noProxy("no_proxy", "");
  ScopedEnv noProxyUpper("NO_PROXY", "");
  ScopedEnv https("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  asio::io_context io;
  Client client(io.get_executor(), settingsFor(srv));
  Answer a = test::run(io, client.processCheckResult({"h", "s", 0, "OK", "h", 1, 2, 60}));
  EXPECT_TRUE(a.delivered()) << a.text;
  EXPECT_EQ(proxy.head().rfind("CONNECT ", 0), 0u) << proxy.head();
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(Proxy, NoProxyNamesAHostDialledDirectly) {
  ScriptedHttpsServer srv("scripted-core", {ScriptedHttpsServer::answer(200, kDelivered)});
  uint16_t dead = 0;
  ::close(listenLoopback(&dead));  // a proxy nobody answers for
  ScopedEnv https("https_proxy", "http://127.0.0.1:" + std::to_string(dead));
  // Names both the dialled address and the server name, so the test does not depend on which one
  // the client puts in its URL.
  ScopedEnv noProxy("no_proxy", "127.0.0.1,scripted-core");
  asio::io_context io;
  Client client(io.get_executor(), settingsFor(srv));
  Answer a = test::run(io, client.processCheckResult({"h", "s", 0, "OK", "h", 1, 2, 60}));
  EXPECT_TRUE(a.delivered()) << a.text;
}

}  // namespace
}  // namespace ostrell::icinga
