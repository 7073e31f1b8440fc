#pragma once
// What `ostrell status` shows: the agent, its destinations and its checks,
// as the running agent sees them at one moment. The agent writes it as JSON
// (`toJson`, the keys are stable and documented in the man page); the
// command reads it back (`fromJson`) and prints it for a terminal
// (`renderText`). Times are Unix seconds; absent values are JSON null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrell::control {

struct CheckStatus {
  std::string name{};
  std::string type{};  // the definition's check type: "service" or "host"
  bool disabled = false;
  bool running = false;
  // "OK", "WARNING", "CRITICAL", "UNKNOWN" (hosts: "UP", "DOWN",
  // "UNREACHABLE"), or "timed out", "failed to start"; none before the first run.
  std::optional<std::string> state{};
  std::optional<int64_t> exitCode{};
  std::optional<double> lastRun{};   // when the last run started
  std::optional<double> duration{};  // how long it took, seconds
  std::optional<double> nextDue{};   // none while it runs, when disabled, or after its generation ended
  // What became of the last result: "delivered", "refused", "queued", "lost",
  // or "not sent" (an exit code the check does not accept).
  std::optional<std::string> outcome{};
  uint64_t cutBytes = 0;  // bytes of output cut from the last result line
  std::optional<std::string> lastError{};
  // Since the agent started, with the check in a cgroup of its own: the
  // processes its timeouts ended, those its runs left behind that were
  // ended after them, and the runs its memory limit killed.
  uint64_t endedByTimeouts = 0;
  uint64_t leftoversEnded = 0;
  uint64_t limitKills = 0;
};

struct DestinationStatus {
  std::string servers{};  // as configured
  std::string server{};   // the one in use
  std::optional<double> lastDelivery{};
  int64_t failuresInRow = 0;
  std::optional<uint64_t> queued{};      // none without a spool
  std::optional<double> oldestQueued{};  // when the oldest queued result was made
  std::optional<uint64_t> skipped{};     // by Replay = "newest"; none while nothing was skipped
  // What the core turned down since the agent started: results refused
  // (the credentials, a call it would not take) and rejected (no such
  // object); each none while nothing was.
  std::optional<uint64_t> refused{};
  std::optional<uint64_t> rejected{};
  // The last of them: when, and the core's reason with the check's name.
  std::optional<double> lastRefusalAt{};
  std::optional<std::string> lastRefusal{};
};

struct AgentStatus {
  std::string version{};
  int64_t pid = 0;
  double runningSince = 0;
  std::optional<double> configLoadedAt{};
  int64_t reloadsDone = 0;
  int64_t reloadsFailed = 0;
  std::optional<std::string> lastReloadFailure{};
  // The latest reload's failure while it stands (none once a reload
  // succeeded): the agent runs on the configuration loaded before it.
  std::optional<std::string> reloadFailing{};
  int64_t checksLoaded = 0;
  int64_t checksDisabled = 0;
  int64_t runsInFlight = 0;
  int64_t maxConcurrent = 0;
  double now = 0;  // when this report was made, so ages read right on the client
};

struct StatusReport {
  AgentStatus agent;
  std::vector<DestinationStatus> destinations;
  std::vector<CheckStatus> checks;
};

std::string toJson(const StatusReport& r);
Result<StatusReport> fromJson(std::string_view text);
// An answer that fromJson took, as `ostrell status --json` passes it on to a
// terminal: DEL and the C1 controls (which JSON allows raw in a string)
// become \u escapes, which mean the same to a JSON reader; the rest is kept
// byte for byte.
std::string terminalSafeJson(std::string_view json);

// One line per check, aligned, within `width` columns; states in colour
// when `colour` (a terminal).
std::string renderText(const StatusReport& r, bool colour, size_t width = 100);

}  // namespace ostrell::control
