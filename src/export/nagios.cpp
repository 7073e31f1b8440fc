// Nagios 4 and Naemon definitions. Freshness the Nagios way: passive only,
// check_freshness with a freshness_threshold; a stale object runs its
// check_command, the stale command, which runs Debian's check_dummy with the
// state and text.

#include <fmt/format.h>

#include "export/writers.h"

namespace ostrell::exports {

namespace {

void line(std::string& out, std::string_view key, std::string_view value) {
  out += fmt::format("    {:<23} {}\n", key, value);
}

void definition(std::string& out, const CoreObject& o, const RenderOptions& opts) {
  out += fmt::format("define {} {{\n", o.isHost() ? "host" : "service");
  if (!opts.templateName.empty()) line(out, "use", opts.templateName);
  line(out, "host_name", o.host);
  if (!o.isHost()) line(out, "service_description", o.service);
  if (o.thresholdS) {
    // A host's 2 is DOWN (UNREACHABLE where its parents say so).
    line(out, "check_command", fmt::format("{}!{}!{}", kStaleCommand, o.isHost() ? 2 : 3, staleText(*o.thresholdS)));
  }
  line(out, "active_checks_enabled", "0");
  line(out, "passive_checks_enabled", "1");
  if (o.thresholdS) {
    line(out, "check_freshness", "1");
    line(out, "freshness_threshold", std::to_string(*o.thresholdS));
  } else {
    // Declared for its services only: nothing reports the host itself.
    line(out, "check_freshness", "0");
  }
  line(out, "max_check_attempts", "1");
  out += "}\n";
}

}  // namespace

std::string nagiosStaleCommand() {
  std::string out = "define command {\n";
  line(out, "command_name", kStaleCommand);
  line(out, "command_line", "/usr/lib/nagios/plugins/check_dummy $ARG1$ \"$ARG2$\"");
  return out + "}\n";
}

std::string nagiosText(const std::vector<const CoreObject*>& objs, const RenderOptions& opts) {
  std::string out = fmt::format(
      "# Written by `ostrell export --format=nagios`: the definitions for this agent's checks.\n"
      "# Passive; without a result within freshness_threshold seconds the command {}\n"
      "# (`ostrell export --format=nagios --commands` prints it) reports them stale\n"
      "# (a service UNKNOWN, a host DOWN).\n",
      kStaleCommand);
  if (opts.commands) out += '\n' + nagiosStaleCommand();
  for (const CoreObject* o : objs) {
    out += '\n';
    definition(out, *o, opts);
  }
  return out;
}

}  // namespace ostrell::exports
