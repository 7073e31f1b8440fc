#pragma once
// A monitoring core (Icinga 2, Nagios 4) run by a test in the foreground: its
// output into a file, ended by its PID (SIGTERM, then SIGKILL after a bounded
// wait). Shared by the starters of each core.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ostrell::testing {

class CoreProcess {
 public:
  CoreProcess() = default;
  ~CoreProcess() { stop(); }
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // Starts argv (argv[0] a path) with standard input from /dev/null and both
  // outputs appended to `outFile`. False (and a test failure) when it could not.
  bool start(const std::vector<std::string>& argv, const std::string& outFile);
  bool running();
  pid_t pid() const { return pid_; }
  // SIGTERM, at most 10 s, then SIGKILL. Safe to call more than once.
  void stop();

 private:
  pid_t pid_ = -1;
};

// Reads a whole file; empty when it cannot.
std::string readWhole(const std::string& path);

// Polls `ready` every 50 ms until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit);

}  // namespace ostrell::testing
