#pragma once
// A private instance of Debian's NSCA-NG server for tests. It listens on
// 127.0.0.1 at a free port, writes the commands it accepts into a FIFO that a
// thread of ours drains into lines, and runs in a temporary directory of its
// own that stop() removes. The server is ended by its PID.
//
//   auto srv = NscaNgServer::start();
//   ... connect to 127.0.0.1:srv->port() as srv->identity with srv->psk ...
//   ASSERT_TRUE(srv->waitForLines(1, 5s));
//   EXPECT_EQ(srv->lines()[0], "[1700000000] PROCESS_SERVICE_CHECK_RESULT;...");
//
// lines() and waitForLines() may be called from any thread.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrell::testing {

class NscaNgServer {
 public:
  // One `authorize` block. Patterns are the server's POSIX extended regular
  // expressions, anchored at both ends by the server; an empty list leaves
  // the setting out, which forbids that kind of command.
  struct Identity {
    std::string name;      // "*" is the server's fallback for any identity
    std::string password;  // empty: a random one is drawn
    std::vector<std::string> hosts{".*"};
    std::vector<std::string> services{".*"};
    std::vector<std::string> commands{".*"};
  };
  struct Options {
    // Empty: one block for "*" that allows everything.
    std::vector<Identity> identities;
    int logLevel = 4;         // 4 logs every protocol message on stderr
    double idleTimeout = 60;  // the server's own idle limit, seconds
    uint16_t port = 0;        // 0: a free port; else this one (a server back after an outage)
    // Where it listens: loopback answers all of 127/8, so two servers may
    // share a port on 127.0.0.1 and 127.0.0.2.
    std::string address = "127.0.0.1";
    // Where the server writes the commands it accepts; empty: a FIFO of the
    // fixture's own, drained into lines(). Else (a core's command pipe, say)
    // lines() stays empty.
    std::string commandFile = {};
  };

  // Starts the server and waits until it accepts connections. Null on
  // failure; the reason is reported through a GoogleTest failure.
  static std::unique_ptr<NscaNgServer> start(Options opts);
  static std::unique_ptr<NscaNgServer> start() { return start(Options{}); }
  ~NscaNgServer();
  NscaNgServer(const NscaNgServer&) = delete;
  NscaNgServer& operator=(const NscaNgServer&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Each command line the server wrote to its command file, without the line feed.
  std::vector<std::string> lines() const;
  // lines(), with each "PROCESS_FILE;<path>;1" that the server writes for a
  // long command replaced by the command lines of that file.
  std::vector<std::string> commands() const;
  // Waits until at least n lines arrived or the time is up.
  bool waitForLines(size_t n, std::chrono::milliseconds limit) const;
  // What the server wrote on stderr so far.
  std::string serverLog() const;
  // Ends the server (SIGTERM, then SIGKILL after a grace period) and removes
  // the temporary directory. Safe to call more than once.
  void stop();

  // The credentials of the first identity: its name and password.
  std::string identity;
  std::string psk;
  // The password of every identity, in the order given.
  std::vector<Identity> identities;

 private:
  NscaNgServer() = default;
  bool launch(const Options& opts);
  void drain();

  std::string dir_;
  std::string fifo_;
  std::string logFile_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int fifoFd_ = -1;
  int wakeFd_ = -1;
  std::thread drainer_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
  std::string partial_;             // drainer thread only
};

}  // namespace ostrell::testing
