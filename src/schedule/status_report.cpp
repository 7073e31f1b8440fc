/*
 * Answers a status request with JSON put together from the configuration, the status board, the
 * runner, the router and the spool. statusAnswer turns down a wrong command or an unknown check
 * name first, then reads the clocks once and fills the agent, check and destination parts from
 * them. The runner, router and spool may each be null; what they would add is then left out, or
 * for the server in use replaced by the first one listed.
 */
#include "schedule/status_report.h"

#include <fmt/format.h>
#include <unistd.h>

#include <set>
#include <unordered_set>

#include "base/quote.h"
#include "control/status.h"
#include "deliver/router.h"
#include "deliver/spool.h"
#include "run/report.h"
#include "version/version.h"

namespace ostrell::exec {

namespace {

// The names asked for that the configuration does not have, quoted; empty
// when every one is known.
std::string unknownNames(const control::Request& req, const config::Config& conf) {
  if (req.checks.empty()) return {};
  std::unordered_set<std::string_view> known;
  for (const auto& c : conf.checks) known.insert(c->Name);
  std::string out;
  for (const auto& n : req.checks)
    if (!known.contains(n)) out += (out.empty() ? "" : ", ") + quoteText(n);
  return out;
}

control::AgentStatus agentStatus(const StatusSources& src, double now) {
  control::AgentStatus a;
  a.version = version::Ver ? version::Ver->Short() : "";
  a.pid = ::getpid();
  a.now = now;
  a.runningSince = src.board.startedAt();
  a.configLoadedAt = src.board.configLoadedAt();
  a.reloadsDone = src.board.reloadsDone();
  a.reloadsFailed = src.board.reloadsFailed();
  a.lastReloadFailure = src.board.lastReloadFailure();
  a.reloadFailing = src.board.reloadFailing();
  a.runsInFlight = src.runsInFlight;
  a.maxConcurrent = src.conf.MaxConcurrent;
  // The conditional yields the counter itself, so a check raises exactly one of the two. All
  // configured checks count, even when the request names a few.
  for (const auto& c : src.conf.checks) (c->Disabled ? a.checksDisabled : a.checksLoaded) += 1;
  return a;
}

control::CheckStatus checkStatus(const config::CheckConfig& c, const StatusSources& src, double now,
                                 Ticker::time_point steadyNow) {
  control::CheckStatus s;
  s.name = c.Name;
  s.type = c.CheckType;
  s.disabled = c.Disabled;
  if (const LastRun* l = src.board.last(c.Name)) {
    s.state = l->state;
    s.exitCode = l->exitCode;
    s.lastRun = l->startedAt;
    s.duration = l->took;
    // An accepted run without a fate sets no outcome here; its lastError may tell why.
    if (l->fate)
      s.outcome = std::string(deliver::fateText(*l->fate));
    else if (!l->accepted)
      s.outcome = "not sent";
    s.cutBytes = l->cutBytes;
    s.endedByTimeouts = l->endedByTimeouts;
    s.leftoversEnded = l->leftoversEnded;
    s.limitKills = l->limitKills;
    s.lastError = l->error;
  }
  // A disabled check's pause counts as a tick in the runner, so asking live() would show it as
  // running.
  if (c.Disabled || !src.runner) return s;
  if (auto live = src.runner->live(c.Name)) {
    s.running = live->inTick;
    // The due time is on the ticker's clock, so only its distance from steadyNow carries over to
    // Unix time: with now at 1000 and the firing 30 s ahead, nextDue is 1030.
    if (live->nextDue) s.nextDue = now + std::chrono::duration<double>(*live->nextDue - steadyNow).count();
  }
  return s;
}

control::DestinationStatus destinationStatus(const deliver::Dest& d, const StatusSources& src) {
  control::DestinationStatus ds;
  ds.servers = d.serverList;
  ds.server = src.router ? src.router->serverInUse(d) : d.firstServer();
  if (auto it = src.board.destinations().find(d); it != src.board.destinations().end()) {
    const DestinationRecord& rec = it->second;
    ds.lastDelivery = rec.lastDelivery;
    ds.failuresInRow = rec.failuresInRow;
    if (rec.refused > 0) ds.refused = rec.refused;
    if (rec.rejected > 0) ds.rejected = rec.rejected;
    ds.lastRefusalAt = rec.lastRefusalAt;
    ds.lastRefusal = rec.lastRefusal;
  }
  if (src.spool) {
    ds.queued = static_cast<uint64_t>(src.spool->queued(d));
    if (auto made = src.spool->oldestMade(d)) ds.oldestQueued = static_cast<double>(*made);
  }
  if (src.router) {
    // The replay delivers too, and fails on its own while results queue
    // behind it without a session of their own.
    const deliver::ReplayState replay = src.router->replayState(d);
    // The later of the direct and the replayed delivery is shown: 500 on the board and 620 from
    // the replay give 620. With none on the board, 0 stands in and the replay's time wins.
    if (replay.lastDelivered)
      ds.lastDelivery = std::max(ds.lastDelivery.value_or(0), static_cast<double>(*replay.lastDelivered));
    ds.failuresInRow += replay.failuresInRow;
    if (replay.skipped > 0) ds.skipped = static_cast<uint64_t>(replay.skipped);
  }
  return ds;
}

}  // namespace

std::string statusAnswer(const control::Request& req, const StatusSources& src) {
  if (req.command != "status") return control::errorAnswer("unknown command " + quoteText(req.command));
  if (std::string unknown = unknownNames(req, src.conf); !unknown.empty())
    return control::errorAnswer("no check named " + unknown);

  // Both clocks are read together, once for all checks; a gap between the readings would shift
  // every nextDue by its length.
  const double now = unixNowPrecise();
  const auto steadyNow = Ticker::clock::now();
  control::StatusReport r;
  r.agent = agentStatus(src, now);
  // A name asked for twice gives one entry, and an empty set means all checks.
  const std::unordered_set<std::string_view> wanted(req.checks.begin(), req.checks.end());
  // Most checks share the agent's NSCA-NG record: destinations are found by
  // record first, so ten thousand checks make a handful of lookups.
  std::unordered_set<const config::NscaNgConfig*> records;
  if (src.conf.NscaConfig) records.insert(src.conf.NscaConfig.get());
  r.checks.reserve(wanted.empty() ? src.conf.checks.size() : wanted.size());
  for (const auto& c : src.conf.checks) {
    // Done before the filter, so the destinations are listed in full even when the request names a
    // single check.
    records.insert(c->NscaConfig.get());
    if (wanted.empty() || wanted.contains(c->Name)) r.checks.push_back(checkStatus(*c, src, now, steadyNow));
  }
  // Different records can lead to an equal destination; the set keeps one of them and fixes the
  // order of the output.
  std::set<deliver::Dest> dests;
  // With [Icinga2] every result goes to its API, and no NSCA-NG server
  // is a destination.
  if (src.conf.Icinga2)
    dests.insert(apiDestOf(*src.conf.Icinga2));
  else
    for (const auto* nc : records) dests.insert(destOf(*nc));
  for (const auto& d : dests) r.destinations.push_back(destinationStatus(d, src));
  return control::toJson(r);
}

}  // namespace ostrell::exec
