#include "run/spooled_report.h"

#include <asio/this_coro.hpp>

#include "nsca/client.h"

// The "daemon.*" log lines are fixed texts, part of the agent's output that
// operators filter on: they stay byte for byte.

namespace ostrell::exec {

std::string_view outcomeText(Outcome o) {
  switch (o) {
    case Outcome::NotSent:
      return "not sent";
    case Outcome::Delivered:
      return "delivered";
    case Outcome::Refused:
      return "refused";
    case Outcome::Queued:
      return "queued";
    case Outcome::Lost:
      return "lost";
    case Outcome::None:
      break;
  }
  return "";
}

spool::Dest destOf(const config::NscaNgConfig& nc) { return {nc.Server, nc.Port, nc.AuthID.value_or("")}; }

spool::Credentials credsOf(const config::NscaNgConfig& nc, bool keylog) { return {nc.PSK, keylog}; }

asio::awaitable<Result<>> endReport(const config::CheckConfig& c, nsca::Client& session, bool acked, log::Logger& log) {
  if (!acked)
    log.warning(
        "daemon.CheckConfig.Run: NSCA-NG server did not successfully acknowledge receipt of results for {} check "
        "'{}'.",
        c.CheckType, c.Name);

  nsca::Ack quit = co_await session.Quit();
  if (quit.err) {
    log.error("daemon.CheckConfig.Run: Failed to end NSCA-NG session for '{}':\n{}", c.Name, quit.err->text());
    co_return fail(std::move(*quit.err));
  }
  if (!quit.ok)
    log.warning(
        "daemon.CheckConfig.Run: NSCA-NG server did not successfully acknowledge receipt of session end for check "
        "'{}'.",
        c.Name);
  co_return Result<>{};
}

asio::awaitable<Result<>> reportSpooled(const config::CheckConfig& c, std::string line, bool keylog, log::Logger& log,
                                        spool::Spool& sp, Delivery& done) {
  auto ex = co_await asio::this_coro::executor;
  // Set-up gives every check an NSCA-NG block (its own or the agent's).
  const config::NscaNgConfig& nc = *c.NscaConfig;
  const spool::Dest dest = destOf(nc);

  if (int64_t waiting = sp.queued(dest); waiting > 0) {
    if (auto r = sp.add(dest, credsOf(nc, keylog), std::move(line), false); !r) {
      done.outcome = Outcome::Lost;
      co_return r;
    }
    done.outcome = Outcome::Queued;
    log.debug("daemon.CheckConfig.Run: Queued the result of '{}' behind {} waiting for {}.", c.Name, waiting,
              dest.text());
    co_return Result<>{};
  }
  // The session's failure, with the result queued behind it.
  auto queue = [&](const Error& e) -> Result<> {
    done.sessionFailed = true;
    done.outcome = Outcome::Lost;
    if (sp.add(dest, credsOf(nc, keylog), line, true)) {
      done.outcome = Outcome::Queued;
      log.debug("daemon.CheckConfig.Run: Queued the result of '{}' for {}.", c.Name, dest.text());
    }
    return fail(e);
  };

  auto client = co_await nsca::Client::NewClient(ex, c.HostOverride.value_or(""), nc.AuthID.value_or(""), nc.Server,
                                                 nc.Port, nc.PSK, &log, keylog);
  if (!client) {
    log.error("daemon.CheckConfig.Run: Failed to get NSCA-NG client for '{}':\n{}", c.Name, client.error().text());
    co_return queue(client.error());
  }
  auto& session = **client;
  log.debug("daemon.CheckConfig.Run: NSCA-NG session ID for check '{}': {}", c.Name, session.sessIdText());

  nsca::Ack sent = co_await session.PushLine(line);
  if (sent.err) {
    log.error("daemon.CheckConfig.Run: Failed to successfully report to NSCA-NG server for {} check '{}':\n{}",
              c.CheckType, c.Name, sent.err->text());
    if (sent.refused) {
      // Sending it again would only be refused again, and hold up the queue.
      log.error("daemon.CheckConfig.Run: The server refused the result of '{}'; it is dropped, not queued.", c.Name);
      done.outcome = Outcome::Refused;
      co_return fail(std::move(*sent.err));
    }
    co_return queue(*sent.err);  // the session goes without QUIT
  }
  // The result is in: a failing QUIT must not queue it a second time.
  done.outcome = Outcome::Delivered;
  co_return co_await endReport(c, session, sent.ok, log);
}

}  // namespace ostrell::exec
