#pragma once
// The child side of spawning. A child that keeps the agent's user shares the
// agent's memory until it execs, so that start costs the same whatever the
// agent's size; a child that switches user is a copy the agent never waits
// for, since that user may stop it before it execs.
// Private to spawn.cpp (tests use the seam below).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>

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
  // For a user switch, above 2 and close-on-exec (else -1): the child is
  // started as a copy of the agent and the call returns at once; a failure
  // comes as one ChildFailure written here, and end of file without one
  // means it exec'd.
  int reportFd = -1;
  // The descriptor limit the agent was started with, given back to the check
  // when the agent raised its own (programs that use select() need the low one).
  bool restoreNoFile = false;
  struct {
    unsigned long long cur, max;
  } noFile{};
};

// A seam for tests: a child that switches user sleeps this long right before
// exec, which widens the window in which the check's user can stop it.
// Set before the spawning thread starts; zero in the agent.
inline std::chrono::milliseconds childPauseBeforeExec{0};

enum class ChildStep { none, signals, setpgid, stdio, setgroups, setgid, setuid, chdir, exec };

// Written by the child before it exits: into shared memory, which the parent
// reads once it resumes, or into `reportFd`.
struct ChildFailure {
  ChildStep step = ChildStep::none;
  int err = 0;
};

// Starts the child. Without `reportFd`, returns once the child has exec'd or
// given up (`failure` then names the step and errno); with it, returns at
// once and `failure` is untouched. The error is the clone errno.
std::expected<pid_t, int> spawnChild(const ChildSetup& setup, ChildFailure& failure);

}  // namespace ostrell::exec
