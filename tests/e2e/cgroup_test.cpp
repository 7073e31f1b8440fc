// Checks in cgroups of their own, through the real agent: a timeout ends a
// plugin with everything it started however it detached; what a run leaves
// behind is ended; what an agent killed with SIGKILL left is ended at the
// next start; a stop leaves no check cgroup; without a usable hierarchy the
// agent runs as before and says so; `status` and `-t` tell what happened.

#include <dirent.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent.h"
#include "support/nsca_ng_server.h"
#include "support/run_program.h"
#include "support/test_cgroup.h"
#include "test_paths.h"

namespace ostrell::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// Each test gets a server, a directory and a cgroup of its own. The agent is a local of the test
// body, so it is killed, if still running, before the members it depends on are destroyed.
class CgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testing::NscaNgServer::start();
    ASSERT_TRUE(srv_);
  }
  // `cgroups` lands as it stands under the closing [Cgroups] header, so it must be whole TOML
  // settings. The control socket sits in the test's directory because the agent has a /run of its
  // own, where a `status` started by the test could not reach it.
  void writeConf(const std::string& cgroups) {
    dir_.write("ostrell.conf",
               fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\nControlSocket = \"{}\"\n[NSCA]\n"
                           "Server = \"127.0.0.1\"\nPort = {}\nAuthID = \"{}\"\nPSK = \"{}\"\n[Cgroups]\n{}\n",
                           dir_.file("checks"), dir_.file("ctl/control.sock"), srv_->port(), srv_->identity, srv_->psk,
                           cgroups));
  }
  void useTestCgroup() { writeConf(fmt::format("Parent = \"{}\"", cg_.path)); }
  // `extra` is pasted right after the delay's value, so it must be empty or begin with a comma.
  void check(const std::string& name, const std::string& body, const std::string& extra = "") {
    dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    dir_.write("checks/" + name + ".json",
               fmt::format(R"({{"name": "{}", "type": "service", "exe": "{}", "delay": "300ms"{}}})", name,
                           dir_.file("bin/" + name), extra));
  }
  std::vector<std::string> linesFor(const std::string& name) { return linesNaming(srv_->commands(), name); }
  Agent::Options opts() { return {dir_.file("ostrell.conf"), false, ""}; }
  // The shell creates the file before it writes the number, so an empty or missing file means try
  // again. Returns 0 when no pid turns up within 10 s.
  pid_t pidIn(const std::string& file) {
    pid_t p = 0;
    eventually(
        [&] {
          std::ifstream in(dir_.file(file));
          return static_cast<bool>(in >> p) && p > 0;
        },
        10s);
    return p;
  }
  // A zombie counts as gone: it has ended and only waits to be reaped.
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the command name, which may itself hold spaces or parentheses, hence the
    // search from the end. In "4321 (sleep) Z 1" the last ')' is at 11 and the state at 13.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
  // The check cgroups under the test's parent.
  std::vector<std::string> checkCgroups() const {
    std::vector<std::string> out;
    // A directory that cannot be opened gives an empty list, the same as one with no check cgroups
    // in it.
    if (DIR* d = ::opendir((cg_.dir + "/checks").c_str())) {
      while (const dirent* e = ::readdir(d))
        if (e->d_type == DT_DIR && e->d_name[0] != '.') out.emplace_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }

  testing::TestCgroup cg_;
  TempDir dir_;
  std::unique_ptr<testing::NscaNgServer> srv_;
};

// A macro and not a helper, since GTEST_SKIP returns only from the function it stands in.
#define NEED_CGROUP() \
  if (!cg_.ok()) GTEST_SKIP() << cg_.skipReason

// Against a process group alone, the sleeper in a session of its own
// outlives the timeout, run after run.
TEST_F(CgroupTest, ATimeoutEndsThePluginWithWhatItDetached) {
  NEED_CGROUP();
  useTestCgroup();
  // The inner shell writes its own pid and then becomes the sleeper through exec, so the file
  // names the sleeper. With the plugin's own sleep that makes the two processes the result line
  // counts.
  check("hangs",
        "setsid sh -c 'echo $$ > \"" + dir_.file("sleeper.pid") +
            "\"; exec sleep 100000' </dev/null >/dev/null 2>&1 &\nexec sleep 100000",
        R"(, "timeout": "1s")");
  Agent a(dir_, opts());
  ASSERT_TRUE(eventually([&] { return !linesFor("hangs").empty(); }, 20s)) << a.log();
  const pid_t sleeper = pidIn("sleeper.pid");
  ASSERT_GT(sleeper, 0);
  // A later run may have rewritten the pid file already. Its sleeper lives until that run's own 1
  // s timeout, which the 5 s leave room for.
  EXPECT_TRUE(eventually([&] { return gone(sleeper); }, 5s)) << "the setsid sleeper outlived the timeout";
  EXPECT_THAT(linesFor("hangs")[0], EndsWith(";e2ehost;hangs;3;Check timed out after 1s; 2 processes ended"));
  EXPECT_THAT(a.log(), HasSubstr("Checks run in cgroups under " + cg_.path + "/checks"));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(20s), 0) << a.log();
  EXPECT_TRUE(checkCgroups().empty()) << "a stop leaves no check cgroup";
}

TEST_F(CgroupTest, WhatARunLeavesBehindIsEndedUnlessKept) {
  NEED_CGROUP();
  useTestCgroup();
  // A background job of a script leads no process group, so setsid does not fork and $! stays the
  // pid of the sleep.
  check("leaves",
        "(setsid sleep 100000 </dev/null >/dev/null 2>&1 & echo $! > \"" + dir_.file("left.pid") + "\"); echo fine");
  // Only the first run starts a sleeper; later ones find the pid file and just report. One process
  // is thus followed across runs.
  check("keeps",
        "[ -e \"" + dir_.file("kept.pid") + "\" ] || (setsid sleep 100000 </dev/null >/dev/null 2>&1 & echo $! > \"" +
            dir_.file("kept.pid") + "\"); echo fine",
        R"(, "keep_processes": true)");
  Agent a(dir_, opts());
  // Two results of "keeps" mean that a whole further run has passed since the sleeper was started,
  // so it has outlived more than its own run.
  ASSERT_TRUE(eventually([&] { return linesFor("leaves").size() >= 2 && linesFor("keeps").size() >= 2; }, 20s))
      << a.log();
  EXPECT_THAT(linesFor("leaves")[0], EndsWith(";leaves;0;fine"));
  const pid_t left = pidIn("left.pid"), kept = pidIn("kept.pid");
  EXPECT_TRUE(eventually([&] { return gone(left); }, 5s));
  EXPECT_FALSE(gone(kept));
  EXPECT_GE(a.count("Check 'leaves' left 1 process behind in its cgroup; ended"), 1u) << a.log();
  EXPECT_EQ(a.count("Check 'keeps' left"), 0u);
  // Asks the running agent over its control socket, so this has to come before the stop.
  auto st = testing::runProgram({.argv = {OSTRELL_BINARY, "-c=" + dir_.file("ostrell.conf"), "status", "--json"}});
  ASSERT_EQ(st.status, 0) << st.err;
  // The parsed answer must outlive the loop: a range over a member of a
  // temporary would read freed memory.
  const nlohmann::json answer = nlohmann::json::parse(st.out);
  for (const auto& c : answer["checks"]) {
    const int ended = c["leftovers_ended"].get<int>();
    if (c["name"] == "leaves") {
      EXPECT_GE(ended, 1) << st.out;
    } else if (c["name"] == "keeps") {
      EXPECT_EQ(ended, 0) << st.out;
    }
  }
  // A stop ends even what a check keeps.
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(20s), 0) << a.log();
  EXPECT_TRUE(eventually([&] { return gone(kept); }, 5s));
  EXPECT_TRUE(checkCgroups().empty());
}

TEST_F(CgroupTest, AnAgentKilledWithAHungCheckEndsItAtItsNextStart) {
  NEED_CGROUP();
  useTestCgroup();
  // The timeout of an hour keeps the check's own limit from ending the plugin during the test.
  check("hung", "echo $$ > \"" + dir_.file("hung.pid") + "\"; exec sleep 100000", R"(, "timeout": "1h")");
  pid_t plugin = 0;
  {
    Agent first(dir_, opts());
    plugin = pidIn("hung.pid");
    ASSERT_GT(plugin, 0) << first.log();
    // SIGKILL cannot be caught, so the first agent gets no chance to end its check.
    first.signal(SIGKILL);
    first.wait(10s);
  }
  // If the plugin had died here, the next start would have nothing to end and the rest would prove
  // nothing.
  ASSERT_FALSE(gone(plugin)) << "the plugin went with the agent";
  std::filesystem::remove(dir_.file("hung.pid"));
  Agent again(dir_, opts());
  ASSERT_TRUE(again.waitFor("by an earlier run of the agent", 1, 10s)) << again.log();
  EXPECT_THAT(again.log(),
              HasSubstr("Ended 1 process left in " + cg_.path + "/checks by an earlier run of the agent."));
  EXPECT_TRUE(eventually([&] { return gone(plugin); }, 5s));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(20s), 0) << again.log();
}

// No NEED_CGROUP here: neither case needs a hierarchy, so the test also runs where there is none.
TEST_F(CgroupTest, WithoutAUsableHierarchyTheAgentRunsAsBefore) {
  static const struct {
    const char* cgroups;
    const char* said;
  } cases[] = {
      {"Enabled = false", "Checks run without cgroups: cgroups are switched off ([Cgroups] Enabled = false)."},
      {"Parent = \"/ostrell-test-no-such-cgroup\"",
       "Checks run without cgroups: [Cgroups] Parent "
       "/ostrell-test-no-such-cgroup: "},
  };
  for (const auto& c : cases) {
    writeConf(c.cgroups);
    // "Enabled" gives plain1 and "Parent" gives plain2. The server is shared by both cases, so a
    // name used twice would let the first case's results pass for the second's.
    const std::string name = std::string("plain") + (c.cgroups[0] == 'E' ? "1" : "2");
    check(name, "echo fine");
    Agent a(dir_, opts());
    ASSERT_TRUE(eventually([&] { return !linesFor(name).empty(); }, 20s)) << a.log();
    EXPECT_THAT(linesFor(name)[0], EndsWith(";" + name + ";0;fine"));
    EXPECT_TRUE(a.waitFor(c.said, 1, 10s)) << a.log();
    // Exactly once: the reason is not repeated with each run.
    EXPECT_EQ(a.count(c.said), 1u) << a.log();
    a.signal(SIGTERM);
    EXPECT_EQ(a.wait(20s), 0) << a.log();
    // Otherwise the next case's agent would run this check too.
    std::filesystem::remove(dir_.file("checks/" + name + ".json"));
  }
}

TEST_F(CgroupTest, ConfigTestWarnsOfALimitWithoutItsController) {
  NEED_CGROUP();
  useTestCgroup();
  check("limited", "echo fine", R"(, "memory_max": "64MiB", "pids_max": 20)");
  auto r = testing::runProgram({.argv = {OSTRELL_BINARY, "-t", "-c=" + dir_.file("ostrell.conf")}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string controllers = cg_.controllers();
  for (const auto& [key, controller] : {std::pair{"memory_max", "memory"}, std::pair{"pids_max", "pids"}}) {
    const bool warned = r.out.find(std::string(key) + " is set but the " + controller +
                                   " controller is not available in " + cg_.path) != std::string::npos;
    // Holds on any machine: the warning must appear exactly when the controller is absent. With
    // "cpu memory" available, pids_max is warned of and memory_max is not.
    EXPECT_EQ(warned, controllers.find(controller) == std::string::npos) << r.out;
  }
  // With cgroups off the warning gives that as its reason, whatever controllers the machine has.
  writeConf("Enabled = false");
  r = testing::runProgram({.argv = {OSTRELL_BINARY, "-t", "-c=" + dir_.file("ostrell.conf")}});
  EXPECT_THAT(r.out, HasSubstr(dir_.file("checks/limited.json") +
                               ": warning: check \"limited\": memory_max is set but checks run without cgroups here: "
                               "cgroups are switched off ([Cgroups] Enabled = false)"));
}

}  // namespace
}  // namespace ostrell::e2e
