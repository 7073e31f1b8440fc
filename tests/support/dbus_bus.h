#pragma once
// A private D-Bus daemon with a scripted systemd manager on it
// (fake_systemd.py), for installation tests. Everything lives in a fresh
// temporary directory that is removed, with both processes, on destruction.

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostrell::testing {

class FakeSystemdBus {
 public:
  // `stateJson` is the manager's script (see fake_systemd.py).
  explicit FakeSystemdBus(const std::string& stateJson);
  ~FakeSystemdBus();
  FakeSystemdBus(const FakeSystemdBus&) = delete;
  FakeSystemdBus& operator=(const FakeSystemdBus&) = delete;

  // Empty when both processes run; else what went wrong.
  const std::string& error() const { return error_; }
  // For DBUS_SYSTEM_BUS_ADDRESS.
  std::string address() const { return "unix:path=" + dir_ + "/bus"; }
  const std::string& dir() const { return dir_; }
  // Where the manager appends one line per StartUnit, StopUnit and Reload.
  std::string recordPath() const { return dir_ + "/calls"; }
  std::vector<std::string> calls() const;

 private:
  std::string dir_;
  std::string error_;
  pid_t daemon_ = -1;
  pid_t manager_ = -1;
};

// Reads a file's lines (none when it is missing).
std::vector<std::string> readLines(const std::string& path);
// Ends a child we started: SIGTERM, then SIGKILL after a bounded wait.
void endChild(pid_t pid);
// Waits at most `seconds` for the child; its wait status, or -1 after killing it.
int waitChild(pid_t pid, int seconds);

}  // namespace ostrell::testing
