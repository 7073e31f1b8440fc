// `ostrell export`: the monitoring core's objects for the checks this agent
// runs. It loads through the agent's own loader in its write-nothing mode, as
// -t does, so it declares exactly the checks a start would run.

#include <fmt/format.h>

#include "base/paths.h"
#include "base/quote.h"
#include "cli/tools.h"
#include "config/config.h"
#include "export/objects.h"
#include "export/render.h"

namespace ostrell::cli {

namespace {

constexpr int kExitProblem = 1;

std::string_view formatName(exports::Format f) {
  switch (f) {
    case exports::Format::Icinga2:
      return "Icinga 2 objects";
    case exports::Format::Nagios:
      return "Nagios definitions";
    case exports::Format::Json:
      return "JSON records";
  }
  return "";
}

int refuse(std::ostream& err, const Error& e) {
  err << "ostrell export: " << escapeControls(e.text(), KeepControls::None) << '\n' << std::flush;
  return kExitProblem;
}

}  // namespace

int exportObjects(const Args& a, std::ostream& out, std::ostream& err) {
  auto format = exports::parseFormat(a.Format.value_or("icinga2"));
  if (!format) return refuse(err, format.error());
  exports::RenderOptions opts;
  if (a.Template) {
    if (auto t = exports::checkTemplate(*format, *a.Template); !t) return refuse(err, t.error());
    opts.templateName = *a.Template;
  }
  if (a.Commands && *format != exports::Format::Nagios)
    return refuse(err, Error("--commands prints the Nagios stale command; it needs --format=nagios"));
  opts.commands = a.Commands;

  auto log = toolLog(a.DoDebug, !a.DoDebug);
  auto conf = config::NewConfig(a.Conf, a.EnableKeylog, *log, config::LoadMode::Check);
  log->shutdownAll();
  if (!conf) {
    const std::string p = a.Conf.empty() ? config::kDefaultConfPath : a.Conf;
    auto canon = paths::canonicalise(p);
    for (const auto& l : problemLines(canon ? *canon : p, conf.error()))
      err << escapeControls(l, KeepControls::None) << '\n';
    err << std::flush;
    return kExitProblem;
  }

  bool lost = false;
  // A definition that did not load is a check the core would not know.
  for (const auto& p : (*conf)->problems) {
    for (const auto& l : problemLines(p.path, p.err)) err << escapeControls(l, KeepControls::None) << '\n';
    lost = true;
  }

  exports::Selection sel;
  sel.names = a.ExportNames;
  sel.hosts = a.Hosts;
  sel.disabled = a.Disabled;
  auto objs = exports::collect(**conf, sel);
  if (!objs) return refuse(err, objs.error());

  const exports::Rendered r = exports::render(*format, *objs, opts);
  out << r.text << std::flush;
  for (const auto& f : r.refused) {
    std::string line = f.file.empty() ? std::string() : f.file + ": ";
    if (!f.check.empty()) line += fmt::format("check {}: ", quoteText(f.check));
    line += fmt::format("{} is left out of the {}: {}", f.object, formatName(*format), f.reason);
    err << escapeControls(line, KeepControls::None) << '\n';
    lost = true;
  }
  err << std::flush;
  return lost ? kExitProblem : 0;
}

}  // namespace ostrell::cli
