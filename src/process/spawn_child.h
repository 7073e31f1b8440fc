#pragma once
// The child side of spawning: a clone that shares the agent's memory until it
// execs, so starting a check costs the same whatever the agent's size. A
// child that switches user runs beside the agent, never waited for, since
// that user may stop it before it execs.
// Private to spawn.cpp (tests use the seam below).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

namespace ostrell::exec {

// Everything the child needs, prepared by the parent: the child may not
// allocate or call anything but raw system calls.
struct ChildSetup {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workDir = nullptr;  // null: stay in the agent's directory
  bool switchUser = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int stdinFd = -1;  // all three above 2
  int stdoutFd = -1;
  int stderrFd = -1;
  // The descriptor limit the agent was started with, given back to the check
  // when the agent raised its own (programs that use select() need the low one).
  bool restoreNoFile = false;
  struct {
    unsigned long long cur, max;
  } noFile{};
  // The cgroup the child is born in (an O_PATH descriptor of its
  // directory); -1: the agent's own. Born there through clone3, so not one
  // instruction of the check runs outside it.
  int cgroupFd = -1;
};

// A seam for tests: a child that switches user sleeps this long right before
// exec, which widens the window in which the check's user can stop it.
// Set before the spawning thread starts; zero in the agent.
inline std::chrono::milliseconds childPauseBeforeExec{0};

enum class ChildStep { none, signals, setpgid, stdio, setgroups, setgid, setuid, chdir, exec };

// Written by the child before it exits; the parent reads it once it resumes,
// or for a child beside it, once it has reaped the child.
struct ChildFailure {
  ChildStep step = ChildStep::none;
  int err = 0;
};

// The stack of a child that runs beside the agent, from a pool of the
// spawning thread. The child runs on it, and reads the setup, the strings it
// points to and writes `failure`, until it has exec'd or ended: keep all of
// them until the child is reaped.
class BesideStack {
 public:
  static std::optional<BesideStack> take();  // none with errno set
  BesideStack(BesideStack&& o) noexcept;
  BesideStack& operator=(BesideStack&& o) noexcept;
  ~BesideStack() { release(); }

 private:
  BesideStack() = default;
  void release();
  friend std::expected<pid_t, int> spawnChild(const ChildSetup&, ChildFailure&, BesideStack*);
  void* map_ = nullptr;
  size_t size_ = 0;
};

// Starts the child. With `setup.cgroupFd`, through clone3 into that cgroup
// (an error when the kernel cannot: ENOSYS before 5.7). Without `beside`, returns once the child has exec'd or
// given up (`failure` then names the step and errno). With it, the child runs
// on that stack and the call returns at once; `failure` is written by the
// time the child is reaped. The error is the clone errno.
std::expected<pid_t, int> spawnChild(const ChildSetup& setup, ChildFailure& failure, BesideStack* beside = nullptr);

}  // namespace ostrell::exec
