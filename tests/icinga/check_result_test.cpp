// The bodies of the API calls: exit statuses, the plugin output taken apart
// into text and metrics, and the JSON the core reads.

#include "icinga/check_result.h"

#include <gtest/gtest.h>

namespace ostrell::icinga {
namespace {

using Strings = std::vector<std::string>;

// Pins down what happens to a plugin's result before it is sent: its exit code becomes a host or
// service status, its output is split, and the JSON bodies are built. The first two tests walk
// tables, so a new case is one more row, and a failure prints the input that caused it. The body
// tests compare parsed JSON, where key order does not matter; only the last check looks at the
// bytes for the wire.
TEST(ExitStatus, HostAndServiceRules) {
  static const struct {
    int64_t code;
    // A timeout outranks the code: code 0 with timedOut expects 1 for the host and 3 for the
    // service. asDown touches the host alone, turning its 2 into 1.
    bool timedOut, asDown;
    int host, service;
  } cases[] = {
      {0, false, false, 0, 0}, {1, false, false, 1, 1}, {2, false, false, 2, 2},  {2, false, true, 1, 2},
      {3, false, false, 2, 3}, {3, false, true, 1, 3},  {-1, false, false, 2, 3}, {255, false, true, 1, 3},
      {0, true, false, 1, 3},  {0, true, true, 1, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostExitStatus(c.code, c.timedOut, c.asDown), c.host) << c.code << " " << c.timedOut << c.asDown;
    EXPECT_EQ(serviceExitStatus(c.code, c.timedOut), c.service) << c.code << " " << c.timedOut;
  }
}

TEST(SplitOutput, AfterTheFirstBarOfEachLineIsPerformanceData) {
  // Metrics keep their order across lines: the WARN row yields a=1 from its first line, then b=2
  // and c=3 from its third. A space inside single quotes does not split an item.
  static const struct {
    const char* output;
    const char* text;
    Strings perf;
  } cases[] = {
      {"OK", "OK", {}},
      {"DISK OK - free 10% | '/ free'=10%;20;10 /var=5GB", "DISK OK - free 10%", {"'/ free'=10%;20;10", "/var=5GB"}},
      {"WARN|a=1\nlong one\nlong two | b=2 c=3\n", "WARN\nlong one\nlong two", {"a=1", "b=2", "c=3"}},
      {"x | a=1 | b=2", "x", {"a=1", "|", "b=2"}},
      {"text  \t\n\n", "text", {}},
      {"| a=1", "", {"a=1"}},
      {"t | 'it''s'=1 'x y'=2;;;0;", "t", {"'it''s'=1", "'x y'=2;;;0;"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SplitOutput s = splitOutput(c.output);
    EXPECT_EQ(s.text, c.text) << c.output;
    EXPECT_EQ(s.perfdata, c.perf) << c.output;
  }
}

TEST(Bodies, CheckResultByObjectNameAndCreate) {
  // Fractions of .25 and .5 are exact in a double, so the comparison needs no tolerance.
  CheckResult r{"web1", "disk", 1, "DISK WARNING | a=1", "web1", 1700000000.25, 1700000001.5, 300};
  nlohmann::json j = checkResultBody(r);
  EXPECT_EQ(j, nlohmann::json::parse(R"({"type":"Service","service":"web1!disk","exit_status":1,
      "plugin_output":"DISK WARNING","performance_data":["a=1"],"check_source":"web1",
      "execution_start":1700000000.25,"execution_end":1700000001.5,"ttl":300})"));

  // An empty service makes this a host result; unused keys must be absent, not null.
  CheckResult h{"web1", "", 0, "UP", "agent", 1, 2, std::nullopt};
  j = checkResultBody(h);
  EXPECT_EQ(j["type"], "Host");
  EXPECT_EQ(j["host"], "web1");
  EXPECT_FALSE(j.contains("ttl"));
  EXPECT_FALSE(j.contains("service"));

  EXPECT_EQ(createBody({"generic-service"}, {{"vars", {{"agent", true}}}}),
            nlohmann::json::parse(R"({"templates":["generic-service"],"attrs":{"vars":{"agent":true}}})"));

  // Output that is not UTF-8 goes out with its bad bytes replaced.
  CheckResult bad{"h", "s", 0, "caf\xe9 ok", "h", 0, 0, {}};
  // nlohmann's plain dump() throws on invalid UTF-8 by default, so the body goes through wireText.
  // The lone \xe9 becomes U+FFFD (ef bf bd) and the text after it survives.
  const std::string wire = wireText(checkResultBody(bad));
  EXPECT_NE(wire.find("caf\xef\xbf\xbd ok"), std::string::npos) << wire;
}

}  // namespace
}  // namespace ostrell::icinga
