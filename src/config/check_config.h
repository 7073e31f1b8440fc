#pragma once
// One check definition: what a definition file says, completed by setup.
// Read-only once setup has finished; several runners and generations may
// read it at once. What a run changes (the run lock, the user to switch to,
// the captured output) belongs to the check's runner (schedule/runner.h).
// Optional fields keep absent and present-but-empty apart all the way through.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/argument_list.h"
#include "config/icinga2_config.h"
#include "config/nscang_config.h"

namespace ostrell::config {

struct Config;

struct Env {
  std::string Key;
  std::string Value;
};

// A signed count of nanoseconds, written as duration text ("5s", "1m30s").
struct CheckDuration {
  int64_t ns = 0;

  std::string MarshalText() const;
  // Stores the value only when the text parses; otherwise leaves it as it
  // was and returns the parser's error.
  Result<> UnmarshalText(std::string_view text);
};

// The longest delay or timeout a check may have: 100 years of 365 days.
// A schedule adds it to the steady clock, whose signed 64-bit count of
// nanoseconds since boot runs out after about 292 years.
inline constexpr int64_t kMaxCheckWait = int64_t{876'000} * 3'600'000'000'000;

// Duration text for a check's delay or timeout: parseDuration's, and a wait
// beyond kMaxCheckWait is refused:
//   duration "300y" is longer than 876000h0m0s (100 years), the longest a check may wait
Result<CheckDuration> parseCheckDuration(std::string_view text);

// Why `value` cannot be a field of the core's external command (a host or
// service name), ending with `fix`; empty when it can.
std::string commandFieldProblem(std::string_view value, std::string_view fix);

// How a load treats the machine. A check (`ostrell -t`, `ostrell --run`)
// reads exactly what a start reads but writes nothing: no default file and
// example tree, no check directory and no working directories.
enum class LoadMode { Start, Check };

struct CheckConfig {
  // From the definition file, in declaration order but for the two switches,
  // kept together.
  std::string Name;
  std::optional<std::string> HostOverride;
  std::string CheckType;
  bool isHost() const { return CheckType == "host"; }  // else a service
  // Absent until setup; after setup either the check's own merged record or
  // the agent's record itself (shared).
  std::shared_ptr<NscaNgConfig> NscaConfig;
  // The agent's [Icinga2] table (shared) when it has one: the check's
  // results go there instead of to NSCA-NG.
  std::shared_ptr<const Icinga2Config> Icinga2;
  std::string Executable;
  bool Disabled = false;
  bool AddEnv = false;
  // The records in one block (argument_list.h); absent when the file has none.
  std::optional<ArgumentList> Arguments;
  // The program's arguments as they reach it, one element each, with no
  // prefix, separator or quoting added; set instead of Arguments, never
  // beside it.
  std::optional<std::vector<std::string>> Argv;
  std::optional<std::string> Username;
  std::optional<std::vector<std::optional<Env>>> Environ;
  std::optional<std::string> WorkingDir;
  std::optional<CheckDuration> Delay;
  std::optional<std::vector<int64_t>> AcceptableReturns;
  // How long one run may take; absent after setup means no limit.
  std::optional<CheckDuration> Timeout;
  // Limits of the check's cgroup, as written: a size ("64MiB"), a count, a
  // share of one CPU ("0.5", "50%"). Absent: the agent file's [Cgroups]
  // default. Set only where the agent runs checks in cgroups.
  std::optional<std::string> MemoryMax;
  std::optional<int64_t> PidsMax;
  std::optional<std::string> CpuMax;
  // Processes a run leaves behind in its cgroup stay (a plugin that starts
  // a daemon on purpose); otherwise they are ended once the run is over.
  bool KeepProcesses = false;

  // Set by the loader.
  std::string configPath;
  // The limits above as setup read them (the check's own or the agent's
  // default); none: no limit.
  std::optional<uint64_t> memoryLimit;
  std::optional<int64_t> pidsLimit;
  std::optional<double> cpuLimit;

  // Prepares a freshly parsed definition against the configuration that
  // loads it (defaults, user, working directory, NSCA-NG merge) and
  // validates it. Called once, before the record is shared. `conf` is only
  // read here; the record keeps no link to it.
  Result<> setup(const Config& conf);
  // Under LoadMode::Check a missing working directory passes, since a start
  // would create it before validating.
  Result<> validate(LoadMode mode = LoadMode::Start) const;

 private:
  // The agent's CheckTimeout for a check without its own; refuses a limit
  // that is not positive.
  Result<> setupTimeout(const Config& conf);
  // The cgroup limits, the agent's defaults for those the check leaves out.
  Result<> setupLimits(const Config& conf);
};

}  // namespace ostrell::config
