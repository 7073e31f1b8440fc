#include "run/one_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>

#include "base/duration.h"
#include "base/unix_time.h"
#include "base/utf8.h"
#include "config/freshness.h"
#include "deliver/api_sender.h"
#include "icinga/check_result.h"
#include "nsca/text.h"
#include "process/spawn.h"
#include "run/judge.h"
#include "run/report.h"

// The "daemon.*" log lines are fixed texts, part of the agent's output that
// operators filter on: they stay byte for byte.

namespace ostrell::exec {

namespace {

std::string truncationNote(const ProcessResult& r) {
  if (r.outTruncated && r.errTruncated) return "standard output and standard error";
  return r.outTruncated ? "standard output" : "standard error";
}

// Set-up gives every check an NSCA-NG block (its own or the agent's).
size_t maxLine(const config::CheckConfig& c) {
  return static_cast<size_t>(std::max<int64_t>(c.NscaConfig->maxCommandSize(), 0));
}

// The line as the session builds it: cut to the check's MaxCommandSize.
nsca::ResultLine resultLine(const config::CheckConfig& c, int64_t unixTime, uint8_t state, std::string_view out) {
  if (c.isHost()) return nsca::hostResultLine(unixTime, c.Name, state, out, maxLine(c));
  return nsca::svcResultLine(unixTime, c.HostOverride.value_or(""), c.Name, state, out, maxLine(c));
}

// The result as Icinga 2's API takes it, made now: the whole output, the
// run's own times (it ended now, after its run time) and the check's
// freshness as its ttl, so a result that waits in the spool keeps them.
std::string apiResultLine(const config::CheckConfig& c, const OneRun& rec, const std::string& output) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  icinga::CheckResult r;
  // A host check's result is for the host its name is, as on the NSCA-NG
  // road; a service's for its host override (set-up's default: the agent's).
  r.host = c.isHost() ? c.Name : c.HostOverride.value_or("");
  if (c.isHost())
    r.exitStatus = icinga::hostExitStatus(rec.state, false, c.NscaConfig && c.NscaConfig->HostUnreachableAsDown);
  else {
    r.service = c.Name;
    r.exitStatus = icinga::serviceExitStatus(rec.state, false);
  }
  r.output = output;
  r.checkSource = c.Icinga2->checkSource;
  r.executionEnd = std::chrono::duration<double>(now).count();
  r.executionStart = std::chrono::duration<double>(now - rec.runTime).count();
  r.ttl = config::freshnessThreshold(c);
  return deliver::apiLine(unixNow(), icinga::wireText(icinga::checkResultBody(r)));
}

// The limits of one run: the check's timeout (setup gives it the agent's
// CheckTimeout when it has none of its own).
RunLimits runLimits(const config::CheckConfig& c) {
  RunLimits l;
  if (c.Timeout) l.timeout = std::chrono::nanoseconds(c.Timeout->ns);
  return l;
}

// Whether the memory limit ended the check's own process: it died of
// SIGKILL while the limit's kills went up in its cgroup. A plugin that
// survives the kill of a child of its own reports as it always does.
bool killedByMemoryLimit(const ProcessResult& r, const config::CheckConfig& c) {
  return c.memoryLimit && r.memoryKills > 0 && r.started && r.exitCode < 0 && r.err &&
         r.err->text().starts_with("signal: killed");
}

// A run that its timeout or its memory limit ended is reported whatever
// the acceptable codes say.
Judgement judgeRun(const ProcessResult& r, const config::CheckConfig& c) {
  if (r.timedOut || killedByMemoryLimit(r, c)) return {true, true};
  return judge(r.exitCode, c.AcceptableReturns, c.isHost());
}

std::string timeoutText(const config::CheckConfig& c) { return formatDuration(c.Timeout ? c.Timeout->ns : 0); }

std::string processCount(size_t n) { return n == 1 ? "1 process" : fmt::format("{} processes", n); }

// A timed-out run is unknown for a service and down for a host. Icinga 2
// refuses state 2 in a passive host result, hence HostUnreachableAsDown.
uint8_t reportState(const config::CheckConfig& c, int64_t returnCode, bool timedOut) {
  if (c.isHost()) {
    if (timedOut) return 1;
    uint8_t s = nsca::GetHostStateCode(returnCode);
    if (s == 2 && c.NscaConfig->HostUnreachableAsDown) s = 1;
    return s;
  }
  return timedOut ? 3 : nsca::GetSvcStateCode(returnCode);
}

}  // namespace

ProcessDesc renderRun(const config::CheckConfig& c, const std::optional<Credentials>& runAs, log::Logger& log) {
  ProcessDesc d = Cmd(c, runAs);
  // The quoted command and environment cost more than rendering itself:
  // built only when logged.
  if (!log.debugOn()) return d;
  log.debug("daemon.CheckConfig.Run: Check '{}' rendered command: {}", c.Name, describe(d));
  log.debug("daemon.CheckConfig.Run: Check '{}' will be invoked with executable '{}' with args {} and environment {}",
            c.Name, d.path, listText(d.argv), listText(d.env));
  return d;
}

namespace {

// Judges a finished run and logs it as the runner does. Returns the text to
// report, or the error that ends an unacceptable run.
Result<std::string> judgeAndLog(const config::CheckConfig& c, ProcessResult& r, log::Logger& log, OneRun& rec) {
  const int64_t returnCode = r.exitCode;
  std::optional<Error> runErr = r.err;
  Judgement j = judgeRun(r, c);
  // A start that failed and is reported anyway (a negative entry accepts
  // every code) reports its error as the output, so that the monitoring
  // side sees why, and is logged like any failed start.
  if (!r.started && r.err && j.ok) {
    log.error("daemon.CheckConfig.Run: Command '{}' failed to start, reported as its output: {}", c.Name,
              r.err->text());
    r.out = r.err->text();
  }
  if (j.clearErr) runErr.reset();
  if (!j.ok && !runErr) runErr = Error(fmt::format("exit status {}", returnCode));
  rec.returnCode = returnCode;
  rec.started = r.started;
  rec.acceptable = j.ok;
  rec.timedOut = r.timedOut;
  rec.timeoutEnded = r.timeoutEnded;
  rec.leftoversEnded = r.leftoversEnded;
  rec.memoryKilled = !r.timedOut && killedByMemoryLimit(r, c);
  rec.state = reportState(c, returnCode, r.timedOut || rec.memoryKilled);

  log.debug("daemon.CheckConfig.Run: Finished executing '{}'. Return code: {}", c.Name, returnCode);
  if (r.timedOut)
    log.warning("daemon.CheckConfig.Run: Check '{}' timed out after {}; it was ended with everything it started.",
                c.Name, timeoutText(c));
  if (rec.memoryKilled)
    log.warning("daemon.CheckConfig.Run: Check '{}' was killed by its memory limit of {}.", c.Name,
                memoryText(*c.memoryLimit));
  if (r.leftoversEnded > 0)
    log.warning("daemon.CheckConfig.Run: Check '{}' left {} behind in its cgroup; ended (keep_processes keeps them).",
                c.Name, processCount(r.leftoversEnded));
  if (r.pidsRefused > 0 && c.pidsLimit)
    log.warning("daemon.CheckConfig.Run: Check '{}' reached its process limit of {}; {} forks were refused.", c.Name,
                *c.pidsLimit, r.pidsRefused);
  if (r.outTruncated || r.errTruncated)
    log.warning("daemon.CheckConfig.Run: Command '{}' wrote more than {} bytes of {}; the rest was dropped.", c.Name,
                kMaxCapture, truncationNote(r));
  if (!r.errOut.empty()) {
    const size_t shown = utf8::prefixLen(r.errOut, kMaxStderrLogged);
    if (shown == r.errOut.size())
      log.warning("daemon.CheckConfig.Run: Command '{}' gave following STDERR: {}", c.Name, r.errOut);
    else
      log.warning("daemon.CheckConfig.Run: Command '{}' gave following STDERR: {} \u2026 ({} more bytes not logged)",
                  c.Name, std::string_view(r.errOut).substr(0, shown), r.errOut.size() - shown);
  }
  if (!r.out.empty()) log.debug("daemon.CheckConfig.Run: Command '{}' gave following STDOUT: {}", c.Name, r.out);

  if (runErr) {
    if (!j.ok) {
      log.error("daemon.CheckConfig.Run: Check '{}' failed, so no result was sent: {}", c.Name, runErr->text());
      return fail(std::move(*runErr));
    }
    log.debug("daemon.CheckConfig.Run: Check '{}' ended with an error its accepted codes allow: {}", c.Name,
              runErr->text());
  }
  if (rec.memoryKilled) return "killed by the memory limit of " + memoryText(*c.memoryLimit);
  if (!r.timedOut) return std::move(r.out);
  if (r.timeoutEnded == 0) return "Check timed out after " + timeoutText(c);
  return fmt::format("Check timed out after {}; {} ended", timeoutText(c), processCount(r.timeoutEnded));
}

// Makes the result line and, with `send`, reports it. Without a router
// (`--run`, tests) a router of its own sends it on a session of its own.
asio::awaitable<Result<>> makeAndReport(const config::CheckConfig& c, const std::string& output, bool keylog,
                                        log::Logger& log, OneRun& rec, deliver::Router* router, bool send) {
  if (c.Icinga2) {
    rec.line = apiResultLine(c, rec, output);
  } else {
    nsca::ResultLine line = resultLine(c, unixNow(), rec.state, output);
    rec.line = std::move(line.text);
    rec.dropped = line.dropped;
  }
  if (!send) co_return Result<>{};
  std::optional<deliver::Router> own;
  if (!router) router = &own.emplace(co_await asio::this_coro::executor, log);
  // The line made now is the one sent, or queued, time stamp and all.
  co_return co_await reportLine(c, rec.line, keylog, log, *router, rec.delivery.emplace());
}

}  // namespace

CgroupLimits cgroupLimits(const config::CheckConfig& c) {
  CgroupLimits l;
  l.memoryMax = c.memoryLimit;
  l.pidsMax = c.pidsLimit;
  l.cpuMax = c.cpuLimit;
  return l;
}

asio::awaitable<Result<>> runAndReport(const config::CheckConfig& c, const ProcessDesc& d, bool keylog,
                                       log::Logger& log, bool send, OneRun& rec, deliver::Router* router,
                                       const CgroupTree* cgroups) {
  auto ex = co_await asio::this_coro::executor;
  RunLimits limits = runLimits(c);
  // The check's cgroup is held for the run; the directory itself stays
  // across runs and reloads, and bounds all its runs with the check's
  // limits. The run itself gets a cgroup of its own below it (runProcess).
  UniqueFd group;
  if (cgroups) {
    if (auto g = cgroups->group(c.Name); !g) {
      log.warning("daemon.CheckConfig.Run: Check '{}' runs without its cgroup: {}", c.Name, g.error().text());
    } else {
      group = std::move(*g);
      if (auto w = writeLimits(cgroups->controllers(), group.get(), cgroupLimits(c)); !w)
        log.warning("daemon.CheckConfig.Run: Check '{}': its limits were not written: {}", c.Name, w.error().text());
      limits.cgroup = group.get();
      limits.keepProcesses = c.KeepProcesses;
      limits.watchMemory = c.memoryLimit && cgroups->has("memory");
      limits.watchPids = c.pidsLimit && cgroups->has("pids");
    }
  }
  // The run's capture buffers (`stdout`, `stderr`) are r.out and r.errOut:
  // fresh for every run, gone when the run ends.
  const auto started = std::chrono::steady_clock::now();
  ProcessResult r = co_await runProcess(ex, d, limits);
  rec.runTime = std::chrono::steady_clock::now() - started;
  Result<std::string> output = judgeAndLog(c, r, log, rec);
  if (!output) co_return fail(std::move(output.error()));

  co_return co_await makeAndReport(c, *output, keylog, log, rec, router, send);
}

asio::awaitable<Result<>> reportResult(const config::CheckConfig& c, const std::string& output, bool keylog,
                                       log::Logger& log, OneRun& rec, deliver::Router* router) {
  co_return co_await makeAndReport(c, output, keylog, log, rec, router, true);
}

}  // namespace ostrell::exec
