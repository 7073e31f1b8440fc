#pragma once
// A canonical text of a parsed definition, absent and empty kept apart, so
// tests can compare whole records and print what differs.

#include <fmt/format.h>

#include <string>

#include "config/check_config.h"

namespace ostrell::config::testing {

inline std::string optText(const std::optional<std::string>& s) { return s ? fmt::format("\"{}\"", *s) : "<absent>"; }

inline std::string describe(const CheckConfig& c) {
  std::string out;
  out += fmt::format("Name=\"{}\" HostOverride={} CheckType=\"{}\"\n", c.Name, optText(c.HostOverride), c.CheckType);
  if (c.NscaConfig) {
    const auto& n = *c.NscaConfig;
    out +=
        fmt::format("Nsca: Server=\"{}\" Port={} AuthID={} PSK=\"{}\"\n", n.Server, n.Port, optText(n.AuthID), n.PSK);
  } else {
    out += "Nsca: <absent>\n";
  }
  out += fmt::format("Executable=\"{}\" Disabled={} User={} AddEnv={} WorkingDir={}\n", c.Executable, c.Disabled,
                     optText(c.Username), c.AddEnv, optText(c.WorkingDir));
  if (c.Arguments) {
    out += fmt::format("Arguments({}):\n", c.Arguments->size());
    for (const auto& a : *c.Arguments) {
      if (!a) {
        out += "  <absent>\n";
        continue;
      }
      out += fmt::format("  Switch=\"{}\" Type=\"{}\" Value={} NoValueQuoting={} Separator={}\n", a->Switch, a->Type,
                         optText(a->Value), a->NoValueQuoting, optText(a->Separator));
    }
  } else {
    out += "Arguments: <absent>\n";
  }
  if (c.Environ) {
    out += fmt::format("Environ({}):\n", c.Environ->size());
    for (const auto& e : *c.Environ) out += e ? fmt::format("  \"{}\"=\"{}\"\n", e->Key, e->Value) : "  <absent>\n";
  } else {
    out += "Environ: <absent>\n";
  }
  out += c.Delay ? fmt::format("Delay={}ns\n", c.Delay->ns) : "Delay: <absent>\n";
  if (c.AcceptableReturns) {
    out += "AcceptableReturns:";
    for (auto r : *c.AcceptableReturns) out += fmt::format(" {}", r);
    out += "\n";
  } else {
    out += "AcceptableReturns: <absent>\n";
  }
  return out;
}

}  // namespace ostrell::config::testing
