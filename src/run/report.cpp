#include "run/report.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "export/objects.h"
#include "export/render.h"

// The "daemon.*" log lines are fixed texts, part of the agent's output that
// operators filter on: they stay byte for byte.

namespace ostrell::exec {

deliver::Dest destOf(const config::NscaNgConfig& nc) { return {nc.serverList(), nc.Port, nc.AuthID.value_or("")}; }

deliver::SessionKey sessionKeyOf(const config::NscaNgConfig& nc, bool keylog) { return {nc.PSK, keylog, nc.PSKOnly}; }

deliver::Dest apiDestOf(const config::Icinga2Config& ic) {
  deliver::Dest d;
  for (const config::Icinga2Endpoint& e : ic.Endpoints) {
    if (!d.serverList.empty()) d.serverList += ',';
    d.serverList += e.url;
  }
  d.port = 0;
  d.identity = ic.clientCertificate() ? ic.Certificate : ic.User;
  return d;
}

deliver::SessionKey apiKeyOf(const config::Icinga2Config& ic) {
  auto tls = std::make_shared<icinga::TlsSettings>();
  tls->caPem = ic.caPem;
  tls->systemCA = ic.SystemCA;
  if (ic.clientCertificate()) {
    tls->certPem = ic.certPem;
    tls->keyPem = ic.keyPem;
  } else {
    tls->user = ic.User;
    tls->password = ic.password;
  }
  auto s = std::make_shared<icinga::ClientSettings>();
  for (const config::Icinga2Endpoint& e : ic.Endpoints) s->endpoints.push_back({e.host, e.port});
  s->serverName = ic.ServerName;
  s->tls = std::move(tls);
  deliver::SessionKey k;
  k.api = std::move(s);
  return k;
}

std::shared_ptr<const deliver::Creation> creationOf(const config::Config& conf) {
  if (!conf.Icinga2 || !conf.Icinga2->CreateMissing) return nullptr;
  auto c = std::make_shared<deliver::Creation>();
  c->templates = {conf.Icinga2->Template};
  // Every object a running check reports for: collect() fails only on
  // names asked for, and none is.
  if (auto objs = exports::collect(conf, {}))
    for (const exports::CoreObject& o : *objs)
      c->attrs.emplace(o.isHost() ? o.host : o.host + "!" + o.service, exports::icinga2AttrsJson(o));
  return c;
}

deliver::Dest checkDest(const config::CheckConfig& c) {
  return c.Icinga2 ? apiDestOf(*c.Icinga2) : destOf(*c.NscaConfig);
}

deliver::SessionKey checkKey(const config::CheckConfig& c, bool keylog) {
  return c.Icinga2 ? apiKeyOf(*c.Icinga2) : sessionKeyOf(*c.NscaConfig, keylog);
}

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

// Whether a rejection of the check `name` is to be logged: the first, then
// at most one an hour per check. Loop thread only.
bool rejectionDue(const std::string& name) {
  static std::map<std::string, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  auto [it, fresh] = last.try_emplace(name, now);
  if (fresh) return true;
  if (now - it->second < std::chrono::hours(1)) return false;
  it->second = now;
  return true;
}

}  // namespace

asio::awaitable<Result<>> reportLine(const config::CheckConfig& c, std::string line, bool keylog, log::Logger& log,
                                     deliver::Router& router, deliver::Delivery& done) {
  // Set-up gives every check an NSCA-NG block (its own or the agent's).
  const deliver::Dest dest = checkDest(c);
  const bool spooled = router.spool() != nullptr;
  done = co_await router.deliver(dest, checkKey(c, keylog), std::move(line), c.Name);
  const deliver::Delivery& s = done;

  if (s.untried) {
    if (s.fate == deliver::Fate::QueuedBehind) {
      log.debug("daemon.CheckConfig.Run: Queued the result of '{}' behind {} waiting for {}.", c.Name, s.behind,
                dest.text());
      co_return Result<>{};
    }
    co_return fail(*s.err);  // the spool could not store it, and said so
  }

  if (dest.api()) {
    if (s.err && s.fate != deliver::Fate::Rejected)
      log.error("daemon.CheckConfig.Run: Icinga 2 at {} did not take the result of {} check '{}': {}", s.session,
                c.CheckType, c.Name, s.err->text());
  } else if (s.noSession) {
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
    case deliver::Fate::Rejected:
      // The same check is rejected on every run until the site declares it:
      // once an hour is enough to be noticed.
      if (rejectionDue(c.Name))
        log.warning("daemon.CheckConfig.Run: Icinga 2 has no object for the result of '{}'; it is dropped ({}).",
                    c.Name, s.err->text());
      co_return fail(*s.err);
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
