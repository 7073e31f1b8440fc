#pragma once
// What the agent remembers of its own work for the operator: each check's
// last run, each destination's deliveries, the reloads, and the counts of the
// current health interval. Kept by the supervisor for the whole agent run,
// across reloads, and written by the ticks as they end. Loop thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "config/check_config.h"
#include "control/health.h"
#include "deliver/delivery.h"
#include "deliver/destination.h"
#include "run/one_run.h"

namespace ostrell::exec {

// A check's last run, as `ostrell status` shows it.
struct LastRun {
  std::string state;  // "OK" ... "UNREACHABLE", "timed out", "failed to start"
  std::optional<int64_t> exitCode;
  double startedAt = 0;  // Unix seconds
  double took = 0;       // seconds
  // What became of the result line; none when none was made (`accepted`
  // false: "not sent") or before the first run.
  std::optional<deliver::Fate> fate;
  bool accepted = true;  // the exit code was one the check accepts
  uint64_t cutBytes = 0;
  std::optional<std::string> error;
  // Since the agent started (not only the last run).
  uint64_t endedByTimeouts = 0;
  uint64_t leftoversEnded = 0;
  uint64_t limitKills = 0;
};

struct DestinationRecord {
  std::optional<double> lastDelivery;  // Unix seconds
  int64_t failuresInRow = 0;
  // What the core turned down, and the last of it ("check 'x': why").
  uint64_t refused = 0;
  uint64_t rejected = 0;
  std::optional<double> lastRefusalAt;
  std::optional<std::string> lastRefusal;
};

class StatusBoard {
 public:
  StatusBoard();

  // A tick's run has ended: `ran` is its outcome as the runner sees it.
  void noteRun(const config::CheckConfig& c, const OneRun& rec, const Result<>& ran, double startedAt);
  // After a reload: forgets the checks the new configuration no longer has.
  void keepOnly(const std::vector<std::shared_ptr<const config::CheckConfig>>& checks);
  // A reload's outcome. A failed one whose configuration still took over
  // (`loaded`: a definition file that did not load) counts as failed too.
  // The failure stands until a reload succeeds.
  void noteReload(const Result<>& r, bool loaded);

  const LastRun* last(const std::string& name) const;
  const std::map<deliver::Dest, DestinationRecord>& destinations() const { return dests_; }

  // The counts since the last call, which starts a new interval.
  control::HealthCounters takeInterval();

  double startedAt() const { return startedAt_; }
  double configLoadedAt() const { return configLoadedAt_; }
  int64_t reloadsDone() const { return reloadsDone_; }
  int64_t reloadsFailed() const { return reloadsFailed_; }
  const std::optional<std::string>& lastReloadFailure() const { return lastReloadFailure_; }
  // The failure of the latest reload; none once a reload succeeded.
  const std::optional<std::string>& reloadFailing() const { return reloadFailing_; }

 private:
  std::unordered_map<std::string, LastRun> checks_;
  std::map<deliver::Dest, DestinationRecord> dests_;
  control::HealthCounters interval_;
  double startedAt_;
  double configLoadedAt_;
  int64_t reloadsDone_ = 0;
  int64_t reloadsFailed_ = 0;
  std::optional<std::string> lastReloadFailure_;
  std::optional<std::string> reloadFailing_;
};

// The status name of a result state: "OK", "WARNING", "CRITICAL",
// "UNKNOWN" for services, "UP", "DOWN", "UNREACHABLE" for hosts.
// "UNKNOWN" for a number outside them.
std::string stateName(const config::CheckConfig& c, uint8_t state);

// Unix seconds now, with the fraction.
double unixNowPrecise();

}  // namespace ostrell::exec
