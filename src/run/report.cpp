#include "run/report.h"

#include <algorithm>

// The "daemon.*" log lines are fixed texts, part of the agent's output that
// operators filter on: they stay byte for byte.

namespace ostrell::exec {

deliver::Dest destOf(const config::NscaNgConfig& nc) { return {nc.serverList(), nc.Port, nc.AuthID.value_or("")}; }

deliver::SessionKey sessionKeyOf(const config::NscaNgConfig& nc, bool keylog) { return {nc.PSK, keylog, nc.PSKOnly}; }

deliver::Settings deliverySettings(const config::DeliveryConfig& d) {
  deliver::Settings s;
  s.keepAlive = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(d.KeepAlive));
  s.sessions = static_cast<size_t>(std::max<int64_t>(d.Sessions, 1));
  return s;
}

namespace {

// The end of a report's own session once its push is answered: QUIT, as the
// sender tells it. A result that is in stays in whatever the QUIT did.
Result<> endReport(const config::CheckConfig& c, const deliver::Delivery& sent, log::Logger& log) {
  if (sent.endUnacknowledged()) {
    log.warning(
        "daemon.CheckConfig.Run: NSCA-NG server did not successfully acknowledge receipt of session end for check "
        "'{}'.",
        c.Name);
    return {};
  }
  if (sent.endErr) {
    log.error("daemon.CheckConfig.Run: Failed to end NSCA-NG session for '{}': {}", c.Name, sent.endErr->text());
    return fail(*sent.endErr);
  }
  return {};
}

}  // namespace

asio::awaitable<Result<>> reportLine(const config::CheckConfig& c, std::string line, bool keylog, log::Logger& log,
                                     deliver::Router& router, deliver::Delivery& done) {
  // Set-up gives every check an NSCA-NG block (its own or the agent's).
  const config::NscaNgConfig& nc = *c.NscaConfig;
  const deliver::Dest dest = destOf(nc);
  const bool spooled = router.spool() != nullptr;
  done = co_await router.deliver(dest, sessionKeyOf(nc, keylog), std::move(line), c.Name);
  const deliver::Delivery& s = done;

  if (s.untried) {
    if (s.fate == deliver::Fate::QueuedBehind) {
      log.debug("daemon.CheckConfig.Run: Queued the result of '{}' behind {} waiting for {}.", c.Name, s.behind,
                dest.text());
      co_return Result<>{};
    }
    co_return fail(*s.err);  // the spool could not store it, and said so
  }

  if (s.noSession) {
    log.error("daemon.CheckConfig.Run: Failed to get NSCA-NG client for '{}': {}", c.Name, s.err->text());
  } else {
    log.debug("daemon.CheckConfig.Run: NSCA-NG session ID for check '{}': {}", c.Name, s.session);
    if (s.err)
      log.error("daemon.CheckConfig.Run: Failed to successfully report to NSCA-NG server for {} check '{}': {}",
                c.CheckType, c.Name, s.err->text());
  }
  switch (s.fate) {
    case deliver::Fate::Delivered:
      co_return endReport(c, s, log);
    case deliver::Fate::Refused:
      // Sending it again would only be refused again, and hold up the queue.
      if (spooled)
        log.error("daemon.CheckConfig.Run: The server refused the result of '{}'; it is dropped, not queued.", c.Name);
      break;
    case deliver::Fate::Queued:
      log.debug("daemon.CheckConfig.Run: Queued the result of '{}' for {}.", c.Name, dest.text());
      break;
    case deliver::Fate::Failed:
    case deliver::Fate::QueuedBehind:
    case deliver::Fate::Lost:
      break;
  }
  co_return fail(*s.err);  // a failed session goes without QUIT
}

}  // namespace ostrell::exec
