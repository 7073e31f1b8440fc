#pragma once
// One check definition: what a definition file says, plus the run-time
// fields its runner owns. Optional fields keep absent and present-but-empty
// apart all the way through.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/nscang_config.h"

namespace ostrell::config {

struct Config;

struct Argument {
  std::string Switch;
  std::string Type;
  std::optional<std::string> Value;
  bool NoValueQuoting = false;
  std::optional<std::string> Separator;
};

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
  MaybeError UnmarshalText(std::string_view text);
};

// "missing parent Config object in CheckConfig"
const Error& ErrOrphan();

struct CheckConfig {
  // From the definition file, in declaration order.
  std::string XMLName;
  std::string Name;
  std::optional<std::string> HostOverride;
  std::string CheckType;
  // Absent until setup; after setup either the check's own merged record or
  // the agent's record itself (shared).
  std::shared_ptr<NscaNgConfig> NscaConfig;
  std::string Executable;
  bool Disabled = false;
  std::optional<std::vector<std::optional<Argument>>> Arguments;
  std::optional<std::string> Username;
  std::optional<std::vector<std::optional<Env>>> Environ;
  bool AddEnv = false;
  std::optional<std::string> WorkingDir;
  std::optional<CheckDuration> Delay;
  std::optional<std::vector<int64_t>> AcceptableReturns;

  // Set by the loader.
  std::string configPath;
  Config* conf = nullptr;  // the Config that loaded the check; outlives the check

  // Run-time fields.
  std::atomic<bool> runLock{false};  // only ever tried: tryLock()/unlock()
  uint32_t euid = 0;
  uint32_t egid = 0;
  bool amRoot = false;
  std::string stdoutBuf;  // output of the latest run
  std::string stderrBuf;

  bool tryLock() {
    bool expected = false;
    return runLock.compare_exchange_strong(expected, true);
  }
  void unlock() { runLock.store(false); }

  // Prepares a freshly parsed definition (defaults, user, working directory,
  // NSCA-NG merge) and validates it. Called once, before the runner starts.
  MaybeError setup();
  MaybeError Validate() const;
};

}  // namespace ostrell::config
