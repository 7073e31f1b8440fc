#pragma once
// Starts a check program as a child process and waits for it on the loop
// (pidfd), capturing both outputs. Spawning never copies the agent's memory.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "process/process_desc.h"

namespace ostrell::exec {

// At most this much of each output stream is kept; the rest is read and dropped.
inline constexpr size_t kMaxCapture = 4u << 20;

// A seam for tests: an abandoned run's child is not killed, so that it
// stands for one SIGKILL cannot end at once (stuck in the kernel). False in
// the agent.
inline std::atomic<bool> childKillSkippedForTest{false};

// How long a run may take. Tests shorten the graces.
struct RunLimits {
  // None: the check may run for ever. When it is up, the check's process
  // group gets SIGTERM, and SIGKILL `killGrace` later if anything is left.
  std::optional<std::chrono::nanoseconds> timeout;
  std::chrono::milliseconds killGrace = std::chrono::seconds(5);
  // Once the check's own process has ended, its pipes are read this much
  // longer: a background child that keeps them open must not hold the run.
  std::chrono::milliseconds outputGrace = std::chrono::seconds(2);
  // The check's cgroup: an O_PATH descriptor of its directory, held by the
  // caller for the run; -1: none. With it the run gets a cgroup of its own
  // below it (process/cgroup_run.h) and the check is born there; a timeout
  // signals every process in the run's cgroup (SIGTERM to each, then
  // cgroup.kill after `killGrace`), and what is left there once the check's
  // own process has ended and its output has drained is killed too, unless
  // `keepProcesses`. Other runs of the check, in cgroups of their own, are
  // never touched. The run's cgroup is removed when the run is over (kept
  // processes keep it until a later sweep).
  int cgroup = -1;
  bool keepProcesses = false;
  // Count the memory limit's kills (memory.events) and the times the
  // process limit refused a fork (pids.events) during the run.
  bool watchMemory = false;
  bool watchPids = false;
};

struct ProcessResult {
  int exitCode = -1;         // 0..255 when it exited; -1 for a signal or a failed start
  std::optional<Error> err;  // none for exit 0; "exit status N", "signal: killed", or the start error
  bool started = false;
  std::string out;     // captured standard output
  std::string errOut;  // captured standard error
  bool outTruncated = false;
  bool errTruncated = false;
  bool timedOut = false;  // the timeout ended the run; exitCode and err tell how the process died
  // With a cgroup: the processes the timeout ended (the check's own among
  // them), and those the run left behind that were ended after it.
  size_t timeoutEnded = 0;
  size_t leftoversEnded = 0;
  uint64_t memoryKills = 0;  // the memory limit's kills of the run's processes
  uint64_t pidsRefused = 0;  // forks the process limit refused during the run
};

// Raises the agent's soft descriptor limit to its hard limit: every check in
// flight holds three descriptors and a session one more, so the usual soft
// limit of 1024 would cap the agent at a few hundred checks running at once.
// Checks are started with the limit the agent had before.
void raiseNoFileLimit();

// Whoever installs, removes or ignores a signal handler calls this: a check's
// program starts with the signals the agent handles or ignores set back to
// their default, and which those are is kept between starts (looked at
// again at least once a second all the same).
void signalDispositionsChanged();

// Starts `d` in a process group of its own (and in a cgroup of its own below `limits.cgroup`) and waits for it to end,
// within `limits`. Never throws. `d` is read until the awaitable completes, so it must outlive the co_await. If the
// coroutine is destroyed first, the group is killed and the child reaped.
asio::awaitable<ProcessResult> runProcess(asio::any_io_executor ex, const ProcessDesc& d, RunLimits limits = {});

}  // namespace ostrell::exec
