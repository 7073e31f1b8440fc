#pragma once
// The agent's own health result: what it did in the last interval, judged
// and worded as a plugin would, so the monitoring core graphs the agent and
// its freshness check notices one that has gone silent.

#include <cstdint>
#include <optional>
#include <string>

namespace ostrell::control {

// What happened in one interval (the counters), and how the agent stands
// at its end (the rest).
struct HealthCounters {
  int64_t checks = 0;  // loaded and enabled
  int64_t runs = 0;
  int64_t failedStarts = 0;
  int64_t timeouts = 0;
  int64_t cut = 0;       // results whose output was cut to fit the server's line
  int64_t queued = 0;    // results that went to the spool
  int64_t lost = 0;      // results lost: no spool, refused, or dropped by the spool's bounds
  int64_t rejected = 0;  // results Icinga 2 had no service (or host) for
  // With the checks in cgroups: processes ended by timeouts or after a run
  // left them, and runs a memory limit killed.
  int64_t processesEnded = 0;
  int64_t limitKills = 0;
  bool cgroups = false;  // the checks run in cgroups: the two counts are part of the performance data
  std::optional<double> oldestQueued = std::nullopt;  // age in seconds of the oldest result waiting now
  uint64_t rss = 0;                                   // bytes
  double cpu = 0;                                     // seconds of CPU the agent used in the interval
  // Why the latest reload failed, while the agent runs on an older
  // configuration (or without a definition file that did not load).
  std::optional<std::string> reloadFailure = std::nullopt;
};

struct HealthResult {
  uint8_t state = 0;   // 0 OK, 1 WARNING, 2 CRITICAL
  std::string output;  // one line saying why, then "|" and the performance data
};

// CRITICAL when results were lost; WARNING when results waited in the spool,
// Icinga 2 rejected results (no such service), a run failed to start,
// timed out or was killed by its memory limit, or
// the latest reload failed; OK
// otherwise.
HealthResult judgeHealth(const HealthCounters& c);

// The process's resident memory and CPU time so far (user and system).
uint64_t residentBytes();
double cpuSeconds();

}  // namespace ostrell::control
