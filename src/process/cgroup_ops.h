#pragma once
// What the agent does to one cgroup v2 directory, held by an O_PATH
// descriptor: read its processes, signal them, end them all, read its event
// counters, write a limit. Every file is opened relative to that descriptor
// without following links, so no path is walked again once the directory
// is held. Plain calls that never block beyond the system calls themselves.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace ostrell::exec {

// At most this many process IDs are read from one cgroup.procs: the
// process limit of a fork loop without `pids_max` is the machine's.
inline constexpr size_t kMaxCgroupProcs = 65536;

// The processes of the cgroup `dir` (at most kMaxCgroupProcs); empty when
// the file cannot be read.
std::vector<pid_t> cgroupProcs(int dir);

// The processes a kill met, each counted once however often it was seen.
struct EndedTally {
  std::unordered_set<pid_t> ids;
  size_t count() const { return ids.size(); }
};

// Sends `sig` to every process of `dir`; each goes into `tally`.
void signalCgroup(int dir, int sig, EndedTally& tally);

// Ends every process of `dir` with SIGKILL. With `removing` (the cgroup
// goes next) through `cgroup.kill` where the kernel has it (5.14). Else, and
// for a cgroup that runs checks again, the cgroup is frozen (no fork can
// outrun the kill), each process gets SIGKILL, looked at again a bounded
// number of times, and the cgroup is thawed: on the kernels we met (6.18),
// once `cgroup.kill` was written, every child later born into that cgroup
// through CLONE_INTO_CGROUP is killed at birth. Each process seen goes into
// `tally`.
void killCgroup(int dir, EndedTally& tally, bool removing = false);

// Whether `dir` or a cgroup below it holds a process (cgroup.events).
// False when the file cannot be read.
bool cgroupPopulated(int dir);

// The counter `key` of a flat keyed file ("oom_kill" of memory.events,
// "max" of pids.events); none when the file or the key is missing.
std::optional<uint64_t> cgroupCounter(int dir, const char* file, std::string_view key);

// Writes `value` into the interface file `file` of `dir` (which must exist:
// nothing is created).
Result<> writeCgroupFile(int dir, const char* file, std::string_view value);

// Reads a small interface file (at most 64 KiB); none when it cannot be read.
std::optional<std::string> readCgroupFile(int dir, const char* file);

}  // namespace ostrell::exec
