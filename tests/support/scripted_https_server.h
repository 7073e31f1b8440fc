#pragma once
// An HTTPS server of our own that answers from a script, for the answers a
// real Icinga 2 never gives on demand: a 200 whose body is not the API's, a
// stalled answer, a connection cut in the middle of one. It makes its own
// key and self-signed certificate for `name` (certPem() is the CA a client
// trusts), listens on 127.0.0.1 at port 0 and serves connections one after
// the other on its own thread, one scripted step per request read.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrell::testing {

class ScriptedHttpsServer {
 public:
  struct Step {
    enum Kind { Reply, Stall, Cut } kind = Reply;
    std::string bytes;  // Reply: written whole; Cut: written, then the connection is closed
  };
  static Step reply(std::string bytes) { return {Step::Reply, std::move(bytes)}; }
  // A complete HTTP/1.1 answer with this status and JSON body.
  static Step answer(int status, std::string body);
  static Step stall() { return {Step::Stall, {}}; }
  static Step cut(std::string partial) { return {Step::Cut, std::move(partial)}; }

  ScriptedHttpsServer(std::string name, std::vector<Step> steps);
  ~ScriptedHttpsServer();
  ScriptedHttpsServer(const ScriptedHttpsServer&) = delete;
  ScriptedHttpsServer& operator=(const ScriptedHttpsServer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& certPem() const { return certPem_; }
  // Each request as read: head and body.
  std::vector<std::string> requests() const;
  size_t connections() const { return connections_; }
  void finish();

 private:
  void serve();
  std::vector<Step> steps_;
  std::string certPem_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

}  // namespace ostrell::testing
