#include "config/check_config.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/duration.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/users.h"
#include "base/validate.h"
#include "config/config.h"
#include "config/limits.h"
#include "config/workdir.h"

namespace ostrell::config {

namespace {

constexpr int64_t kDefaultDelay = 1'000'000'000;  // one second

bool isOneOf(const std::string& v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

}  // namespace

std::string CheckDuration::MarshalText() const { return formatDuration(ns); }

Result<> CheckDuration::UnmarshalText(std::string_view text) {
  auto d = parseCheckDuration(text);
  if (!d) return fail(d.error());
  *this = *d;
  return {};
}

Result<CheckDuration> parseCheckDuration(std::string_view text) {
  auto d = parseDuration(text);
  if (!d) return fail(d.error());
  if (*d > kMaxCheckWait)
    return fail(fmt::format("duration {} is longer than {} (100 years), the longest a check may wait", quoteText(text),
                            formatDuration(kMaxCheckWait)));
  return CheckDuration{*d};
}

Result<> CheckConfig::setup(const Config& conf) {
  // A check load (ostrell -t) leaves a missing working directory to the start.
  NewDirs made;
  if (WorkingDir && conf.mode != LoadMode::Check) {
    if (auto r = made.create(*WorkingDir, 0700); !r) return r;
  }

  if (CheckType.empty()) CheckType = "service";

  // An unknown user rejects the definition. Which IDs the process gets, and
  // whether the agent may switch to them at all, the runner settles when it
  // starts (run/credentials.h).
  if (Username) {
    auto u = users::byName(*Username);
    if (!u) return fail(u.error());
    // The check enters its directory as its own user when the agent, as
    // "root", switches to it (run/credentials.h): one made for it here must
    // be that user's, or the change of directory fails after the switch.
    // Only the folder itself: parents made on the way stay root's.
    if (made.size() > 0 && u->uid != ::geteuid()) {
      auto self = users::current();
      if (!self) return fail(self.error());
      if (self->name == "root") {
        if (auto r = made.chownOwn(u->uid, u->gid); !r) return r;
      }
    }
  }

  if (!configPath.empty()) {
    auto p = paths::canonicalise(configPath);
    if (!p) return fail(p.error());
    configPath = std::move(*p);
    // Kept for the check's life: at its length, not the capacity it grew to.
    configPath.shrink_to_fit();
  }

  const NscaNgConfig* agent = conf.NscaConfig.get();
  if (NscaConfig) {
    if (agent) {
      // The check's record stays its own; unset fields take the agent's values.
      if ((!NscaConfig->AuthID || NscaConfig->AuthID->empty()) && agent->AuthID) NscaConfig->AuthID = *agent->AuthID;
      if (NscaConfig->Server.empty()) {
        NscaConfig->Server = agent->Server;
        NscaConfig->Failover = agent->Failover;
      }
      if (NscaConfig->Port == 0) NscaConfig->Port = agent->Port;
      if (NscaConfig->PSK.empty()) NscaConfig->PSK = agent->PSK;
      if (!NscaConfig->MaxCommandSize) NscaConfig->MaxCommandSize = agent->MaxCommandSize;
      NscaConfig->HostUnreachableAsDown = agent->HostUnreachableAsDown;
      NscaConfig->PSKOnly = agent->PSKOnly;
    }
  } else if (conf.NscaConfig) {
    NscaConfig = conf.NscaConfig;  // shared with the agent and never written
  } else {
    // No settings anywhere: an empty record of its own, so that validation
    // names every missing field instead of a later run failing on nothing.
    NscaConfig = std::make_shared<NscaNgConfig>();
  }

  if (Arguments && Argv)
    return fail(
        fmt::format("check \"{}\" in {}: both argv and the older arguments are set; keep one of them "
                    "(argv passes each element as written)",
                    Name, configPath));

  if (!HostOverride && conf.HostID) HostOverride = *conf.HostID;
  Icinga2 = conf.Icinga2;

  if (!Delay) Delay = CheckDuration{kDefaultDelay};
  // The runner's schedule needs a positive period.
  if (Delay->ns <= 0)
    return fail(fmt::format("check \"{}\" in {}: delay {} is not positive; write a period such as \"1m\"", Name,
                            configPath, quoteText(formatDuration(Delay->ns))));

  if (auto t = setupTimeout(conf); !t) return t;
  if (auto l = setupLimits(conf); !l) return l;

  return validate(conf.mode);
}

Result<> CheckConfig::setupLimits(const Config& conf) {
  auto bad = [&](std::string_view key, const Error& e) {
    return fail(fmt::format("check \"{}\" in {}: {}: {}", Name, configPath, key, e.text()));
  };
  memoryLimit = conf.Cgroups.MemoryMax;
  if (MemoryMax) {
    auto m = parseMemoryMax(*MemoryMax);
    if (!m) return bad("memory_max", m.error());
    memoryLimit = *m;
  }
  pidsLimit = conf.Cgroups.PidsMax;
  if (PidsMax) {
    auto n = checkPidsMax(*PidsMax);
    if (!n) return bad("pids_max", n.error());
    pidsLimit = *n;
  }
  cpuLimit = conf.Cgroups.CpuMax;
  if (CpuMax) {
    auto c = parseCpuMax(*CpuMax);
    if (!c) return bad("cpu_max", c.error());
    cpuLimit = *c;
  }
  return {};
}

Result<> CheckConfig::setupTimeout(const Config& conf) {
  if (!Timeout) Timeout = conf.CheckTimeout;
  if (Timeout && Timeout->ns <= 0)
    return fail(fmt::format("check \"{}\" in {}: timeout {} is not positive; write a limit such as \"30s\"", Name,
                            configPath, quoteText(formatDuration(Timeout->ns))));
  return {};
}

namespace {
// Whether a start would create this missing working directory.
bool createdAtStart(LoadMode mode, const std::string& dir) {
  if (mode != LoadMode::Check) return false;
  auto present = paths::exists(dir);
  return present && !*present;
}
}  // namespace

// The name travels as a field of the core's external command: a ';' splits
// the command and a line break starts another one, so the core could never
// take such a check's results (or would take a command nobody wrote).
std::string commandFieldProblem(std::string_view name, std::string_view fix) {
  for (unsigned char c : name) {
    if (c == ';')
      return fmt::format("{} holds ';', which ends a field of the core's command; {}", quoteText(name), fix);
    if (c < 0x20 || c == 0x7f)
      return fmt::format("{} holds a control character; the core's command must be one line; {}", quoteText(name), fix);
  }
  return {};
}

Result<> CheckConfig::validate(LoadMode mode) const {
  validate::Report r;
  if (Name.empty()) {
    r.fail("CheckConfig.Name", "Name", "required");
  } else if (std::string why = commandFieldProblem(Name, "rename the check"); !why.empty()) {
    r.fail("CheckConfig.Name", "Name", "excludes", why);
  }
  if (HostOverride)
    if (std::string why = commandFieldProblem(*HostOverride, "correct the host name"); !why.empty())
      r.fail("CheckConfig.HostOverride", "HostOverride", "excludes", why);
  if (CheckType.empty()) {
    r.fail("CheckConfig.CheckType", "CheckType", "required");
  } else if (!isOneOf(CheckType, {"service", "host"})) {
    r.fail("CheckConfig.CheckType", "CheckType", "oneof", validate::notOneOf(CheckType, {"service", "host"}));
  }
  if (NscaConfig) NscaConfig->validateInto(r, "CheckConfig.NscaConfig", !Icinga2);
  if (!validate::isFile(Executable))
    r.fail("CheckConfig.Executable", "Executable", "file", validate::fileProblem(Executable));
  if (Arguments) {
    for (size_t i = 0; i < Arguments->size(); ++i) {
      const auto a = Arguments->view(i);
      if (!a) continue;
      std::string at = fmt::format("CheckConfig.Arguments[{}].", i);
      const bool positional = a->Kind == ArgKind::Positional;
      if (!positional && a->Switch.empty())
        r.fail(at + "Switch", "Switch", "required_unless",
               "required, but not set (only a positional argument has none)");
      if (a->Type.empty()) {
        r.fail(at + "Type", "Type", "required");
      } else if (a->Kind == ArgKind::Other) {
        r.fail(at + "Type", "Type", "oneof", validate::notOneOf(a->Type, {"short", "long", "ms", "positional"}));
      }
      if (positional && !a->Value)
        r.fail(at + "Value", "Value", "required_if", "required, but not set (a positional argument is its value)");
    }
  }
  if (WorkingDir && !validate::isDir(*WorkingDir) && !createdAtStart(mode, *WorkingDir))
    r.fail("CheckConfig.WorkingDir", "WorkingDir", "dir",
           fmt::format("'{}' is not an existing directory", *WorkingDir));
  return r.toError();
}

}  // namespace ostrell::config
