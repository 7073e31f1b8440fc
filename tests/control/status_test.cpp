// The status report as it travels: written by the agent, read back by the
// command, and printed for a terminal.

#include "control/status.h"

#include <gtest/gtest.h>

#include <cctype>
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
  EXPECT_EQ(keys, (std::vector<std::string>{"cut_bytes", "disabled", "duration", "ended_by_timeouts", "exit_code",
                                            "last_error", "last_run", "leftovers_ended", "limit_kills", "name",
                                            "next_due", "outcome", "running", "state", "type"}));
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

// What the core turned down is counted and its last reason shown, per
// destination: keys of their own in the JSON and words in the text, only
// once anything was.
TEST(StatusReport, RefusalsAreCountedWithTheLastReasonOnlyOnceAnyWere) {
  for (bool any : {false, true}) {
    StatusReport r = sample();
    r.destinations[0].servers = r.destinations[0].server;
    if (any) {
      r.destinations[0].refused = 2;
      r.destinations[0].rejected = 5;
      r.destinations[0].lastRefusalAt = r.agent.now - 90;
      r.destinations[0].lastRefusal = "check 'disk': the core refused the agent's credentials (401): Unauthorized";
    }
    const std::string json = toJson(r);
    for (const char* key : {"\"refused\"", "\"rejected\"", "\"last_refusal\"", "\"last_refusal_at\""})
      EXPECT_EQ(json.find(key) != std::string::npos, any) << key << json;
    auto back = fromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->destinations[0].refused, r.destinations[0].refused);
    EXPECT_EQ(back->destinations[0].rejected, r.destinations[0].rejected);
    EXPECT_EQ(back->destinations[0].lastRefusalAt, r.destinations[0].lastRefusalAt);
    EXPECT_EQ(back->destinations[0].lastRefusal, r.destinations[0].lastRefusal);
    const std::string text = renderText(r, false);
    EXPECT_EQ(text.find(", 2 refused, 5 rejected") != std::string::npos, any) << text;
    EXPECT_EQ(text.find("  last refused 1m30s ago: check 'disk': the core refused the agent's credentials (401)") !=
                  std::string::npos,
              any)
        << text;
  }
}

// Results skipped by Replay = "newest" are counted, never silent: a key of
// their own in the JSON and a word in the text, both only once any were.
TEST(StatusReport, SkippedResultsAreCountedOnlyOnceAnyWere) {
  for (std::optional<uint64_t> skipped : {std::optional<uint64_t>{}, std::optional<uint64_t>{237}}) {
    StatusReport r = sample();
    r.destinations[0].skipped = skipped;
    r.destinations[0].servers = r.destinations[0].server;  // the line fits a terminal
    const std::string json = toJson(r);
    EXPECT_EQ(json.find("\"skipped\"") != std::string::npos, skipped.has_value()) << json;
    auto back = fromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->destinations[0].skipped, skipped);
    EXPECT_EQ(renderText(r, false).find(", 237 skipped") != std::string::npos, skipped.has_value())
        << renderText(r, false);
  }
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

// Whether `s` holds anything a terminal acts on (C0 but line feed, DEL, C1
// of UTF-8), or an escape cut short: "\u" without four hex digits after it.
std::string actsOnATerminal(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return "control byte at " + std::to_string(i);
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0)
      return "C1 at " + std::to_string(i);
    if (s.compare(i, 2, "\\u") == 0) {
      for (size_t j = i + 2; j < i + 6; ++j)
        if (j >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[j])))
          return "cut escape at " + std::to_string(i);
    }
  }
  return "";
}

// A server's FAIL text, a check's name, whatever the answer holds: C1 (CSI,
// OSC, ST) is escaped in the JSON and in the text, at every width a row is
// cut to, and a cut never falls inside an escape.
TEST(StatusReport, ControlsOfOutsideTextAreEscapedAndCutWhole) {
  StatusReport r = sample();
  const std::string paint =
      "\x1b]0;owned\x07\xc2\x9d"
      "0;t\xc2\x9c\xc2\x9b"
      "2J\x7f";
  r.agent.version = paint;
  r.agent.lastReloadFailure = "FAIL " + paint;
  r.destinations[0].server = paint;
  r.destinations[0].servers = paint + ", x";
  r.checks[0].name = "n" + paint;
  r.checks[0].state = paint;
  r.checks[0].outcome = paint;
  for (size_t at = 0; at < 12; ++at)
    r.checks.push_back({.name = "c" + std::to_string(at),
                        .type = "service",
                        .state = "CRITICAL",
                        .outcome = "refused",
                        .lastError = std::string(at, 'e') + "nsca: FAIL " + paint + paint});

  const std::string json = toJson(r);
  EXPECT_EQ(actsOnATerminal(json), "") << json;
  EXPECT_NE(json.find("\\u009b2J"), std::string::npos) << json;
  auto back = fromJson(json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->checks[0].outcome, paint);  // the JSON reader gets the text itself

  for (size_t width : {60u, 77u, 80u, 83u, 100u, 120u}) {
    SCOPED_TRACE(width);
    const std::string text = renderText(r, false, width);
    EXPECT_EQ(actsOnATerminal(text), "") << text;
  }
  const std::string coloured = renderText(r, true);
  EXPECT_EQ(coloured.find("\x1b]"), std::string::npos);
  EXPECT_EQ(coloured.find("\xc2\x9b"), std::string::npos);

  // What the command passes on for --json: the same value, escaped.
  EXPECT_EQ(terminalSafeJson("{\"a\":\"\xc2\x9b\x7f\xc3\xa9\"}\n"), "{\"a\":\"\\u009b\\u007f\xc3\xa9\"}\n");
  EXPECT_EQ(nlohmann::json::parse(terminalSafeJson(json)), nlohmann::json::parse(json));
}

}  // namespace
}  // namespace ostrell::control
