// `ostrell -t`: the configuration test. It loads through the agent's own
// loader in its write-nothing mode, so what it accepts is exactly what a
// start accepts.

#include <fmt/format.h>
#include <unistd.h>

#include "base/paths.h"
#include "cli/tools.h"
#include "config/config.h"
#include "log/targets.h"
#include "process/cgroup_tree.h"

namespace ostrell::cli {

namespace {

std::string plural(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::string summary(size_t loaded, size_t bad) {
  return fmt::format("{} loaded, {} with errors\n", plural(loaded, "check", "checks"), plural(bad, "file", "files"));
}

// The agent file as the loader names it: resolved when that works.
std::string confFile(const std::string& conf) {
  const std::string p = conf.empty() ? config::kDefaultConfPath : conf;
  auto r = paths::canonicalise(p);
  return r ? *r : p;
}

// Why a limit would not hold on this machine, by the controller it needs;
// none when it would.
class LimitWarnings {
 public:
  explicit LimitWarnings(const config::CgroupsConfig& cg) {
    exec::CgroupSettings s;
    s.enabled = cg.Enabled;
    s.parent = cg.Parent;
    probe_ = exec::CgroupTree::probe(s);
  }
  std::optional<std::string> why(std::string_view controller) const {
    if (!probe_) return "checks run without cgroups here: " + probe_.error().text();
    for (const auto& c : probe_->controllers)
      if (c == controller) return std::nullopt;
    return fmt::format("the {} controller is not available in {} (cgroup.controllers: {})", controller, probe_->path,
                       probe_->listed.empty() ? "none" : probe_->listed);
  }

 private:
  Result<exec::CgroupTree::Probe> probe_ = fail("");
};

// `-t` warns of every limit that is set where its controller is missing:
// the agent file's defaults once, and each check's own.
void warnLimits(const config::Config& conf, const std::string& agentFile, std::ostream& out) {
  const auto& cg = conf.Cgroups;
  bool any = cg.MemoryMax || cg.PidsMax || cg.CpuMax;
  for (const auto& c : conf.checks) any = any || c->MemoryMax || c->PidsMax || c->CpuMax;
  if (!any) return;
  const LimitWarnings w(cg);
  const struct {
    const char* key;
    const char* controller;
    bool set;
  } defaults[] = {{"MemoryMax", "memory", cg.MemoryMax.has_value()},
                  {"PidsMax", "pids", cg.PidsMax.has_value()},
                  {"CpuMax", "cpu", cg.CpuMax.has_value()}};
  for (const auto& d : defaults)
    if (auto why = d.set ? w.why(d.controller) : std::nullopt)
      out << agentFile << ": warning: [Cgroups] " << d.key << " is set but " << *why << '\n';
  for (const auto& c : conf.checks) {
    const bool set[] = {c->MemoryMax.has_value(), c->PidsMax.has_value(), c->CpuMax.has_value()};
    for (size_t i = 0; i < std::size(exec::kLimitControllers); ++i) {
      const auto& lc = exec::kLimitControllers[i];
      if (auto why = set[i] ? w.why(lc.controller) : std::nullopt)
        out << c->configPath << ": warning: check \"" << c->Name << "\": " << lc.key << " is set but " << *why << '\n';
    }
  }
}

}  // namespace

std::unique_ptr<log::Logger> toolLog(bool debug, bool quiet) {
  auto l = std::make_unique<log::Logger>(debug);
  if (!quiet) l->addTarget("default", std::make_unique<log::LineTarget>(STDERR_FILENO, false, "", debug, "Ostrell"));
  return l;
}

std::vector<std::string> problemLines(const std::string& path, const Error& e) {
  std::vector<std::string> out;
  std::string_view rest = e.text();
  for (;;) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) out.push_back(line.starts_with(path) ? std::string(line) : path + ": " + std::string(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  if (out.empty()) out.push_back(path + ": " + e.text());
  return out;
}

int testConfig(const Args& a, std::ostream& out, std::ostream&) {
  auto log = toolLog(a.DoDebug, !a.DoDebug);
  auto conf = config::NewConfig(a.Conf, a.EnableKeylog, *log, config::LoadMode::Check);
  log->shutdownAll();
  if (!conf) {
    for (const auto& l : problemLines(confFile(a.Conf), conf.error())) out << l << '\n';
    out << summary(0, 1) << std::flush;
    return 1;
  }

  const auto& problems = (*conf)->problems;
  for (const auto& p : problems)
    for (const auto& l : problemLines(p.path, p.err)) out << l << '\n';
  // Warnings leave the exit status alone: a start runs those checks.
  for (const auto& w : (*conf)->warnings) out << w.path << ": warning: " << w.err.text() << '\n';
  warnLimits(**conf, confFile(a.Conf), out);
  // What the sessions trust, when the agent file narrowed it (the default
  // is described in the README and the man page, and prints nothing).
  if ((*conf)->NscaConfig && (*conf)->NscaConfig->PSKOnly)
    out << confFile(a.Conf) << ": note: [NSCA] PSKOnly: only the PSK suites are offered; a server must hold the key\n";
  // Where results go when the agent file names Icinga 2's API; the key and
  // the password stay out of it.
  if ((*conf)->Icinga2)
    out << confFile(a.Conf) << ": note: [Icinga2]: results go to Icinga 2's API as " << (*conf)->Icinga2->describe()
        << '\n';
  // Both tables: which one the results take.
  if ((*conf)->Icinga2 && (*conf)->NscaConfig && !(*conf)->NscaConfig->PSK.empty())
    out << confFile(a.Conf) << ": note: [NSCA]: no results go to NSCA-NG while [Icinga2] is set\n";
  const size_t bad = problems.size();
  out << summary((*conf)->checks.size(), bad) << std::flush;
  return bad == 0 ? 0 : 1;
}

}  // namespace ostrell::cli
