/*
 * Turns one command line into one action and its exit status. Parsing comes first, then the
 * version record; after that the branches are tried from top to bottom and the first match
 * returns, so their order is the precedence between options. The long-running agent is what
 * remains when no branch matched, and getLog is called just for it. Failures that go through fatal
 * end as a stamped message on the error stream and status 1.
 */
#include "cli/dispatch.h"

#include "base/quote.h"
#include "version/version.h"

namespace ostrell::cli {

namespace {
constexpr int kExitFatal = 1;

int fatal(std::ostream& err, const Error& e) {
  err << fatalLine(e) << std::flush;
  return kExitFatal;
}
}  // namespace

// The text may quote a file, a server or a check, and it goes to a terminal.
std::string fatalLine(const Error& e) {
  // Tabs and line feeds survive the escaping, so a report of several lines stays readable.
  return log::localStamp() + " " + escapeControls(e.msg, KeepControls::TabAndLineFeed) + "\n";
}

int dispatch(std::string_view prog, std::span<const std::string> args, const EnvLookup& env, const Actions& act,
             std::ostream& out, std::ostream& err) {
  auto parsed = parseArgs(prog, args, env, out, err);
  if (!parsed) {
    if (isQuiet(parsed.error())) return 0;
    // The parser has printed it; a missing --run name is ours alone and said once.
    if (parsed.error().code == ErrExpectedArgument) return kExitFatal;
    return fatal(err, parsed.error());
  }
  const Args& a = *parsed;

  version::BuildInfo record = version::Version();
  if (!record.stamped) return fatal(err, record.stamped.error());
  // The record is published before an action runs, since the version output and the log lines
  // below read it through Ver.
  version::Ver = std::make_shared<const version::BuildInfo>(std::move(record));

  if (a.Version) {
    out << version::Ver->Short() << '\n' << std::flush;
    return 0;
  }
  if (a.DetailVersion) {
    out << version::Ver->Detail() << '\n' << std::flush;
    return 0;
  }
  if (a.Uninstall || a.Install) {
    Result<> r = a.Uninstall ? act.uninstall() : act.install();
    return r ? 0 : fatal(err, r.error());
  }
  if (a.Status) return act.status(a, out, err);
  // Reached only without status, which returned above, so --json alone is refused instead of
  // starting the agent.
  if (a.Json) return fatal(err, Error("--json needs the status command: ostrell status --json"));
  if (a.Export) return act.exportObjects(a, out, err);
  if (a.Format || a.Template || a.Hosts || a.Commands || a.Disabled)
    return fatal(err, Error("--format, --template, --hosts, --commands and --disabled need the export command: "
                            "ostrell export --format=nagios"));
  if (a.Test) return act.testConfig(a, out, err);
  if (a.Run) return act.runOnce(a, out, err);
  if (a.DryRun) return fatal(err, Error("-n/--dry-run needs --run=NAME"));

  auto logger = act.getLog(a.DoDebug);
  if (!logger) return fatal(err, logger.error());
  log::Logger& log = **logger;
  log.info("main: Ostrell version {}", version::Ver->Short());
  log.debug("main: Ostrell version (extended): {}", version::Ver->DetailLine());

  if (Result<> r = act.runAgent(a, log); !r) {
    const int rc = fatal(err, r.error());
    log.shutdownAll();
    return rc;
  }
  log.info("main: Exiting.");
  log.shutdownAll();
  return 0;
}

}  // namespace ostrell::cli
