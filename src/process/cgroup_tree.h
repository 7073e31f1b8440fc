#pragma once
// The cgroups the agent runs its checks in: a base cgroup (the agent's own
// when systemd delegated it or the agent was started by hand in one, else
// `[Cgroups] Parent`), `checks/` below it, one cgroup per check below
// that (`checks/<safe name>`, the same name across reloads and restarts),
// which holds the check's limits, and below it a cgroup of each of its
// runs (`checks/<safe name>/run-<n>`, made and removed by the run:
// process/cgroup_run.h).
// The tree owns the descriptors of the base and of `checks/` for the agent
// run; every cgroup below is reached relative to them, never by path.
// Knows no check definition and no log: the caller logs what it reports.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace ostrell::exec {

// What the agent file says about cgroups.
struct CgroupSettings {
  bool enabled = true;
  // A cgroup of the v2 hierarchy ("/ostrell"), given as it is seen from the
  // hierarchy's root; empty: the agent decides.
  std::string parent;
  // Where a start tells whether systemd runs the system; a test points
  // it elsewhere.
  std::string systemdDir = "/run/systemd/system";
};

// A check's limits as its cgroup files take them. None: no limit ("max").
struct CgroupLimits {
  std::optional<uint64_t> memoryMax;  // bytes
  std::optional<int64_t> pidsMax;
  std::optional<double> cpuMax;  // a share of one CPU: 0.5 is half of one
  bool any() const { return memoryMax || pidsMax || cpuMax; }
};

// The controller a limit needs, by the limit's definition key.
struct LimitController {
  const char* key;         // "memory_max"
  const char* controller;  // "memory"
};
inline constexpr LimitController kLimitControllers[] = {
    {"memory_max", "memory"}, {"pids_max", "pids"}, {"cpu_max", "cpu"}};

class CgroupTree {
 public:
  // Sets up the tree as `s` asks: finds the v2 hierarchy, decides the base,
  // moves the agent into a leaf of its own when the base is its own cgroup,
  // makes `checks/`, and enables the limits' controllers for it where the
  // base has them. The error says why the agent runs without cgroups.
  static Result<std::unique_ptr<CgroupTree>> open(const CgroupSettings& s);

  // What `open` would find, without writing anything (`ostrell -t`): the
  // base and the limits' controllers it offers.
  struct Probe {
    std::string path;
    std::vector<std::string> controllers;
    std::string listed;  // its cgroup.controllers as it reads
  };
  static Result<Probe> probe(const CgroupSettings& s);

  // The base as seen from the hierarchy's root ("/system.slice/ostrell.service").
  const std::string& path() const { return path_; }
  // Whether the agent moved itself into `<base>/agent`.
  bool movedAgent() const { return movedAgent_; }
  // Whether the controller is enabled for the checks' cgroups.
  bool has(std::string_view controller) const;
  const std::vector<std::string>& controllers() const { return controllers_; }

  // The directory (O_PATH) of `check`'s cgroup, made when missing, with the
  // controllers of the limits enabled for its runs' cgroups.
  Result<UniqueFd> group(std::string_view check) const;

  // Empties (cgroup.kill) and removes every check cgroup whose safe name is
  // not in `keep`, its runs' cgroups first; with `endProcesses` false, only
  // the empty ones go and a run in progress keeps its own. Waits at most
  // about a second in all for killed processes to leave. Returns how many
  // processes were ended.
  size_t prune(const std::unordered_set<std::string>& keep, bool endProcesses) const;

  // At the stop: ends and removes every check cgroup, then `checks/` itself.
  // Returns how many processes were ended.
  size_t removeAll() const;

  // The directory name of a check's cgroup: letters, digits, '-' and '_'
  // as they are, every other byte as %XX; a name longer than a directory
  // entry may be is cut and ends in a hash of the whole.
  static std::string safeName(std::string_view check);

 private:
  CgroupTree() = default;
  UniqueFd base_;
  UniqueFd checks_;
  std::string path_;
  bool movedAgent_ = false;
  std::vector<std::string> controllers_;
};

// Writes `limits` into the cgroup `dir` for the `controllers` enabled there:
// a limit that is not set is written as "max", so one dropped by a reload
// is lifted. The first failure, naming the file.
Result<> writeLimits(const std::vector<std::string>& controllers, int dir, const CgroupLimits& limits);

// The text of a memory limit for messages: "64 MiB", "1.5 GiB", "1000 bytes".
std::string memoryText(uint64_t bytes);

}  // namespace ostrell::exec
