#pragma once
// A run's own cgroup: a leaf below its check's cgroup (`checks/<safe
// name>/run-<n>`), made just before the spawn and removed when the run is
// over. Two runs of one check that overlap (a reload while a slow run is
// still going) each end only what is theirs; the check's limits stay on
// the check's cgroup and bound its runs together. The leaf is owned by the
// run (runProcess) that made it; while it lives its name is on a list of
// the agent's runs in progress, which no sweep removes.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ostrell::exec {

class RunCgroup {
 public:
  // Makes a fresh leaf below the check's cgroup `check` (an O_PATH
  // descriptor held by the caller). First removes the empty leaves earlier
  // runs of the check left there (kept processes that have ended since, a
  // leaf still busy when its run ended); never one of a run in progress.
  static Result<RunCgroup> make(int check);

  RunCgroup(RunCgroup&& o) noexcept;
  RunCgroup& operator=(RunCgroup&&) = delete;
  RunCgroup(const RunCgroup&) = delete;
  ~RunCgroup();

  // The leaf (O_PATH), for CLONE_INTO_CGROUP, signals and its counters.
  int fd() const { return leaf_.get(); }
  const std::string& name() const { return name_; }

  // Removes the leaf if nothing is left in it; true once it is gone. A leaf
  // that still holds processes stays (for a later sweep).
  bool remove();

 private:
  RunCgroup(int check, UniqueFd leaf, std::string name);
  int check_ = -1;
  UniqueFd leaf_;
  std::string name_;
  bool removed_ = false;
};

// Whether `name` is the leaf of a run in progress in this agent.
bool runCgroupLive(std::string_view name);

// Removes every leaf below the check's cgroup `check` that is empty and
// not a run's in progress. Looks at a bounded number of entries.
void sweepRunCgroups(int check);

}  // namespace ostrell::exec
