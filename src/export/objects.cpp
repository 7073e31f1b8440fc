#include "export/objects.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/quote.h"

namespace ostrell::exports {

namespace {

constexpr int64_t kSecond = 1'000'000'000;

using Key = std::tuple<std::string, int, std::string>;  // host, 0 host / 1 service, service

Key keyOf(const CoreObject& o) { return {o.host, o.isHost() ? 0 : 1, o.service}; }

// Keeps one object per key; of two, the one given the larger threshold (the
// more lenient core never calls a reporting check stale), and of equals the
// one from the first file by name, so the order of loading never shows.
void add(std::map<Key, CoreObject>& objs, CoreObject o) {
  auto [at, fresh] = objs.try_emplace(keyOf(o), o);
  if (fresh) return;
  CoreObject& had = at->second;
  const int64_t mine = o.thresholdS.value_or(-1), theirs = had.thresholdS.value_or(-1);
  if (mine > theirs || (mine == theirs && o.file < had.file)) had = std::move(o);
}

}  // namespace

std::string staleText(int64_t thresholdS) {
  // Hours are the largest unit: "49h" reads better than days and hours beside a threshold in seconds.
  std::string t;
  const int64_t h = thresholdS / 3600, m = thresholdS / 60 % 60, s = thresholdS % 60;
  if (h > 0) t += fmt::format("{}h", h);
  if (m > 0) t += fmt::format("{}m", m);
  if (s > 0 || t.empty()) t += fmt::format("{}s", s);
  return "no result from the agent for " + t;
}

Result<std::vector<CoreObject>> collect(const config::Config& conf, const Selection& sel) {
  const std::set<std::string> wanted(sel.names.begin(), sel.names.end());
  std::set<std::string> matched;
  auto chosen = [&](const std::string& name) {
    if (wanted.empty()) return true;
    if (!wanted.contains(name)) return false;
    matched.insert(name);
    return true;
  };

  std::map<Key, CoreObject> objs;
  std::set<std::string> serviceHosts;
  const std::string agentHost = conf.HostID.value_or("");
  for (const auto& c : conf.checks) {
    if (!chosen(c->Name)) continue;
    if (c->Disabled && !sel.disabled) continue;
    CoreObject o;
    o.kind = c->isHost() ? CoreObject::Kind::Host : CoreObject::Kind::Service;
    // A host check's name is its host; a service files under the override.
    o.host = o.isHost() ? c->Name : c->HostOverride.value_or(agentHost);
    if (!o.isHost()) o.service = c->Name;
    o.check = c->Name;
    o.intervalNs = c->Delay ? c->Delay->ns : kSecond;
    if (c->Timeout) o.timeoutNs = c->Timeout->ns;
    o.thresholdS = config::freshnessThreshold(*c, sel.floorNs);
    o.disabled = c->Disabled;
    o.file = c->configPath;
    if (!o.isHost()) serviceHosts.insert(o.host);
    add(objs, std::move(o));
  }

  // The agent's own result is a service of its host, sent every Interval
  // with no run of its own to wait for.
  if (!conf.Health.Service.empty() && chosen(conf.Health.Service)) {
    config::CheckConfig self;
    self.Name = conf.Health.Service;
    self.Delay = conf.Health.Interval;
    CoreObject o;
    o.host = agentHost;
    o.service = conf.Health.Service;
    o.intervalNs = conf.Health.Interval.ns;
    o.thresholdS = config::freshnessThreshold(self, sel.floorNs);
    serviceHosts.insert(o.host);
    add(objs, std::move(o));
  }

  for (const auto& n : sel.names)
    if (!matched.contains(n))
      return fail(fmt::format("no check named {} (nor a [Health] Service of that name)", quoteText(n)));

  if (sel.hosts) {
    for (const auto& h : serviceHosts) {
      CoreObject o;
      o.kind = CoreObject::Kind::Host;
      o.host = h;
      objs.try_emplace(keyOf(o), std::move(o));  // a host check's object wins
    }
  }

  std::vector<CoreObject> out;
  out.reserve(objs.size());
  for (auto& [k, o] : objs) out.push_back(std::move(o));
  return out;
}

}  // namespace ostrell::exports
