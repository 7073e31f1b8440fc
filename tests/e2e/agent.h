#pragma once
// Runs the real `ostrell` binary for end-to-end tests, in a private mount
// namespace of its own: /var/log is our temporary directory (so the agent's
// log file lands there, apart from other tests), /run/systemd is empty, and
// /run/systemd/system exists only when a test asks for systemd. A test may
// also give the agent a /run of its own, for what it creates there.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrell::e2e {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content, int mode = 0600) const;

 private:
  std::string path_;
};

class Agent {
 public:
  struct Options {
    std::string conf;          // passed as -c=PATH
    bool systemd = false;      // make /run/systemd/system
    std::string notifySocket;  // NOTIFY_SOCKET, when not empty
    // /run (and so /var/run) is an empty tmpfs of the agent's own, so what the
    // agent makes there (its control socket) never meets another agent's.
    bool privateRun = true;
    // WATCHDOG_USEC, and WATCHDOG_PID ("self": the agent's), when not empty.
    std::string watchdogUsec{};
    std::string watchdogPid{};
  };
  Agent(const TempDir& dir, Options opts);
  ~Agent();  // kills the agent if it still runs

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the exit; -1 when it did not end within the limit. Exit status, or 128+signal.
  int wait(std::chrono::milliseconds limit);
  std::string log() const;
  size_t count(const std::string& needle) const;
  bool waitFor(const std::string& needle, size_t n, std::chrono::milliseconds limit) const;
  std::string output() const;  // standard output and error

 private:
  std::string logDir_;
  std::string outFile_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A datagram socket that collects systemd notifications.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  const std::string& path() const { return path_; }
  std::vector<std::string> read();  // everything received so far, in order

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> got_;
};

// Children of `pid` (from /proc), and the number of its open descriptors.
std::vector<pid_t> childrenOf(pid_t pid);
int openFds(pid_t pid);
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit);
// The lines that carry the check `name` (";name;" in the command).
std::vector<std::string> linesNaming(const std::vector<std::string>& lines, const std::string& name);

}  // namespace ostrell::e2e
