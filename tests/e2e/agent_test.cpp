// The real agent against the real nsca-ng server.

#include "agent.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "schedule/splay.h"
#include "support/nsca_ng_server.h"

namespace ostrell::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testing::NscaNgServer::start();
    ASSERT_TRUE(srv_);
    writeConf();
  }
  // `top`: more top-level settings, each line ending in a line feed.
  void writeConf(uint16_t port = 0, const std::string& top = "") {
    dir_.write("ostrell.conf",
               fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\n{}[NSCA]\nServer = \"127.0.0.1\"\n"
                           "Port = {}\nAuthID = \"{}\"\nPSK = \"{}\"\n",
                           dir_.file("checks"), top, port ? port : srv_->port(), srv_->identity, srv_->psk));
  }
  // A check definition in JSON running a shell script of ours.
  void check(const std::string& name, const std::string& type, const std::string& body, const std::string& extra = "",
             const std::string& delay = "200ms") {
    dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    dir_.write("checks/" + name + ".json",
               fmt::format(R"({{"name": "{}", "type": "{}", "exe": "{}", "delay": "{}"{}}})", name, type,
                           dir_.file("bin/" + name), delay, extra));
  }
  std::vector<std::string> linesFor(const std::string& name) { return linesNaming(srv_->lines(), name); }
  Agent::Options opts() { return {dir_.file("ostrell.conf"), false, ""}; }

  TempDir dir_;
  std::unique_ptr<testing::NscaNgServer> srv_;
};

TEST_F(AgentTest, ReportsServiceAndHostResultsAndSkipsTheRest) {
  check("web", "service", "printf 'warn|perf=1\\n'; exit 1");
  check("gateway", "host", "echo up");
  check("odd", "service", "echo odd; exit 7");
  check("off", "service", "touch " + dir_.file("off-ran"), R"(, "disabled": true)");
  Agent a(dir_, opts());
  ASSERT_TRUE(eventually([&] { return linesFor("web").size() >= 2 && !linesFor("gateway").empty(); }, 10s));
  ASSERT_TRUE(a.waitFor("Check 'odd' failed, so no result was sent: exit status 7", 1, 5s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  EXPECT_THAT(linesFor("web")[0], ::testing::EndsWith("PROCESS_SERVICE_CHECK_RESULT;e2ehost;web;1;warn|perf=1"));
  EXPECT_THAT(linesFor("gateway")[0], ::testing::EndsWith("PROCESS_HOST_CHECK_RESULT;gateway;0;up"));
  EXPECT_TRUE(linesFor("odd").empty());
  EXPECT_TRUE(linesFor("off").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("off-ran")));
  EXPECT_EQ(a.count("Check 'off' is disabled; not running check."), 1u);
  EXPECT_THAT(a.log(), HasSubstr("main: Exiting."));
}

// A check's standard error with a line feed in it stays on the one log line
// of its warning, the feed shown as \\n: its second line can never pass for
// a line of the agent's in root's log file.
TEST_F(AgentTest, AChecksStandardErrorCannotStartALogLineOfItsOwn) {
  check("forger", "service", "printf 'ok\\n2026-01-01 fake [INFO] line' >&2; echo fine");
  Agent a(dir_, opts());
  ASSERT_TRUE(a.waitFor("Command 'forger' gave following STDERR: ", 1, 10s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  const std::string log = a.log();
  EXPECT_THAT(log, HasSubstr("Command 'forger' gave following STDERR: ok\\n2026-01-01 fake [INFO] line\n"));
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("fake [INFO] line", at)) != std::string::npos; ++at) {
    const size_t start = log.rfind('\n', at);
    EXPECT_THAT(log.substr(start == std::string::npos ? 0 : start + 1, at - start), HasSubstr("gave following STDERR"));
    ++lines;
  }
  EXPECT_GE(lines, 1u);
}

TEST_F(AgentTest, EachStopSignalWaitsForTheRunningCheckThenStopsCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    TempDir d;
    std::string marker = d.file("started");
    check("long", "service", "touch " + marker + "; sleep 1; echo done", "", "100ms");
    NotifySocket ns(d.file("notify.sock"));
    auto before = linesFor("long").size();
    Agent a(dir_, {dir_.file("ostrell.conf"), true, ns.path()});
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, 5s));
    a.signal(sig);
    EXPECT_TRUE(eventually([&] { return ns.read().size() >= 2; }, 5s));
    // STOPPING only once the run's report is in: the runner's clean end
    // (logged after QUIT) comes before it. The server queues what it
    // receives, so its line may reach the command file a moment later.
    const std::string log = a.log();
    const auto reported = log.find("Waiting 100ms to run 'long' again");
    ASSERT_NE(reported, std::string::npos);
    EXPECT_LT(reported, log.find("changestate to STOPPING"));
    EXPECT_TRUE(eventually([&] { return linesFor("long").size() == before + 1; }, 2s));
    EXPECT_EQ(ns.read(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
    EXPECT_EQ(a.wait(5s), 0);
    EXPECT_THAT(linesFor("long").back(), ::testing::EndsWith(";long;0;done"));
    EXPECT_THAT(a.log(), HasSubstr("Successfully notified systemd of changestate to STOPPING (supported: true)."));
    std::filesystem::remove(marker);
  }
}

TEST_F(AgentTest, PingsSystemdsWatchdogOnlyWhenItIsTheAgents) {
  static const struct {
    const char* pid;  // WATCHDOG_PID; "self" names the agent
    bool pings;
  } cases[] = {{"self", true}, {"", true}, {"1", false}};
  check("beat", "service", "echo beat", "", "100ms");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("WATCHDOG_PID=") + c.pid);
    TempDir d;
    NotifySocket ns(d.file("notify.sock"));
    Agent::Options o = opts();
    o.systemd = true;
    o.notifySocket = ns.path();
    o.watchdogUsec = "200000";  // a ping every 100 ms
    o.watchdogPid = c.pid;
    Agent a(dir_, o);
    auto pings = [&] { return std::ranges::count(ns.read(), std::string("WATCHDOG=1")); };
    ASSERT_TRUE(eventually([&] { return std::ranges::count(ns.read(), std::string("READY=1")) == 1; }, 5s));
    if (c.pings) {
      EXPECT_TRUE(eventually([&] { return pings() >= 5; }, 5s)) << pings() << " pings";
    } else {
      // Long enough for several pings, were there any.
      ASSERT_TRUE(a.waitFor("Waiting 100ms to run 'beat' again", 5, 5s));
      EXPECT_EQ(pings(), 0);
    }
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(10s), 0);
  }
}

// A broken agent file at a reload keeps the running configuration: its
// checks go on reporting, systemd hears READY=1 with the failure in STATUS=,
// and a good reload clears it. A stop after all this is clean (exit 0).
TEST_F(AgentTest, HangupReloadsAddsAndRemovesChecksAndSurvivesABrokenFile) {
  check("first", "service", "echo one");
  NotifySocket ns(dir_.file("notify.sock"));
  Agent a(dir_, {dir_.file("ostrell.conf"), true, ns.path()});
  ASSERT_TRUE(eventually([&] { return !linesFor("first").empty(); }, 5s));

  std::filesystem::remove(dir_.file("checks/first.json"));
  check("second", "host", "echo two");
  a.signal(SIGHUP);
  ASSERT_TRUE(eventually([&] { return !linesFor("second").empty(); }, 5s));
  ASSERT_TRUE(a.waitFor("daemon.Config.Run: Reloaded the configuration from '", 1, 5s));
  auto firstCount = linesFor("first").size();

  dir_.write("ostrell.conf", "this is = = not toml\n");
  a.signal(SIGHUP);
  ASSERT_TRUE(a.waitFor("daemon.Config.Run: Received error when reloading: ", 1, 5s));
  auto secondCount = linesFor("second").size();
  // The running configuration goes on: "second" reports every 200 ms.
  EXPECT_TRUE(eventually([&] { return linesFor("second").size() >= secondCount + 2; }, 5s));
  EXPECT_EQ(linesFor("first").size(), firstCount);

  writeConf();
  a.signal(SIGHUP);
  ASSERT_TRUE(a.waitFor("daemon.Config.Run: Reloaded the configuration from '", 2, 5s));
  const auto before = linesFor("second").size();
  ASSERT_TRUE(eventually([&] { return linesFor("second").size() > before; }, 5s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  const auto got = ns.read();
  ASSERT_EQ(got.size(), 8u) << ::testing::PrintToString(got);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"READY=1", "RELOADING=1", "READY=1", "RELOADING=1"}));
  EXPECT_THAT(got[4], ::testing::StartsWith("READY=1\nSTATUS=the last reload failed: "));
  EXPECT_THAT(got[4], HasSubstr("ostrell.conf"));
  EXPECT_EQ(got[4].find('\n', 8), std::string::npos) << "STATUS= holds one line";
  EXPECT_EQ(std::vector<std::string>(got.begin() + 5, got.end()),
            (std::vector<std::string>{"RELOADING=1", "READY=1\nSTATUS=", "STOPPING=1"}));
}

TEST_F(AgentTest, ServerDownRunsGoOnAndEachTickLogsTheFailure) {
  uint16_t port = srv_->port();
  srv_->stop();
  writeConf(port);
  check("beat", "service", "echo beat", "", "100ms");
  Agent a(dir_, opts());
  EXPECT_TRUE(a.waitFor("Failed to get NSCA-NG client for 'beat':", 3, 5s));
  // Back again, on another port: the next generation reports again.
  srv_ = testing::NscaNgServer::start();
  ASSERT_TRUE(srv_);
  writeConf();
  a.signal(SIGHUP);
  EXPECT_TRUE(eventually([&] { return !linesFor("beat").empty(); }, 5s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
}

TEST_F(AgentTest, RunsAsNobodyWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  check("who", "service", "id -un", R"(, "user": "nobody")");
  Agent a(dir_, opts());
  ASSERT_TRUE(eventually([&] { return !linesFor("who").empty(); }, 5s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  EXPECT_THAT(linesFor("who")[0], ::testing::EndsWith(";who;0;nobody"));
}

TEST_F(AgentTest, ManyRunsLeaveNoZombieAndNoDescriptor) {
  check("fast", "service", "echo fast", "", "10ms");
  Agent a(dir_, opts());
  // The fewest descriptors seen in a short while: a run in flight holds
  // three (two pipes and its pidfd) and its session one, so a single sample
  // says little; the fewest is the agent's own. On a busy machine the gaps
  // between runs are short, so the look lasts half a second.
  auto idleFds = [&] {
    int least = openFds(a.pid());
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(5ms);
      least = std::min(least, openFds(a.pid()));
    }
    return least;
  };
  ASSERT_TRUE(eventually([&] { return linesFor("fast").size() >= 5; }, 10s));
  int fdsEarly = idleFds();
  ASSERT_TRUE(eventually([&] { return linesFor("fast").size() >= 150; }, 30s));
  int fdsLate = idleFds();
  EXPECT_LE(fdsLate, fdsEarly + 2);
  EXPECT_LE(childrenOf(a.pid()).size(), 1u);
  // A run that has just ended is a zombie until the loop reaps it, at most
  // the 2 s its output may still be drained; one left longer is a leak.
  for (pid_t c : childrenOf(a.pid())) {
    const std::string stat = "/proc/" + std::to_string(c) + "/stat";
    std::string s;
    const bool reaped = eventually(
        [&] {
          std::ifstream st(stat);
          s.clear();
          std::getline(st, s);
          return s.find(") Z ") == std::string::npos;
        },
        3s);
    EXPECT_TRUE(reaped) << s;
  }
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
}

// 300 hang-ups in a row while a check runs for 3 s: they fold into a few
// reloads, results resume within two periods of the burst's end, and a stop
// after the burst ends the agent once the run in progress has reported.
TEST_F(AgentTest, BurstOfHangupsResumesResultsAndAStopWaitsForTheRunInProgress) {
  check("tick", "service", "echo tick", "", "1s");
  const std::string marker = dir_.file("slow-started");
  check("slow", "service", "touch " + marker + "; sleep 3; echo slow", "", "1s");
  Agent a(dir_, opts());
  ASSERT_TRUE(eventually([&] { return !linesFor("tick").empty(); }, 10s));
  for (int i = 0; i < 300; ++i) a.signal(SIGHUP);
  std::filesystem::remove(marker);
  const size_t ticks = linesFor("tick").size();
  EXPECT_TRUE(eventually([&] { return linesFor("tick").size() > ticks; }, 2s));
  // A run of the new generation is in progress when the stop arrives.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }, 5s));
  const size_t slow = linesFor("slow").size();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  EXPECT_GE(linesFor("slow").size(), slow + 1);
  EXPECT_THAT(linesFor("slow").back(), ::testing::EndsWith(";slow;0;slow"));
  EXPECT_LT(a.count("daemon.Config.Run: Started 2 checks."), 300u);
}

// With Splay each check first runs at its own offset within its delay, here
// well before the delay's end; with MaxConcurrent = 1 those due together
// take turns.
TEST_F(AgentTest, SplayStartsChecksWithinTheirDelayAndMaxConcurrentMakesThemTakeTurns) {
  // Names whose offsets in a 20 s delay all fall in its first 300 ms, so
  // each of the later two is due while the first still runs.
  std::vector<std::string> names;
  for (int i = 0; names.size() < 3 && i < 10000; ++i) {
    std::string n = fmt::format("sp{}", i);
    if (exec::splayOffset("e2ehost", n, 20s) < 300ms) names.push_back(n);
  }
  ASSERT_EQ(names.size(), 3u);
  writeConf(0, "Splay = true\nMaxConcurrent = 1\n");
  const std::string trace = dir_.file("trace");
  for (const auto& n : names)
    check(n, "service", fmt::format("echo start >>{0}; sleep 0.3; echo end >>{0}; echo {1}", trace, n), "", "20s");
  Agent a(dir_, opts());
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& n : names)
          if (linesFor(n).empty()) return false;
        return true;
      },
      10s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  std::ifstream in(trace);
  std::string line, last = "end";
  int starts = 0;
  while (std::getline(in, line)) {
    EXPECT_NE(line, last) << "two runs overlapped";
    starts += line == "start";
    last = line;
  }
  EXPECT_EQ(starts, 3);
  EXPECT_GE(a.count("waits for a free run slot (1 runs in flight)."), 1u);
}

}  // namespace
}  // namespace ostrell::e2e
