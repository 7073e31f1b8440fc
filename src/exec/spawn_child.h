#pragma once
// The child side of spawning: a clone that shares the agent's memory until it
// execs, so starting a check costs the same whatever the agent's size.
// Private to spawn.cpp.

#include <sys/types.h>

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
  // The descriptor limit the agent was started with, given back to the check
  // when the agent raised its own (programs that use select() need the low one).
  bool restoreNoFile = false;
  struct {
    unsigned long long cur, max;
  } noFile{};
};

enum class ChildStep { none, signals, setpgid, stdio, setgroups, setgid, setuid, chdir, exec };

// Written by the child before it exits, read by the parent once it resumes.
struct ChildFailure {
  ChildStep step = ChildStep::none;
  int err = 0;
};

// Starts the child and returns once it has exec'd or given up (`failure`
// then names the step and errno). The error is the clone errno.
std::expected<pid_t, int> spawnChild(const ChildSetup& setup, ChildFailure& failure);

}  // namespace ostrell::exec
