// A check's report on the agent's road to Icinga 2's API, against Debian's
// real Icinga 2 started per test: the result as the core holds it (the
// whole output, performance data, check_source, the run's own times and
// the check's freshness as its ttl) with either kind of credentials, and a
// core away for a while: the results wait in the spool and reach it in
// order, each with the times it was made.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "config/freshness.h"
#include "deliver/router.h"
#include "deliver/spool.h"
#include "log/capture_target.h"
#include "run/one_run.h"
#include "run/report.h"
#include "support/captured_log.h"
#include "support/icinga2_api.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ostrell::exec {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::Icinga2Api;

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

double unixSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The [Icinga2] table for `core` as set-up leaves it: its files read.
std::shared_ptr<config::Icinga2Config> tableFor(const Icinga2Api& core, bool certificate) {
  auto ic = std::make_shared<config::Icinga2Config>();
  const std::string url = "https://127.0.0.1:" + std::to_string(core.port());
  ic->Endpoints = {{url, "127.0.0.1", core.port()}};
  ic->CA = core.caFile;
  ic->caPem = readFile(core.caFile);
  ic->ServerName = Icinga2Api::kNodeName;
  if (certificate) {
    ic->Certificate = core.clientCert, ic->Key = core.clientKey;
    ic->certPem = readFile(core.clientCert), ic->keyPem = readFile(core.clientKey);
  } else {
    ic->User = core.user, ic->password = core.password;
  }
  ic->checkSource = "agent-host";
  return ic;
}

config::CheckConfig checkFor(std::shared_ptr<config::Icinga2Config> ic, const std::string& name) {
  config::CheckConfig c;
  c.Name = name;
  c.CheckType = "service";
  c.HostOverride = "agent-host";
  c.NscaConfig = std::make_shared<config::NscaNgConfig>();  // what set-up gives a check
  c.Icinga2 = std::move(ic);
  c.Delay = config::CheckDuration{60'000'000'000};
  c.Timeout = config::CheckDuration{10'000'000'000};
  return c;
}

struct Road {
  asio::io_context io;
  log::Logger logger{true};
  log::CaptureTarget* cap = testing::captureLog(logger);
  // No proxy of the machine's stands between the test and its core.
  ostrell::testing::ScopedEnv noProxy{"no_proxy", "127.0.0.1"};

  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(20ms);
    }
    return done();
  }
  // Reports `output` as a run of `runTime` ending now, as a check's run does.
  void report(const config::CheckConfig& c, uint8_t state, const std::string& output, std::chrono::nanoseconds runTime,
              deliver::Router& router, OneRun& rec) {
    rec.state = state;
    rec.runTime = runTime;
    auto f = asio::co_spawn(io, reportResult(c, output, false, logger, rec, &router), asio::use_future);
    runUntil([&] { return f.wait_for(0s) == std::future_status::ready; }, 20s);
  }
};

TEST(ApiReport, TheCoreHoldsTheWholeResultWithTheRunsTimesAndTtlWithEitherCredentials) {
  auto core = Icinga2Api::start({.host = "agent-host", .services = {"disk"}});
  ASSERT_TRUE(core);
  for (bool certificate : {false, true}) {
    SCOPED_TRACE(certificate ? "certificate" : "password");
    Road r;
    deliver::Router router(r.io.get_executor(), r.logger);
    const config::CheckConfig c = checkFor(tableFor(*core, certificate), "disk");
    const double before = unixSeconds();
    const std::string out = certificate ? "DISK CRITICAL | '/ free'=2%;20;10\nlong | x=1" : "DISK WARNING | a=1 b=2";
    OneRun rec;
    r.report(c, certificate ? 2 : 1, out, 1500ms, router, rec);
    const double after = unixSeconds();
    ASSERT_TRUE(rec.delivery);
    EXPECT_EQ(deliver::fateText(rec.delivery->fate), "delivered")
        << (rec.delivery->err ? rec.delivery->err->text() : "");
    EXPECT_TRUE(rec.line.starts_with("[")) << rec.line;
    const deliver::Dest d = checkDest(c);
    EXPECT_TRUE(d.api());
    EXPECT_EQ(router.serverInUse(d), "https://127.0.0.1:" + std::to_string(core->port()));

    nlohmann::json last = core->lastCheckResult("agent-host!disk");
    ASSERT_FALSE(last.is_null());
    EXPECT_EQ(last["output"], certificate ? "DISK CRITICAL\nlong" : "DISK WARNING");
    EXPECT_EQ(last["performance_data"], certificate ? nlohmann::json::parse(R"(["'/ free'=2%;20;10", "x=1"])")
                                                    : nlohmann::json::parse(R"(["a=1", "b=2"])"));
    EXPECT_EQ(last["state"], certificate ? 2 : 1);
    EXPECT_EQ(last["check_source"], "agent-host");
    EXPECT_EQ(last["ttl"], config::freshnessThreshold(c));
    EXPECT_EQ(last["ttl"], 140);
    const double end = last["execution_end"].get<double>();
    EXPECT_GE(end, before - 0.01);
    EXPECT_LE(end, after + 0.01);
    EXPECT_NEAR(last["execution_start"].get<double>(), end - 1.5, 0.01);
  }
}

// A host check reports for the host its name is (as its NSCA-NG line and
// `export` name it), not for the agent's own host, which set-up gives every
// check as its host override.
TEST(ApiReport, AHostCheckReportsForTheHostItNames) {
  auto core = Icinga2Api::start(
      {.host = "agent-host",
       .services = {"disk"},
       .extra = "object Host \"web2\" {\n  check_command = \"passive\"\n  enable_active_checks = false\n}\n"});
  ASSERT_TRUE(core);
  Road r;
  deliver::Router router(r.io.get_executor(), r.logger);
  config::CheckConfig c = checkFor(tableFor(*core, false), "web2");
  c.CheckType = "host";
  OneRun rec;
  r.report(c, 1, "PING CRITICAL - Packet loss = 100%", 200ms, router, rec);
  ASSERT_TRUE(rec.delivery);
  EXPECT_EQ(deliver::fateText(rec.delivery->fate), "delivered") << (rec.delivery->err ? rec.delivery->err->text() : "");
  nlohmann::json last = core->lastCheckResult("web2");
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["output"], "PING CRITICAL - Packet loss = 100%");
  EXPECT_EQ(last["check_source"], "agent-host");
  EXPECT_TRUE(core->lastCheckResult("agent-host").is_null()) << core->lastCheckResult("agent-host").dump();
}

// A result for a service the core does not know is rejected, dropped with
// the core's reason, and warned about once; one the credentials may not
// send is refused.
TEST(ApiReport, AnUnknownServiceIsRejectedAndWarnedOnceAWrongPasswordIsRefused) {
  auto core = Icinga2Api::start({.host = "agent-host", .services = {"disk"}});
  ASSERT_TRUE(core);
  Road r;
  deliver::Router router(r.io.get_executor(), r.logger);
  const config::CheckConfig c = checkFor(tableFor(*core, false), "nosuch");
  for (int i = 0; i < 2; ++i) {
    OneRun rec;
    r.report(c, 0, "OK", 10ms, router, rec);
    ASSERT_TRUE(rec.delivery);
    EXPECT_EQ(deliver::fateText(rec.delivery->fate), "rejected");
    ASSERT_TRUE(rec.delivery->err);
    EXPECT_EQ(rec.delivery->err->text(), "rejected: no such service on the core");
  }
  size_t warned = 0;
  for (const auto& e : r.cap->lines())
    if (e.sev == log::Severity::Warning &&
        e.text.find("Icinga 2 has no object for the result of 'nosuch'") != std::string::npos)
      ++warned;
  EXPECT_EQ(warned, 1u);

  auto wrong = tableFor(*core, false);
  wrong->password += "x";
  OneRun rec;
  r.report(checkFor(wrong, "disk"), 0, "OK", 10ms, router, rec);
  ASSERT_TRUE(rec.delivery);
  EXPECT_EQ(deliver::fateText(rec.delivery->fate), "refused");
  EXPECT_TRUE(core->lastCheckResult("agent-host!disk").is_null());
}

// The core away: a check's results wait in the spool and, once it is back,
// reach it in the order they were made, each with its own run times.
TEST(ApiReport, ResultsQueuedWhileTheCoreIsAwayArriveInOrderWithTheirTimes) {
  auto first = Icinga2Api::start({.host = "agent-host", .services = {"disk"}});
  ASSERT_TRUE(first);
  const uint16_t port = first->port();
  auto ic = tableFor(*first, false);
  first->stop();

  Road r;
  testing::TempDir dir;
  deliver::SpoolSettings ss;
  ss.dir = dir.sub("spool");
  auto sp = deliver::Spool::open(r.io.get_executor(), ss, r.logger);
  ASSERT_TRUE(sp);
  deliver::ReplayTuning rt;
  rt.backoffMin = 100ms;
  rt.backoffMax = 400ms;
  deliver::Router router(r.io.get_executor(), r.logger, {}, rt);
  router.useSpool(sp);

  const config::CheckConfig c = checkFor(ic, "disk");
  std::vector<double> ends;
  for (int i = 0; i < 3; ++i) {
    OneRun rec;
    r.report(c, 0, "DISK OK " + std::to_string(i), 100ms, router, rec);
    ASSERT_TRUE(rec.delivery);
    EXPECT_EQ(deliver::fateText(rec.delivery->fate), "queued") << i;
    ends.push_back(unixSeconds());
    std::this_thread::sleep_for(50ms);
  }
  const deliver::Dest d = checkDest(c);
  EXPECT_EQ(sp->queued(d), 3);

  // Back on the same port; its CA and password are new, as after a reload.
  auto back = Icinga2Api::start({.host = "agent-host", .services = {"disk"}, .port = port});
  ASSERT_TRUE(back);
  auto ic2 = tableFor(*back, false);
  router.know(apiDestOf(*ic2), apiKeyOf(*ic2));
  // Every result the core processes from here on, in its order: the loop
  // (and so the replay) runs only once the stream is open.
  std::vector<nlohmann::json> events;
  std::thread stream([&] { events = back->checkResultEvents(8); });
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(r.runUntil([&] { return sp->queued(d) == 0 && router.replayIdle(); }, 30s));
  stream.join();
  std::vector<std::string> outputs;
  for (const auto& e : events)
    if (e.value("service", "") == "disk") {
      outputs.push_back(e["check_result"]["output"]);
      EXPECT_NEAR(e["check_result"]["execution_end"].get<double>(), ends[outputs.size() - 1], 0.2) << e;
      if (outputs.size() == ends.size()) break;
    }
  EXPECT_EQ(outputs, (std::vector<std::string>{"DISK OK 0", "DISK OK 1", "DISK OK 2"}));
  nlohmann::json last = back->lastCheckResult("agent-host!disk");
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last["output"], "DISK OK 2");
  EXPECT_NEAR(last["execution_end"].get<double>(), ends[2], 0.2);
  EXPECT_TRUE(r.cap->has(log::Severity::Debug, "spool.Sender: Replayed a result made "));
}

// CreateMissing: a result for a service the core does not know creates it
// from the site's template with the attributes `export` declares, and is
// sent again, once. A user that may not create has the result refused with
// its reason; one whose filter hides what it made has it rejected, and the
// agent does not ask again and again.
TEST(ApiReport, CreateMissingMakesTheServiceOnceAndSendsTheResultAgain) {
  struct Case {
    const char* name;
    std::string permissions;  // the fixture's users'
    bool limited;             // as the user that may not create
    std::string fate;
    std::string err;  // part of the error's text
    bool made;        // the service exists afterwards
    bool holds;       // and holds the result
  };
  const std::vector<Case> cases = {
      {"created", R"(["actions/process-check-result", "objects/create/service"])", false, "delivered", "", true, true},
      {"may not create", "[]", true, "refused", "could not create the service from template ostrell-passive: ", false,
       false},
      {"hidden by a filter",
       R"([{ permission = "actions/process-check-result"; filter = {{ service.name != "new" }} }, "objects/create/service"])",
       false, "rejected", "rejected: the service was created but the core still has no such service", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto core = Icinga2Api::start({.host = "agent-host", .services = {"disk"}, .permissions = k.permissions});
    ASSERT_TRUE(core);
    Road r;
    deliver::Router router(r.io.get_executor(), r.logger);
    auto ic = tableFor(*core, false);
    if (k.limited) ic->User = core->limitedUser;
    ic->CreateMissing = true;
    ic->Template = Icinga2Api::kTemplate;
    config::Config conf;
    conf.HostID = "agent-host";
    conf.Icinga2 = ic;
    const config::CheckConfig c = checkFor(ic, "new");
    conf.checks.push_back(std::make_shared<config::CheckConfig>(c));
    router.creating(checkDest(c), creationOf(conf));

    for (int i = 0; i < 2; ++i) {
      OneRun rec;
      r.report(c, 1, "NEW WARNING " + std::to_string(i) + " | n=" + std::to_string(i), 200ms, router, rec);
      ASSERT_TRUE(rec.delivery);
      EXPECT_EQ(deliver::fateText(rec.delivery->fate), k.fate)
          << i << ": " << (rec.delivery->err ? rec.delivery->err->text() : "");
      if (!k.err.empty()) {
        ASSERT_TRUE(rec.delivery->err);
        EXPECT_THAT(rec.delivery->err->text(), ::testing::HasSubstr(k.err));
      }
    }
    const auto made = core->object("agent-host!new");
    EXPECT_EQ(made.has_value(), k.made);
    if (made) {
      // As `ostrell export` declares it.
      EXPECT_EQ((*made)["check_command"], "dummy");
      EXPECT_EQ((*made)["check_interval"], config::freshnessThreshold(c));
      EXPECT_EQ((*made)["vars"]["dummy_state"], 3);
      EXPECT_EQ((*made)["templates"], nlohmann::json::parse(R"(["new", "ostrell-passive"])"));
    }
    const nlohmann::json last = core->lastCheckResult("agent-host!new");
    if (k.holds) {
      ASSERT_FALSE(last.is_null());
      EXPECT_EQ(last["output"], "NEW WARNING 1");
      EXPECT_EQ(last["performance_data"], nlohmann::json::parse(R"(["n=1"])"));
    } else {
      EXPECT_TRUE(last.is_null());
    }
    // Made once, however often its results come.
    size_t created = 0;
    for (const auto& e : r.cap->lines())
      if (e.text.find("deliver.Api: Created service agent-host!new") != std::string::npos) ++created;
    EXPECT_EQ(created, k.made ? 1u : 0u);
  }
}

// Without CreateMissing the unknown service stays unknown.
TEST(ApiReport, WithoutCreateMissingNothingIsMade) {
  auto core = Icinga2Api::start({.host = "agent-host", .services = {"disk"}});
  ASSERT_TRUE(core);
  Road r;
  deliver::Router router(r.io.get_executor(), r.logger);
  auto ic = tableFor(*core, false);
  ic->Template = Icinga2Api::kTemplate;
  config::Config conf;
  conf.HostID = "agent-host";
  conf.Icinga2 = ic;
  const config::CheckConfig c = checkFor(ic, "new");
  conf.checks.push_back(std::make_shared<config::CheckConfig>(c));
  EXPECT_EQ(creationOf(conf), nullptr);
  router.creating(checkDest(c), creationOf(conf));
  OneRun rec;
  r.report(c, 0, "OK", 10ms, router, rec);
  ASSERT_TRUE(rec.delivery);
  EXPECT_EQ(deliver::fateText(rec.delivery->fate), "rejected");
  EXPECT_FALSE(core->object("agent-host!new"));
}

// Two endpoints (the masters of a zone), the first killed: the check's
// next results go to the second, which status then names as in use.
TEST(ApiReport, TheFirstEndpointKilledTheRestGoesToTheSecond) {
  auto first = Icinga2Api::start({.host = "agent-host", .services = {"disk"}});
  ASSERT_TRUE(first);
  auto second = Icinga2Api::start({.host = "agent-host", .services = {"disk"}, .password = first->password});
  ASSERT_TRUE(second);
  Road r;
  deliver::Router router(r.io.get_executor(), r.logger);
  auto ic = tableFor(*first, false);
  const std::string url2 = "https://127.0.0.1:" + std::to_string(second->port());
  ic->Endpoints.push_back({url2, "127.0.0.1", second->port()});
  ic->caPem += readFile(second->caFile);  // each core's CA signed its own certificate
  const config::CheckConfig c = checkFor(ic, "disk");
  const deliver::Dest d = checkDest(c);

  OneRun rec;
  r.report(c, 0, "DISK OK 1", 10ms, router, rec);
  ASSERT_TRUE(rec.delivery);
  EXPECT_EQ(deliver::fateText(rec.delivery->fate), "delivered") << (rec.delivery->err ? rec.delivery->err->text() : "");
  EXPECT_EQ(first->lastCheckResult("agent-host!disk")["output"], "DISK OK 1");
  EXPECT_TRUE(second->lastCheckResult("agent-host!disk").is_null());

  first->kill();
  for (int i = 2; i <= 3; ++i) {
    OneRun next;
    r.report(c, 0, "DISK OK " + std::to_string(i), 10ms, router, next);
    ASSERT_TRUE(next.delivery);
    EXPECT_EQ(deliver::fateText(next.delivery->fate), "delivered")
        << i << ": " << (next.delivery->err ? next.delivery->err->text() : "");
    EXPECT_EQ(next.delivery->session, url2);
    EXPECT_EQ(second->lastCheckResult("agent-host!disk")["output"], "DISK OK " + std::to_string(i));
  }
  EXPECT_EQ(router.serverInUse(d), url2);
}

}  // namespace
}  // namespace ostrell::exec
