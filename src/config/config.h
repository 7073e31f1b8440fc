#pragma once
// The agent configuration: one per configuration generation. Built by
// NewConfig (off the loop) and read-only once handed over. It is data only:
// the signal queues (`stopChan`, `reloadChan`) and the count of runs in
// progress (`checkHolds`) belong to the supervisor (schedule/supervisor.h), and
// the logger is handed to the operations that log.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/spool_defaults.h"
#include "config/check_config.h"
#include "config/icinga2_config.h"
#include "config/nscang_config.h"
#include "log/logger.h"

namespace ostrell::config {

inline constexpr const char* kDefaultConfPath = "/etc/ostrell/ostrell.conf";
inline constexpr int64_t kDefaultMaxConcurrent = 256;
// The service units' RuntimeDirectory holds it.
inline constexpr const char* kDefaultControlSocket = "/run/ostrell/control.sock";

// "missing logger when setting up Config"
const Error& ErrNoLog();

// The built-in default configuration text.
std::string_view dfltConfBytes();

// A check definition file that did not load, and why.
struct LoadProblem {
  std::string path;
  Error err;
};

// The [Spool] table: where results wait while their server is away, and how
// much of them to keep. No spool unless Dir is set.
struct SpoolConfig {
  std::string Dir;                            // absolute, cleaned
  uint64_t MaxSize = spool::kDefaultMaxSize;  // bytes of queued result lines
  int64_t MaxAge = spool::kDefaultMaxAgeNs;   // nanoseconds
  double ReplayRate = 0;                      // results per second per destination; 0: no pace
  // `Replay`: "all" (every queued result, in order) or "newest" (of those
  // made more than ReplayAllWithin ago, only the newest of each check).
  bool ReplayNewest = false;
  int64_t ReplayAllWithin = int64_t{600} * 1'000'000'000;  // nanoseconds
};

// The [Health] table: the agent's own result, sent every Interval to the
// agent's server as a service of its host. Off while Service is empty.
struct HealthConfig {
  std::string Service;
  CheckDuration Interval{60'000'000'000};
};

// How results travel to their servers, from the [NSCA] table: `KeepAlive`
// keeps a destination's session open for later results (zero: a session per
// result); `Sessions` is how many such sessions a destination may have at
// once.
inline constexpr int64_t kDefaultSessions = 4;
inline constexpr int64_t kMaxSessions = 64;
struct DeliveryConfig {
  int64_t KeepAlive = 0;  // nanoseconds
  int64_t Sessions = kDefaultSessions;
  bool operator==(const DeliveryConfig&) const = default;
};

// The [Cgroups] table: whether checks run in cgroups of their own, under
// which parent, and the limits of every check that sets none of its own.
struct CgroupsConfig {
  bool Enabled = true;
  std::string Parent;                 // a cgroup as seen from the v2 hierarchy's root; empty: the agent decides
  std::optional<uint64_t> MemoryMax;  // bytes
  std::optional<int64_t> PidsMax;
  std::optional<double> CpuMax;  // a share of one CPU
};

struct Config {
  std::optional<std::string> HostID;
  std::string ConfDir;
  std::shared_ptr<NscaNgConfig> NscaConfig;
  // Present with the [Icinga2] table: results go to Icinga 2's API.
  std::shared_ptr<Icinga2Config> Icinga2;
  std::optional<SpoolConfig> Spool;  // present with the [Spool] table
  DeliveryConfig Delivery;
  // The run limit of every check that sets none of its own; absent: none.
  std::optional<CheckDuration> CheckTimeout;
  // `Splay`: each check's first tick at a stable offset within its delay
  // instead of one whole delay after start, so checks that share a delay do
  // not all fall due at once.
  bool Splay = false;
  // `MaxConcurrent`: runs in flight at most; a check due beyond it waits its
  // turn. Each run holds about four descriptors, so this also keeps the agent
  // within its open-file limit.
  int64_t MaxConcurrent = kDefaultMaxConcurrent;
  // `ControlSocket`: where `ostrell status` asks the running agent; empty
  // turns the socket off.
  std::string ControlSocket = kDefaultControlSocket;
  HealthConfig Health;
  CgroupsConfig Cgroups;

  bool keylog = false;  // the TLS key-log switch (`--keylog`), handed to every NSCA-NG session
  std::optional<std::string> confPath;
  // Shared with the runners, which may outlive this record.
  std::vector<std::shared_ptr<const CheckConfig>> checks;
  // The definition files that did not load, in no particular order; the
  // agent logs them in one warning and runs without them.
  std::vector<LoadProblem> problems;
  // What a load warns about (keys no field reads, a key others may read,
  // two checks of one name, arguments a plugin likely misreads), by file.
  // A start logs them and keeps none; a check load (`ostrell -t`) keeps them
  // here to print.
  std::vector<LoadProblem> warnings;
  LoadMode mode = LoadMode::Start;

  // `log` is required: none gives ErrNoLog.
  Result<> setup(log::Logger* log);
  Result<> setHostID(log::Logger& log);
  void setAuthID(log::Logger& log);
  Result<> validate() const;
  Result<> getChecks(log::Logger& log);
};

// Builds and sets up a configuration from the file at confPath (empty: the
// default path) over the built-in defaults.
Result<std::unique_ptr<Config>> NewConfig(const std::string& confPath, bool keylog, log::Logger& log,
                                          LoadMode mode = LoadMode::Start);

// Decodes one TOML document over `c`: keys the text sets replace the current
// values, the NSCA table is merged key by key. Errors name `source` (the
// file), the line and column, and the key. With `unknown`, a document that
// decodes appends one warning per key the agent does not read ("line 3,
// column 1: unknown key 'Sever'; did you mean 'Server'?").
Result<> decodeConfig(Config& c, std::string_view text, std::string_view source,
                      std::vector<std::string>* unknown = nullptr);

// Example files (written when the configuration file is missing).
Result<> writeDefaultExampleConf(const std::string& confPath);
Result<> writeExampleChecks(const std::string& dir);

}  // namespace ostrell::config
