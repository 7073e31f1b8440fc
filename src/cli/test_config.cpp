// `ostrell -t`: the configuration test. It loads through the agent's own
// loader in its write-nothing mode, so what it accepts is exactly what a
// start accepts.

#include <fmt/format.h>
#include <unistd.h>

#include "base/paths.h"
#include "cli/tools.h"
#include "config/config.h"
#include "log/targets.h"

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
  // What the sessions trust, when the agent file narrowed it (the default
  // is described in the README and the man page, and prints nothing).
  if ((*conf)->NscaConfig && (*conf)->NscaConfig->PSKOnly)
    out << confFile(a.Conf) << ": note: [NSCA] PSKOnly: only the PSK suites are offered; a server must hold the key\n";
  // Where results go when the agent file names Icinga 2's API; the key and
  // the password stay out of it.
  if ((*conf)->Icinga2)
    out << confFile(a.Conf) << ": note: [Icinga2]: results go to Icinga 2's API as " << (*conf)->Icinga2->describe()
        << '\n';
  const size_t bad = problems.size();
  out << summary((*conf)->checks.size(), bad) << std::flush;
  return bad == 0 ? 0 : 1;
}

}  // namespace ostrell::cli
