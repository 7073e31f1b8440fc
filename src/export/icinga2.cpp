// Icinga 2 objects. Freshness the Icinga 2 way: the object runs the `dummy`
// check of the template library every Icinga 2 ships, actively, every
// threshold; each passive result moves the next active check a whole
// check_interval on, so the dummy only ever runs when results stopped coming,
// and then reports the stale state and text.

#include <fmt/format.h>

#include <variant>

#include "export/writers.h"

namespace ostrell::exports {

namespace {

// A string literal of the Icinga 2 language (names hold no control
// characters: nameProblem refused them).
std::string dslString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

std::string valueText(const Icinga2Attr& a) {
  if (const bool* b = std::get_if<bool>(&a.value)) return *b ? "true" : "false";
  if (const int64_t* n = std::get_if<int64_t>(&a.value)) return fmt::format("{}{}", *n, a.seconds ? "s" : "");
  return dslString(std::get<std::string>(a.value));
}

void object(std::string& out, const CoreObject& o, const RenderOptions& opts) {
  out += fmt::format("object {} {} {{\n", o.isHost() ? "Host" : "Service", dslString(o.isHost() ? o.host : o.service));
  if (!opts.templateName.empty()) out += fmt::format("  import {}\n", dslString(opts.templateName));
  for (const Icinga2Attr& a : icinga2Attrs(o)) out += fmt::format("  {} = {}\n", a.name, valueText(a));
  out += "}\n";
}

}  // namespace

std::vector<Icinga2Attr> icinga2Attrs(const CoreObject& o) {
  std::vector<Icinga2Attr> out;
  if (!o.isHost()) out.push_back({"host_name", o.host, false, true});
  out.push_back({"check_command", std::string("dummy")});
  if (!o.thresholdS) {
    // Declared for its services only: nothing reports the host itself.
    out.push_back({"enable_active_checks", false});
    out.push_back({"enable_passive_checks", true});
    return out;
  }
  out.push_back({"enable_active_checks", true});
  out.push_back({"enable_passive_checks", true});
  out.push_back({"check_interval", *o.thresholdS, true});
  out.push_back({"retry_interval", *o.thresholdS, true});
  out.push_back({"max_check_attempts", int64_t{1}});
  // A host's 2 is DOWN; Icinga 2 has no passive UNREACHABLE.
  out.push_back({"vars.dummy_state", int64_t{o.isHost() ? 2 : 3}});
  out.push_back({"vars.dummy_text", staleText(*o.thresholdS)});
  return out;
}

nlohmann::json icinga2AttrsJson(const CoreObject& o) {
  nlohmann::json j = nlohmann::json::object();
  for (const Icinga2Attr& a : icinga2Attrs(o)) {
    if (a.inName) continue;
    std::visit([&](const auto& v) { j[a.name] = v; }, a.value);
  }
  return j;
}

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
