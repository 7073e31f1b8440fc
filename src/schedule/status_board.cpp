/*
 * Folds finished runs and reload outcomes into records kept in memory. One noteRun call updates up
 * to three stores in turn: the check's last run, the totals of the current interval and, when
 * there was a delivery, the destination's record. Entries appear on first use; keepOnly removes
 * checks alone, so a destination's history outlasts its configuration.
 */
#include "schedule/status_board.h"

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>

#include "base/result_state.h"
#include "run/report.h"

namespace ostrell::exec {

double unixNowPrecise() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string stateName(const config::CheckConfig& c, uint8_t state) {
  std::string_view name = resultStateName(c.isHost(), state);
  return std::string(name.empty() ? "UNKNOWN" : name);
}

// startedAt_ is declared before configLoadedAt_ and so is set first; swapping the declarations
// would copy an unset value.
StatusBoard::StatusBoard() : startedAt_(unixNowPrecise()), configLoadedAt_(startedAt_) {}

void StatusBoard::noteRun(const config::CheckConfig& c, const OneRun& rec, const Result<>& ran, double startedAt) {
  // The entry is reused from run to run: plain assignments describe this run alone, while the +=
  // lines sum up until keepOnly drops the check.
  LastRun& l = checks_[c.Name];
  l.startedAt = startedAt;
  l.took = std::chrono::duration<double>(rec.runTime).count();
  l.exitCode = rec.started && rec.returnCode >= 0 ? std::optional<int64_t>(rec.returnCode) : std::nullopt;
  // The first match wins: a run that never started is not called timed out, and a timed-out one
  // hides its state name.
  l.state = !rec.started ? "failed to start" : rec.timedOut ? "timed out" : stateName(c, rec.state);
  l.fate = rec.delivery ? std::optional<deliver::Fate>(rec.delivery->fate) : std::nullopt;
  l.accepted = rec.acceptable;
  l.cutBytes = rec.dropped;
  l.error = ran ? std::nullopt : std::optional<std::string>(ran.error().text());
  l.endedByTimeouts += rec.timeoutEnded;
  l.leftoversEnded += rec.leftoversEnded;
  l.limitKills += rec.memoryKilled ? 1 : 0;

  ++interval_.runs;
  if (!rec.started) ++interval_.failedStarts;
  if (rec.timedOut) ++interval_.timeouts;
  if (rec.dropped > 0) ++interval_.cut;
  interval_.processesEnded += static_cast<int64_t>(rec.timeoutEnded + rec.leftoversEnded);
  if (rec.memoryKilled) ++interval_.limitKills;
  if (!rec.delivery) return;
  const deliver::Delivery& sent = *rec.delivery;
  if (sent.fate == deliver::Fate::Queued || sent.fate == deliver::Fate::QueuedBehind) ++interval_.queued;
  if (sent.fate == deliver::Fate::Lost || sent.fate == deliver::Fate::Refused) ++interval_.lost;
  if (sent.fate == deliver::Fate::Rejected) ++interval_.rejected;

  DestinationRecord& d = dests_[checkDest(c)];
  if (sent.fate == deliver::Fate::Delivered || sent.fate == deliver::Fate::Refused ||
      sent.fate == deliver::Fate::Rejected) {
    // A refusal is an answer: the server is there.
    d.failuresInRow = 0;
    if (sent.delivered()) d.lastDelivery = unixNowPrecise();
    if (!sent.delivered()) {
      ++(sent.fate == deliver::Fate::Refused ? d.refused : d.rejected);
      d.lastRefusalAt = unixNowPrecise();
      d.lastRefusal = fmt::format("check '{}': {}", c.Name,
                                  sent.err ? sent.err->text() : std::string(deliver::fateText(sent.fate)));
    }
  } else if (sent.sessionFailed()) {
    // Only a failed session lengthens the streak and an answer ends it: two failures give 2, then
    // a rejection sets 0. A fate that is neither leaves it alone.
    ++d.failuresInRow;
  }
}

void StatusBoard::keepOnly(const std::vector<std::shared_ptr<const config::CheckConfig>>& checks) {
  std::unordered_set<std::string> names;
  for (const auto& c : checks) names.insert(c->Name);
  std::erase_if(checks_, [&](const auto& kv) { return !names.contains(kv.first); });
}

void StatusBoard::noteReload(const Result<>& r, bool loaded) {
  if (r) {
    ++reloadsDone_;
    reloadFailing_.reset();
  } else {
    ++reloadsFailed_;
    // This text stays after a later success, whereas reloadFailing_ is cleared by it.
    lastReloadFailure_ = r.error().text();
    reloadFailing_ = r.error().text();
  }
  if (r || loaded) configLoadedAt_ = unixNowPrecise();
}

const LastRun* StatusBoard::last(const std::string& name) const {
  auto it = checks_.find(name);
  return it == checks_.end() ? nullptr : &it->second;
}

// Returns and resets the counts in one step, so a run is reported in one interval only.
control::HealthCounters StatusBoard::takeInterval() { return std::exchange(interval_, control::HealthCounters{}); }

}  // namespace ostrell::exec
