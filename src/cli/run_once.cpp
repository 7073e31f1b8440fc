// `ostrell --run=NAME`: one check, once, now, through the runner's own run
// path (run/one_run.h), so what it shows is what the agent does.

#include <fmt/format.h>

#include <algorithm>
#include <asio/io_context.hpp>

#include "base/duration.h"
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
    return fail(fmt::format("{} checks are named '{}' ({}); rename all but one", hits.size(), name,
                            fmt::join(files, ", ")));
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

}  // namespace

int runOnce(const Args& a, std::ostream& out, std::ostream& err) {
  auto log = toolLog(a.DoDebug, false);
  auto finish = [&](int rc) {
    log->shutdownAll();
    return rc;
  };
  auto conf = config::NewConfig(a.Conf, a.EnableKeylog, *log, config::LoadMode::Check);
  if (!conf) {
    err << fatalLine(conf.error()) << std::flush;
    return finish(1);
  }
  auto check = find(**conf, *a.Run);
  if (!check) {
    err << fatalLine(check.error()) << std::flush;
    return finish(1);
  }
  const config::CheckConfig& c = **check;
  auto runAs = exec::runAsFor(c);
  if (!runAs) {
    err << fatalLine(Error(fmt::format("check '{}' in {}: {}", c.Name, c.configPath, runAs.error().text())))
        << std::flush;
    return finish(1);
  }
  if (c.Disabled) out << fmt::format("note: check '{}' is disabled; the agent does not run it\n", c.Name);

  const exec::ProcessDesc d = exec::renderRun(c, *runAs, *log);
  out << "command: " << quotedCommand(d) << '\n' << std::flush;

  const bool send = !a.DryRun;
  exec::OneRun rec;
  Result<> ran;
  asio::io_context io;
  spawnTask(io.get_executor(), "run of check '" + c.Name + "'", {},
            runInto(c, d, (*conf)->tlsKeyLog, *log, send, rec, ran), [&ran](Result<> end) {
              if (!end) ran = fail(std::move(end.error()));
            });
  io.run();

  out << fmt::format("exit code: {}\n", rec.returnCode);
  out << fmt::format("state: {} ({})\n", rec.state, stateName(c, rec.state));
  out << fmt::format("run time: {}\n", formatDuration(rec.runTime.count()));
  if (!rec.acceptable) {
    out << fmt::format("result line: none; exit code {} is not acceptable for this check: {}\n", rec.returnCode,
                       ran ? "" : ran.error().text());
    return finish(1);
  }
  std::string_view line = rec.line;
  if (line.ends_with('\n')) line.remove_suffix(1);
  out << "result line: " << line << '\n';
  // The check came through set-up (config::NewConfig), which gives it an
  // NSCA-NG block, as the runner's checks.
  const config::NscaNgConfig& nc = *c.NscaConfig;
  if (!send) {
    out << fmt::format("not sent to {}:{} (dry run)\n", nc.serverList(), nc.Port) << std::flush;
    return finish(0);
  }
  const bool delivered = rec.delivery && rec.delivery->delivered();
  if (delivered)
    out << fmt::format("sent to {}:{}: accepted\n", nc.serverList(), nc.Port);
  else
    out << fmt::format("not sent to {}:{}: {}\n", nc.serverList(), nc.Port, ran ? "no answer" : ran.error().text());
  // Delivered, and then its session's QUIT failed.
  if (!ran && delivered) out << "afterwards: " << ran.error().text() << '\n';
  out << std::flush;
  return finish(delivered ? 0 : 1);
}

}  // namespace ostrell::cli
