// `ostrell --run=NAME`: one check, once, now, through the runner's own run
// path (run/one_run.h), so what it shows is what the agent does.

#include <fmt/format.h>

#include <algorithm>
#include <asio/io_context.hpp>

#include "base/duration.h"
#include "base/paths.h"
#include "base/quote.h"
#include "base/result_state.h"
#include "base/task.h"
#include "cli/dispatch.h"
#include "cli/tools.h"
#include "config/config.h"
#include "run/credentials.h"
#include "run/one_run.h"
#include "run/render.h"

namespace ostrell::cli {

namespace {

std::string_view stateName(const config::CheckConfig& c, uint8_t s) {
  std::string_view name = resultStateName(c.isHost(), s);
  return name.empty() ? "?" : name;
}

// The run's road, with its end in `ran` (the caller's, which outlives the loop).
asio::awaitable<void> runInto(const config::CheckConfig& c, const exec::ProcessDesc& d, bool keylog, log::Logger& log,
                              bool send, exec::OneRun& rec, Result<>& ran) {
  ran = co_await exec::runAndReport(c, d, keylog, log, send, rec);
}

// An error as the terminal shows it: it may quote a server or the check.
std::string shown(const Error& e) { return escapeControls(e.text(), KeepControls::TabAndLineFeed); }

// The check of that name, or an error naming what was loaded instead.
Result<std::shared_ptr<const config::CheckConfig>> find(const config::Config& conf, const std::string& name) {
  std::vector<std::shared_ptr<const config::CheckConfig>> hits;
  std::vector<std::string> names;
  for (const auto& c : conf.checks) {
    if (c->Name == name) hits.push_back(c);
    names.push_back("'" + c->Name + "'");
  }
  if (hits.size() == 1) return hits.front();
  if (hits.size() > 1) {
    std::vector<std::string> files;
    for (const auto& c : hits) files.push_back(c->configPath);
    std::sort(files.begin(), files.end());
    return fail(
        fmt::format("{} checks are named '{}' ({}); rename all but one", hits.size(), name, fmt::join(files, ", ")));
  }
  std::sort(names.begin(), names.end());
  std::string msg = names.empty() ? fmt::format("no check named '{}': no checks loaded", name)
                                  : fmt::format("no check named '{}'; loaded: {}", name, fmt::join(names, ", "));
  if (!conf.problems.empty())
    msg += fmt::format(" ({} definition file(s) did not load; ostrell -t lists them)", conf.problems.size());
  return fail(msg);
}

// Every element quoted as a shell would need it, so that a space inside
// one element shows and is not taken for two.
std::string quotedCommand(const exec::ProcessDesc& d) {
  std::string out = exec::shellQuote(d.path);
  for (size_t i = 1; i < d.argv.size(); ++i) out += " " + exec::shellQuote(d.argv[i]);
  return out;
}

// The names --run asks for: every check's for "*", else the whole text when
// a check has that name, else the names between commas.
std::vector<std::string> namesAsked(const config::Config& conf, const std::string& asked) {
  std::vector<std::string> names;
  if (asked == "*") {
    for (const auto& c : conf.checks) names.push_back(c->Name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }
  const bool whole =
      std::any_of(conf.checks.begin(), conf.checks.end(), [&](const auto& c) { return c->Name == asked; });
  if (whole || asked.find(',') == std::string::npos) return {asked};
  for (size_t start = 0;;) {
    const size_t comma = asked.find(',', start);
    names.push_back(asked.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

int runNamed(const Args& a, const config::Config& conf, const std::string& name, log::Logger& logger, std::ostream& out,
             std::ostream& err);

}  // namespace

int runOnce(const Args& a, std::ostream& out, std::ostream& err) {
  auto log = toolLog(a.DoDebug, false);
  auto conf = config::NewConfig(a.Conf, a.EnableKeylog, *log, config::LoadMode::Check);
  if (!conf) {
    err << fatalLine(conf.error()) << std::flush;
    log->shutdownAll();
    return 1;
  }
  const std::vector<std::string> names = namesAsked(**conf, *a.Run);
  int rc = 0;
  if (names.empty()) {
    err << fatalLine(Error("no checks loaded; ostrell -t says why")) << std::flush;
    rc = 1;
  } else if (names.size() == 1) {
    rc = runNamed(a, **conf, names.front(), *log, out, err);
  } else {
    // One block per check, as telegraf --test gives one per input.
    for (size_t i = 0; i < names.size(); ++i) {
      out << (i ? "\n" : "") << "== " << names[i] << " ==\n" << std::flush;
      rc = std::max(rc, runNamed(a, **conf, names[i], *log, out, err));
    }
  }
  log->shutdownAll();
  return rc;
}

namespace {

int runNamed(const Args& a, const config::Config& conf, const std::string& name, log::Logger& logger, std::ostream& out,
             std::ostream& err) {
  auto check = find(conf, name);
  if (!check) {
    err << fatalLine(check.error()) << std::flush;
    return 1;
  }
  const config::CheckConfig& c = **check;
  auto runAs = exec::runAsFor(c);
  if (!runAs) {
    err << fatalLine(Error(fmt::format("check '{}' in {}: {}", c.Name, c.configPath, runAs.error().text())))
        << std::flush;
    return 1;
  }
  if (c.Disabled) out << fmt::format("note: check '{}' is disabled; the agent does not run it\n", c.Name);
  // The load wrote nothing, so a working directory a start would make is still missing.
  if (c.WorkingDir) {
    if (auto present = paths::exists(*c.WorkingDir); present && !*present)
      out << fmt::format(
          "note: working directory '{}' does not exist; a start creates it (mode 0700, owned by the check's user) "
          "before the check runs, but --run writes nothing, so this run cannot enter it\n",
          *c.WorkingDir);
  }

  const exec::ProcessDesc d = exec::renderRun(c, *runAs, logger);
  out << "command: " << quotedCommand(d) << '\n' << std::flush;

  const bool send = !a.DryRun;
  exec::OneRun rec;
  Result<> ran;
  asio::io_context io;
  spawnTask(io.get_executor(), "run of check '" + c.Name + "'", {}, runInto(c, d, conf.keylog, logger, send, rec, ran),
            [&ran](Result<> end) {
              if (!end) ran = fail(std::move(end.error()));
            });
  io.run();

  out << fmt::format("exit code: {}\n", rec.returnCode);
  out << fmt::format("state: {} ({})\n", rec.state, stateName(c, rec.state));
  out << fmt::format("run time: {}\n", formatDuration(rec.runTime.count()));
  if (!rec.acceptable) {
    out << fmt::format("result line: none; exit code {} is not acceptable for this check: {}\n", rec.returnCode,
                       ran ? "" : shown(ran.error()));
    return 1;
  }
  std::string_view line = rec.line;
  if (line.ends_with('\n')) line.remove_suffix(1);
  // The check's output is in it; the tabs are the line's own separators.
  out << "result line: " << escapeControls(line, KeepControls::Tab) << '\n';
  // The check came through set-up (config::NewConfig), which gives it an
  // NSCA-NG block, as the runner's checks.
  const config::NscaNgConfig& nc = *c.NscaConfig;
  if (!send) {
    out << fmt::format("not sent to {}:{} (dry run)\n", nc.serverList(), nc.Port) << std::flush;
    return 0;
  }
  const bool delivered = rec.delivery && rec.delivery->delivered();
  if (delivered)
    out << fmt::format("sent to {}:{}: accepted\n", nc.serverList(), nc.Port);
  else
    out << fmt::format("not sent to {}:{}: {}\n", nc.serverList(), nc.Port, ran ? "no answer" : shown(ran.error()));
  // Delivered, and then its session's QUIT failed.
  if (!ran && delivered) out << "afterwards: " << shown(ran.error()) << '\n';
  out << std::flush;
  return delivered ? 0 : 1;
}

}  // namespace

}  // namespace ostrell::cli
