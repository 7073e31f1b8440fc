// Icinga 2 objects. Freshness the Icinga 2 way: the object runs the `dummy`
// check of the template library every Icinga 2 ships, actively, every
// threshold; each passive result moves the next active check a whole
// check_interval on, so the dummy only ever runs when results stopped coming,
// and then reports the stale state and text.

#include <fmt/format.h>

#include "export/writers.h"

namespace ostrell::exports {

namespace {

// A string literal of the Icinga 2 language (names hold no control
// characters: nameProblem refused them).
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

void object(std::string& out, const CoreObject& o, const RenderOptions& opts) {
  out += fmt::format("object {} {} {{\n", o.isHost() ? "Host" : "Service", quoted(o.isHost() ? o.host : o.service));
  if (!opts.templateName.empty()) out += fmt::format("  import {}\n", quoted(opts.templateName));
  if (!o.isHost()) out += fmt::format("  host_name = {}\n", quoted(o.host));
  out += "  check_command = \"dummy\"\n";
  if (!o.thresholdS) {
    // Declared for its services only: nothing reports the host itself.
    out += "  enable_active_checks = false\n";
    out += "  enable_passive_checks = true\n";
    out += "}\n";
    return;
  }
  out += "  enable_active_checks = true\n";
  out += "  enable_passive_checks = true\n";
  out += fmt::format("  check_interval = {}s\n", *o.thresholdS);
  out += fmt::format("  retry_interval = {}s\n", *o.thresholdS);
  out += "  max_check_attempts = 1\n";
  // A host's 2 is DOWN; Icinga 2 has no passive UNREACHABLE.
  out += fmt::format("  vars.dummy_state = {}\n", o.isHost() ? 2 : 3);
  out += fmt::format("  vars.dummy_text = {}\n", quoted(staleText(*o.thresholdS)));
  out += "}\n";
}

}  // namespace

std::string icinga2Text(const std::vector<const CoreObject*>& objs, const RenderOptions& opts) {
  std::string out =
      "// Written by `ostrell export --format=icinga2`: the objects for this agent's checks.\n"
      "// Passive; without a result within check_interval the `dummy` check reports them\n"
      "// stale (a service UNKNOWN, a host DOWN).\n";
  for (const CoreObject* o : objs) {
    out += '\n';
    object(out, *o, opts);
  }
  return out;
}

}  // namespace ostrell::exports
