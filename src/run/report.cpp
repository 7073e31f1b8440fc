#include "run/report.h"

#include <algorithm>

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

deliver::Dest destOf(const config::NscaNgConfig& nc) { return {nc.serverList(), nc.Port, nc.AuthID.value_or("")}; }

deliver::Credentials credsOf(const config::NscaNgConfig& nc, bool keylog) { return {nc.PSK, keylog, nc.PSKOnly}; }

deliver::Settings deliverySettings(const config::DeliveryConfig& d) {
  deliver::Settings s;
  s.keepAlive = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(d.KeepAlive));
  s.sessions = static_cast<size_t>(std::max<int64_t>(d.Sessions, 1));
  return s;
}

namespace {

// The end of a report's own session once its push is answered: QUIT, as the
// sender tells it. A result that is in stays in whatever the QUIT did.
Result<> endReport(const config::CheckConfig& c, const deliver::Sent& sent, log::Logger& log) {
  if (sent.endErr) {
    log.error("daemon.CheckConfig.Run: Failed to end NSCA-NG session for '{}': {}", c.Name, sent.endErr->text());
    return fail(*sent.endErr);
  }
  if (!sent.endAcked)
    log.warning(
        "daemon.CheckConfig.Run: NSCA-NG server did not successfully acknowledge receipt of session end for check "
        "'{}'.",
        c.Name);
  return {};
}

}  // namespace

asio::awaitable<Result<>> reportLine(const config::CheckConfig& c, std::string line, bool keylog, log::Logger& log,
                                     deliver::Router& router, Delivery& done, bool& acked) {
  // Set-up gives every check an NSCA-NG block (its own or the agent's).
  const config::NscaNgConfig& nc = *c.NscaConfig;
  const deliver::Dest dest = destOf(nc);
  const bool spooled = router.spool() != nullptr;
  deliver::Routed r = co_await router.deliver(dest, credsOf(nc, keylog), std::move(line), c.Name);

  if (r.fate == deliver::Fate::QueuedBehind) {
    done.outcome = Outcome::Queued;
    log.debug("daemon.CheckConfig.Run: Queued the result of '{}' behind {} waiting for {}.", c.Name, r.behind,
              dest.text());
    co_return Result<>{};
  }
  if (r.storeError && !r.sent.err) {  // queued behind others, but not stored
    done.outcome = Outcome::Lost;
    co_return fail(std::move(*r.storeError));
  }

  const deliver::Sent& s = r.sent;
  if (s.connectFailed) {
    log.error("daemon.CheckConfig.Run: Failed to get NSCA-NG client for '{}': {}", c.Name, s.err->text());
  } else {
    log.debug("daemon.CheckConfig.Run: NSCA-NG session ID for check '{}': {}", c.Name, s.session);
    if (s.err)
      log.error("daemon.CheckConfig.Run: Failed to successfully report to NSCA-NG server for {} check '{}': {}",
                c.CheckType, c.Name, s.err->text());
  }
  switch (r.fate) {
    case deliver::Fate::Delivered:
      done.outcome = Outcome::Delivered;
      acked = true;
      co_return endReport(c, s, log);
    case deliver::Fate::Refused:
      // Sending it again would only be refused again, and hold up the queue.
      if (spooled)
        log.error("daemon.CheckConfig.Run: The server refused the result of '{}'; it is dropped, not queued.", c.Name);
      done = {Outcome::Refused, false};
      co_return fail(*s.err);
    case deliver::Fate::Queued:
      done = {Outcome::Queued, true};
      log.debug("daemon.CheckConfig.Run: Queued the result of '{}' for {}.", c.Name, dest.text());
      co_return fail(*s.err);
    case deliver::Fate::Lost:
    case deliver::Fate::QueuedBehind:
      break;
  }
  done = {Outcome::Lost, true};
  co_return fail(*s.err);  // the session goes without QUIT
}

}  // namespace ostrell::exec
