// The status report as it travels: written by the agent, read back by the
// command, and printed for a terminal.

#include "control/status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace ostrell::control {
namespace {

StatusReport sample() {
  StatusReport r;
  r.agent = {.version = "1.2.3",
             .pid = 42,
             .runningSince = 1'800'000'000,
             .configLoadedAt = 1'800'000'100,
             .reloadsDone = 2,
             .reloadsFailed = 1,
             .lastReloadFailure = "checks/x.json: line 3\nbad",
             .checksLoaded = 3,
             .checksDisabled = 1,
             .runsInFlight = 1,
             .maxConcurrent = 256,
             .now = 1'800'000'200};
  r.destinations.push_back({.servers = "a.example, b.example",
                            .server = "b.example",
                            .lastDelivery = 1'800'000'195,
                            .failuresInRow = 0,
                            .queued = 7,
                            .oldestQueued = 1'800'000'080});
  r.checks.push_back({.name = "disk \"root\"",
                      .type = "service",
                      .state = "WARNING",
                      .exitCode = 1,
                      .lastRun = 1'800'000'190.5,
                      .duration = 0.0123,
                      .nextDue = 1'800'000'250,
                      .outcome = "delivered",
                      .cutBytes = 12});
  r.checks.push_back({.name = std::string("bad\xff\x01name"),
                      .type = "host",
                      .state = "failed to start",
                      .exitCode = std::nullopt,
                      .lastRun = 1'800'000'199,
                      .outcome = "queued",
                      .lastError = "exec /nope: no such file or directory"});
  r.checks.push_back({.name = "off", .type = "service", .disabled = true});
  return r;
}

TEST(StatusReport, RoundTripsThroughJsonWithStableKeysAndSafeText) {
  const StatusReport r = sample();
  const std::string text = toJson(r);
  // Valid JSON whatever bytes the names hold: an invalid byte becomes U+FFFD.
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["checks"][1]["name"], "bad\xef\xbf\xbd\x01name");
  EXPECT_TRUE(j["checks"][1]["exit_code"].is_null());
  EXPECT_TRUE(j["checks"][2]["state"].is_null());
  // The documented keys, in the documented order.
  std::vector<std::string> keys;
  for (auto& [k, v] : j["checks"][0].items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"cut_bytes", "disabled", "duration", "exit_code", "last_error", "last_run",
                                            "name", "next_due", "outcome", "running", "state", "type"}));
  keys.clear();
  for (auto& [k, v] : j["agent"].items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"checks_disabled", "checks_loaded", "config_loaded_at", "last_reload_failure",
                                      "max_concurrent", "now", "pid", "reload_failing", "reloads_done",
                                      "reloads_failed", "running_since", "runs_in_flight", "version"}));
  keys.clear();
  for (auto& [k, v] : j["destinations"][0].items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"failures_in_row", "last_delivery", "oldest_queued", "queued", "server",
                                            "servers"}));

  auto back = fromJson(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->agent.lastReloadFailure, r.agent.lastReloadFailure);
  EXPECT_FALSE(back->agent.reloadFailing);
  EXPECT_EQ(back->destinations[0].queued, 7u);
  EXPECT_EQ(back->checks[0].name, "disk \"root\"");
  EXPECT_DOUBLE_EQ(*back->checks[0].lastRun, 1'800'000'190.5);
  EXPECT_EQ(back->checks[1].lastError, r.checks[1].lastError);
  EXPECT_FALSE(back->checks[2].state);

  auto err = fromJson("{\"error\":\"no such thing\"}\n");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "no such thing");
  EXPECT_FALSE(fromJson("{\"agent\":{}}"));
  EXPECT_FALSE(fromJson("garbage"));
}

// While a reload's failure stands, the text says so in the words of the
// health result; once a reload succeeded, the failure is history.
TEST(StatusReport, AFailingReloadIsSaidUntilAReloadSucceeds) {
  struct Case {
    std::optional<std::string> failing;
    std::string want;
  };
  const Case cases[] = {
      {"/etc/ostrell/ostrell.conf:1:6: expected '='",
       "the last reload failed: /etc/ostrell/ostrell.conf:1:6: expected '='\n"},
      {std::nullopt, "last reload failure: checks/x.json: line 3 bad\n"},
  };
  for (const auto& c : cases) {
    StatusReport r = sample();
    r.agent.reloadFailing = c.failing;
    EXPECT_NE(renderText(r, false).find(c.want), std::string::npos) << renderText(r, false);
    auto back = fromJson(toJson(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->agent.reloadFailing, c.failing);
  }
}

TEST(StatusReport, TextFitsTheTerminalAndColoursOnlyWhenAsked) {
  StatusReport r = sample();
  r.checks.push_back({.name = std::string(300, 'n'),
                      .type = "service",
                      .state = "CRITICAL",
                      .exitCode = 2,
                      .outcome = "lost",
                      .lastError = std::string(500, 'e')});
  r.agent.lastReloadFailure = std::string(400, 'r');
  const std::string plain = renderText(r, false);
  std::istringstream in(plain);
  size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    EXPECT_LE(line.size(), 100u) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x01'), std::string::npos) << "control characters of outside text are not printed";
  }
  EXPECT_GE(lines, 4u + 1 + 1 + 4);
  EXPECT_NE(plain.find("WARNING"), std::string::npos);
  EXPECT_NE(plain.find("failed to start"), std::string::npos);
  EXPECT_NE(plain.find("disabled"), std::string::npos);
  EXPECT_NE(plain.find("delivered, 12 B cut"), std::string::npos);
  EXPECT_NE(plain.find("7 queued (oldest 2m00s)"), std::string::npos) << plain;
  EXPECT_NE(plain.find("12ms"), std::string::npos) << plain;

  const std::string coloured = renderText(r, true);
  EXPECT_NE(coloured.find("\x1b[33mWARNING"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mCRITICAL"), std::string::npos);
}

}  // namespace
}  // namespace ostrell::control
