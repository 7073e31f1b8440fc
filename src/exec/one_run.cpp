/*
 * Carries one check from its definition to a reported result. renderRun builds and logs the
 * process description; runAndReport runs it, judges the exit code and, if that is acceptable,
 * passes the result to the spool or sends it over a new NSCA-NG session. The caller's OneRun is
 * filled in step by step, so after an early return it still shows how far the run got.
 */
#include "exec/one_run.h"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "exec/runner.h"
#include "exec/spawn.h"
#include "exec/spooled_report.h"
#include "nsca/client.h"
#include "nsca/text.h"

namespace ostrell::exec {

namespace {

// Call it only when at least one stream was cut: with neither flag set it would still answer
// "standard error".
std::string truncationNote(const ProcessResult& r) {
  if (r.outTruncated && r.errTruncated) return "standard output and standard error";
  return r.outTruncated ? "standard output" : "standard error";
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string resultLine(const config::CheckConfig& c, int64_t unixTime, uint8_t state, std::string_view out) {
  if (c.CheckType == "host") return nsca::hostResultLine(unixTime, c.Name, state, out);
  return nsca::svcResultLine(unixTime, c.HostOverride.value_or(""), c.Name, state, out);
}

}  // namespace

// runTick calls this before it looks at Disabled, so a disabled check's command is still rendered
// and logged.
ProcessDesc renderRun(const config::CheckConfig& c, const std::optional<Credentials>& runAs, log::Logger& log) {
  ProcessDesc d = Cmd(c, runAs);
  // The quoted command and environment cost more than rendering itself:
  // built only when logged.
  if (!log.debugOn()) return d;
  log.debug("daemon.CheckConfig.Run: Check '{}' rendered command:\n{}", c.Name, describe(d));
  log.debug(
      "daemon.CheckConfig.Run: Check '{}' will be invoked with executable '{}' with args:\n{}\nAnd "
      "environment:\n{}",
      c.Name, d.path, goStringSlice(d.argv), goStringSlice(d.env));
  return d;
}

// The parameters are references held across every suspension, so the caller must keep them alive
// until the coroutine finishes.
asio::awaitable<MaybeError> runAndReport(const config::CheckConfig& c, const ProcessDesc& d, bool keylog,
                                         log::Logger& log, bool send, OneRun& rec, spool::Spool* spool) {
  auto ex = co_await asio::this_coro::executor;
  // The run's capture buffers (`stdout`, `stderr`) are r.out and r.errOut:
  // fresh for every run, gone when the run ends.
  const auto started = std::chrono::steady_clock::now();
  ProcessResult r = co_await runProcess(ex, d);
  // Taken before any reporting, so a slow server doesn't count towards the run time.
  rec.runTime = std::chrono::steady_clock::now() - started;
  int64_t returnCode = r.exitCode;
  MaybeError runErr = r.err;
  // Without a list of acceptable returns, a service check ending with 2 gives ok and clearErr, so
  // its error is dropped and the result goes out. Ending with 4 gives neither, and the error
  // becomes "exit status 4" unless the run already brought one of its own.
  Judgement j = judge(returnCode, c.AcceptableReturns, c.CheckType);
  if (j.clearErr) runErr.reset();
  if (!j.ok && !runErr) runErr = Error(fmt::format("exit status {}", returnCode));
  rec.returnCode = returnCode;
  rec.acceptable = j.ok;
  rec.state = c.CheckType == "host" ? nsca::GetHostStateCode(returnCode) : nsca::GetSvcStateCode(returnCode);

  log.debug("daemon.CheckConfig.Run: Finished executing '{}'. Return code: {}", c.Name, returnCode);
  if (r.outTruncated || r.errTruncated)
    log.warning("daemon.CheckConfig.Run: Command '{}' wrote more than {} bytes of {}; the rest was dropped.", c.Name,
                maxCapture, truncationNote(r));
  if (!r.errOut.empty())
    log.warning("daemon.CheckConfig.Run: Command '{}' gave following STDERR:\n{}", c.Name, r.errOut);
  if (!r.out.empty()) log.debug("daemon.CheckConfig.Run: Command '{}' gave following STDOUT:\n{}", c.Name, r.out);

  if (runErr) {
    // An error can outlast an acceptable code only for exit code 0, where judge leaves clearErr
    // false; it is then logged at debug level and the result still goes out. The failing branch
    // returns with rec.line unset, which runTick takes as "no result line was made".
    if (!j.ok) {
      log.error("daemon.CheckConfig.Run: Command '{}' received Zelvo error:\n{}", c.Name, runErr->text());
      co_return runErr;
    }
    log.debug("daemon.CheckConfig.Run: Command '{}' received Zelvo error:\n{}", c.Name, runErr->text());
  }

  // The line as it stands now; a sent line replaces it with its own stamp.
  rec.line = resultLine(c, unixNow(), rec.state, r.out);
  if (!send) co_return std::nullopt;
  if (spool) {
    // The line made now is the one sent, or queued, time stamp and all.
    MaybeError err;
    // err counts only when this gives false; on true the run ends without an error.
    if (co_await reportSpooled(c, rec.line, keylog, log, *spool, err)) co_return std::nullopt;
    co_return err;
  }

  // The session stamps the line when it sends it; keeping that time lets the
  // record show the very line that went out.
  int64_t stamped = 0;
  nsca::ClientOptions opts;
  opts.now = [&stamped] { return stamped = unixNow(); };
  // Lets a check without NscaConfig read the same fields below; being static, it is built once and
  // outlives every suspension.
  static const config::NscaNgConfig none{};
  const config::NscaNgConfig& nc = c.NscaConfig ? *c.NscaConfig : none;
  auto client = co_await nsca::Client::NewClient(ex, c.HostOverride.value_or(""), nc.AuthID.value_or(""), nc.Server,
                                                 nc.Port, nc.PSK, &log, keylog, std::move(opts));
  if (!client) {
    log.error("daemon.CheckConfig.Run: Failed to get NSCA-NG client for '{}':\n{}", c.Name, client.error().text());
    co_return client.error();
  }
  auto& session = **client;
  log.debug("daemon.CheckConfig.Run: NSCA-NG session ID for check '{}': {}", c.Name, session.sessIdText());

  nsca::Ack sent;
  if (c.CheckType == "host")
    sent = co_await session.SendHostPush(c.Name, nsca::GetHostStateCode(returnCode), r.out);
  else
    sent = co_await session.SendSvcPush(c.Name, nsca::GetSvcStateCode(returnCode), r.out);
  // Zero means the session never asked for the time, so the earlier line stands. This comes before
  // the error test so that a failed send also records the line with its stamp.
  if (stamped != 0) rec.line = resultLine(c, stamped, rec.state, r.out);
  if (sent.err) {
    log.error("daemon.CheckConfig.Run: Failed to successfully report to NSCA-NG server for {} check '{}':\n{}",
              c.CheckType, c.Name, sent.err->text());
    co_return sent.err;  // the session goes without QUIT
  }
  rec.sent = true;
  rec.acked = sent.ok;
  // A missing acknowledgement is only a warning: the session is still ended properly, and the run
  // can return without an error.
  if (!sent.ok)
    log.warning(
        "daemon.CheckConfig.Run: NSCA-NG server did not successfully acknowledge receipt of results for {} check "
        "'{}'.",
        c.CheckType, c.Name);

  nsca::Ack quit = co_await session.Quit();
  // The result has already gone out here and rec.sent stays true, yet the returned error makes
  // runTick count the tick as failed.
  if (quit.err) {
    log.error("daemon.CheckConfig.Run: Failed to end NSCA-NG session for '{}':\n{}", c.Name, quit.err->text());
    co_return quit.err;
  }
  if (!quit.ok)
    log.warning(
        "daemon.CheckConfig.Run: NSCA-NG server did not successfully acknowledge receipt of session end for check "
        "'{}'.",
        c.Name);
  co_return std::nullopt;
}

}  // namespace ostrell::exec
