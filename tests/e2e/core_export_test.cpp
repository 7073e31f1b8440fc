// End to end with the exported objects: the agent -> Debian's nsca-ng ->
// the command pipe of a real Icinga 2 or Nagios 4 that holds what
// `ostrell export` declares. Every result lands, and once the agent stops
// each object turns stale with the text, within its threshold and a margin.
//
// The threshold's floor of a minute would make the stale wait long, so the
// objects are made here by the export layer itself with the floor lowered
// (exports::Selection::floorNs); the command prints the same layer's output
// with the floor in place (tests/export/cores_test.cpp runs it).

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <iostream>
#include <map>
#include <thread>

#include "agent.h"
#include "config/config.h"
#include "export/objects.h"
#include "export/render.h"
#include "support/icinga2_core.h"
#include "support/nagios_core.h"
#include "support/nsca_ng_server.h"

namespace ostrell::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kMargin = 3s;  // the core's own scheduling and its check's run

struct Expect {
  std::string landed;  // a line of the core's log once a result was taken
  std::string stale;   // its line once the object went stale
  int64_t thresholdS;
};

class CoreExportTest : public ::testing::Test {
 protected:
  // Writes the agent's configuration for `srv` and returns the objects.
  std::vector<exports::CoreObject> setUpAgent(uint16_t port, const std::string& identity, const std::string& psk) {
    dir_.write("ostrell.conf", fmt::format("NscaNgID = \"web1\"\nConfDir = \"{}\"\n[NSCA]\nServer = \"127.0.0.1\"\n"
                                           "Port = {}\nAuthID = \"{}\"\nPSK = \"{}\"\n[Health]\n"
                                           "Service = \"ostrell agent\"\nInterval = \"1s\"\n",
                                           dir_.file("checks"), port, identity, psk));
    dir_.write("checks/disk.json",
               R"({"name": "disk root", "type": "service", "exe": "/bin/true", "delay": "1s", "timeout": "1s"})");
    dir_.write("checks/mem.yaml",
               "Check Name: 'mem #1 é'\nCheck Type: service\nExecutable: /bin/true\n"
               "Run Delay Period: 2s\n");
    dir_.write("checks/ping.xml", R"(<check name="router-1" type="host" exe="/bin/true")"
                                  R"( delay="1s" timeout="1s"/>)");
    log::Logger quiet(false);
    auto conf = config::NewConfig(dir_.file("ostrell.conf"), false, quiet, config::LoadMode::Check);
    EXPECT_TRUE(conf) << conf.error().text();
    if (!conf) return {};
    EXPECT_TRUE((*conf)->problems.empty());
    auto objs = exports::collect(**conf, {.hosts = true, .floorNs = 0});
    EXPECT_TRUE(objs) << objs.error().text();
    return objs ? *objs : std::vector<exports::CoreObject>{};
  }

  // Runs the agent until every object's result landed, stops it, and waits
  // for each object to go stale; returns how long each took after the stop.
  // `coreLog` holds the landed lines, `alerts` the stale ones.
  void runAndStop(const std::function<std::string()>& coreLog, const std::function<std::string()>& alerts,
                  const std::map<std::string, Expect>& want) {
    Agent a(dir_, {dir_.file("ostrell.conf"), false, ""});
    for (const auto& [name, w] : want)
      EXPECT_TRUE(eventually([&] { return coreLog().find(w.landed) != std::string::npos; }, 20s))
          << name << " never landed; the core's log:\n"
          << coreLog();
    // An object never heard from may be stale before its first result
    // (Icinga 2 runs a new object's check soon after it starts): only what
    // follows counts.
    const size_t from = alerts().size();
    std::this_thread::sleep_for(2s);
    a.signal(SIGTERM);
    ASSERT_EQ(a.wait(10s), 0);
    const auto stopped = std::chrono::steady_clock::now();
    // While results came, nothing was stale.
    for (const auto& [name, w] : want) EXPECT_THAT(alerts().substr(from), Not(HasSubstr(w.stale))) << name;

    std::map<std::string, std::chrono::steady_clock::duration> took;
    int64_t longest = 0;
    for (const auto& [name, w] : want) longest = std::max(longest, w.thresholdS);
    eventually(
        [&] {
          const std::string log = alerts().substr(from);
          for (const auto& [name, w] : want)
            if (!took.contains(name) && log.find(w.stale) != std::string::npos)
              took[name] = std::chrono::steady_clock::now() - stopped;
          return took.size() == want.size();
        },
        std::chrono::seconds(longest) + kMargin + 2s);
    for (const auto& [name, w] : want) {
      ASSERT_TRUE(took.contains(name)) << name << " never went stale (" << w.stale << "); the core's log:\n"
                                       << alerts();
      EXPECT_LE(took[name], std::chrono::seconds(w.thresholdS) + kMargin) << name;
      std::cout << fmt::format("{}: stale {} ms after the agent stopped (threshold {} s)\n", name,
                               std::chrono::duration_cast<std::chrono::milliseconds>(took[name]).count(), w.thresholdS);
    }
  }

  static int64_t thresholdOf(const std::vector<exports::CoreObject>& objs, const std::string& host,
                             const std::string& service) {
    for (const auto& o : objs)
      if (o.host == host && o.service == service) return o.thresholdS.value_or(-1);
    ADD_FAILURE() << "no object " << host << "/" << service;
    return -1;
  }

  TempDir dir_;
};

TEST_F(CoreExportTest, Icinga2) {
  // The objects do not depend on the server's port, so they are made first:
  // the core must run before nsca-ng, which writes into the core's pipe.
  const auto objs = setUpAgent(1, "x", "0123456789abcdef0123456789");
  ASSERT_FALSE(objs.empty());
  const auto text = exports::render(exports::Format::Icinga2, objs, {});
  ASSERT_TRUE(text.refused.empty());
  testing::Icinga2Core core(text.text);
  ASSERT_TRUE(core.start()) << core.output();
  testing::NscaNgServer::Options so;
  so.commandFile = core.commandPipe();
  auto srv = testing::NscaNgServer::start(so);
  ASSERT_TRUE(srv);
  setUpAgent(srv->port(), srv->identity, srv->psk);

  std::map<std::string, Expect> want;
  for (const std::string s : {"disk root", "mem #1 é", "ostrell agent"}) {
    const int64_t t = thresholdOf(objs, "web1", s);
    want[s] = {"Processing passive check result for service '" + s + "'",
               fmt::format("SERVICE ALERT: web1;{};UNKNOWN;HARD;1;no result from the agent for {}s", s, t), t};
  }
  const int64_t t = thresholdOf(objs, "router-1", "");
  want["router-1"] = {"Processing passive check result for host 'router-1'",
                      fmt::format("HOST ALERT: router-1;DOWN;HARD;1;no result from the agent for {}s", t), t};
  runAndStop([&] { return core.log(); }, [&] { return core.compatLog(); }, want);
  EXPECT_THAT(core.log(), Not(HasSubstr("non-existent")));
  EXPECT_THAT(srv->serverLog(), Not(HasSubstr("Cannot")));
}

TEST_F(CoreExportTest, Nagios) {
  const auto objs = setUpAgent(1, "x", "0123456789abcdef0123456789");
  ASSERT_FALSE(objs.empty());
  const auto text = exports::render(exports::Format::Nagios, objs, {.commands = true});
  ASSERT_TRUE(text.refused.empty());
  testing::NagiosCore core(text.text);
  ASSERT_TRUE(core.start()) << core.output();
  testing::NscaNgServer::Options so;
  so.commandFile = core.commandPipe();
  auto srv = testing::NscaNgServer::start(so);
  ASSERT_TRUE(srv);
  setUpAgent(srv->port(), srv->identity, srv->psk);

  std::map<std::string, Expect> want;
  for (const std::string s : {"disk root", "mem #1 é", "ostrell agent"}) {
    const int64_t t = thresholdOf(objs, "web1", s);
    want[s] = {"PASSIVE SERVICE CHECK: web1;" + s + ";0;",
               fmt::format("SERVICE ALERT: web1;{};UNKNOWN;HARD;1;UNKNOWN: no result from the agent for {}s", s, t), t};
  }
  const int64_t t = thresholdOf(objs, "router-1", "");
  want["router-1"] = {"PASSIVE HOST CHECK: router-1;0;",
                      fmt::format("HOST ALERT: router-1;DOWN;HARD;1;CRITICAL: no result from the agent for {}s", t), t};
  runAndStop([&] { return core.log(); }, [&] { return core.log(); }, want);
  EXPECT_THAT(core.log(), Not(HasSubstr("could not be found")));
}

}  // namespace
}  // namespace ostrell::e2e
