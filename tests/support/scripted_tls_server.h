#pragma once
// A TLS-PSK server of our own that answers from a script, for the replies and
// misbehaviours a real NSCA-NG server does not produce on demand. It listens on
// 127.0.0.1 at port 0, serves one connection on its own thread, and records
// every chunk the client sent (one TLS record each, which is one client write).
//
//   ScriptedTlsServer srv({.steps = {reply("MOIN 1"), reply("OKAY"), close()}});
//   ... client connects to 127.0.0.1:srv.port() ...
//   srv.finish();  // joins the thread
//   srv.received() -> {"MOIN 1 <uuid>\r\n", "PUSH 87\r\n", "[...]...\n"}

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrell::testing {

class ScriptedTlsServer {
 public:
  struct Step {
    enum Kind { Reply, Stall, Close } kind = Reply;
    std::string bytes;               // for Reply
    std::vector<std::string> later;  // for Reply: more records, each after a short pause
  };
  static Step reply(std::string bytes) { return {Step::Reply, std::move(bytes), {}}; }
  // One reply written as several TLS records that arrive apart.
  static Step records(std::string first, std::vector<std::string> later) {
    return {Step::Reply, std::move(first), std::move(later)};
  }
  static Step stall() { return {Step::Stall, {}, {}}; }  // read on, never answer
  static Step close() { return {Step::Close, {}, {}}; }  // drop the connection at once

  struct Options {
    std::string identity = "ostrell-test";
    std::string psk = "scripted-secret";
    std::string hint;  // non-empty: offered in a server key exchange
    // Answers in order, one per chunk the client sends; after the last step
    // the server keeps reading until the client goes away.
    std::vector<Step> steps;
    // With nothing scripted, a stall right after the handshake.
    bool stallAfterHandshake = false;
    // Steps for the connections after the first, one list each, in order;
    // each is accepted once the one before it has ended.
    std::vector<std::vector<Step>> nextSessions;
  };

  explicit ScriptedTlsServer(Options opts);
  ~ScriptedTlsServer();
  ScriptedTlsServer(const ScriptedTlsServer&) = delete;
  ScriptedTlsServer& operator=(const ScriptedTlsServer&) = delete;

  uint16_t port() const { return port_; }
  // Stops serving and waits for the thread. Safe to call more than once.
  void finish();
  std::vector<std::string> received() const;
  bool handshakeDone() const { return handshakeDone_; }
  std::string identitySeen() const;
  std::string failure() const;  // the server side's own error, if any

 private:
  void serve();
  // Serves one accepted connection from `steps`; false when serving must stop.
  bool serveOne(int fd, const std::vector<Step>& steps, std::chrono::steady_clock::time_point deadline,
                const std::function<void(std::string)>& fail);
  Options opts_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> handshakeDone_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;  // guarded by mu_
  std::string identitySeen_;           // guarded by mu_
  std::string failure_;                // guarded by mu_
};

// Reads the first TLS record a client sends to a plain TCP listener and
// closes the connection; for looking at the client hello.
class HelloCatcher {
 public:
  explicit HelloCatcher(bool ipv6 = false);
  ~HelloCatcher();
  uint16_t port() const { return port_; }
  bool ok() const { return listenFd_ >= 0; }
  // The client hello's handshake body, empty when none came in time.
  std::string waitHello(std::chrono::milliseconds limit);

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace ostrell::testing
