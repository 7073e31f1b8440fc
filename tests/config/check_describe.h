#pragma once
// A canonical text of a parsed definition, absent and empty kept apart, so
// tests can compare whole records and print what differs; and the table
// runner the format readers' tests share.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/check_config.h"

namespace ostrell::config::testing {

inline std::string optText(const std::optional<std::string>& s) { return s ? fmt::format("\"{}\"", *s) : "<absent>"; }

inline std::string describe(const CheckConfig& c) {
  std::string out;
  out += fmt::format("Name=\"{}\" HostOverride={} CheckType=\"{}\"\n", c.Name, optText(c.HostOverride), c.CheckType);
  if (c.NscaConfig) {
    const auto& n = *c.NscaConfig;
    out += fmt::format("Nsca: Server=\"{}\" Port={} AuthID={} PSK=\"{}\"{}\n", n.Server, n.Port, optText(n.AuthID),
                       n.PSK, n.MaxCommandSize ? fmt::format(" MaxCommandSize={}", *n.MaxCommandSize) : "");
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
  if (c.Timeout) out += fmt::format("Timeout={}ns\n", c.Timeout->ns);
  return out;
}

// One line of a validation failure, as the validator words it: the field,
// then what is wrong with it (`detail`, or the rule's own words).
inline std::string validationLine(const std::string& path, const std::string& /*field*/, const std::string& tag,
                                  const std::string& detail = "") {
  if (!detail.empty()) return path + ": " + detail;
  if (tag == "required") return path + ": required, but not set";
  if (tag == "gt") return path + ": must be greater than 0";
  return path + ": fails the '" + tag + "' rule";
}

// One row of a reader's table: a document and what reading it gives.
struct Case {
  const char* doc;
  bool ok;
  const char* want;  // a fragment of describe() on success, of the error text on failure
};

using Reader = Result<std::unique_ptr<CheckConfig>> (*)(std::string_view);

// Reads each document with `read` and holds the outcome against its row;
// `also`, when given, checks what a format adds to every record it reads.
inline void runTable(std::string_view format, Reader read, std::span<const Case> cases,
                     void (*also)(const CheckConfig&) = nullptr) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(format) + " document: " + c.doc);
    auto got = read(c.doc);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      ASSERT_NE(got->get(), nullptr);
      if (also) also(**got);
      EXPECT_THAT(describe(**got), ::testing::HasSubstr(c.want));
    } else {
      ASSERT_FALSE(got.has_value()) << (*got ? describe(**got) : "no record");
      EXPECT_THAT(got.error().text(), ::testing::HasSubstr(c.want));
    }
  }
}

}  // namespace ostrell::config::testing
