// The agent's run limits and server settings, from its files to nsca-ng.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "agent.h"
#include "support/nsca_ng_server.h"

namespace ostrell::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;

// Each test writes its configuration and checks before it constructs the agent. The server starts
// in SetUp because writeConf needs its port, identity and key.
class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testing::NscaNgServer::start();
    ASSERT_TRUE(srv_);
  }
  // Position decides the section: `top` lands before [NSCA] and so holds agent-wide settings,
  // while `nsca` is appended to the end of that section.
  void writeConf(const std::string& top, const std::string& nsca) {
    dir_.write("ostrell.conf",
               fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\n{}\n[NSCA]\nServer = \"127.0.0.1\"\n"
                           "Port = {}\nAuthID = \"{}\"\nPSK = \"{}\"\n{}\n",
                           dir_.file("checks"), top, srv_->port(), srv_->identity, srv_->psk, nsca));
  }
  // `extra` is pasted in right after the delay, so it has to bring its own leading comma, as in `,
  // "timeout": "2s"`.
  void check(const std::string& name, const std::string& type, const std::string& body, const std::string& extra = "") {
    dir_.write("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
    dir_.write("checks/" + name + ".json",
               fmt::format(R"({{"name": "{}", "type": "{}", "exe": "{}", "delay": "200ms"{}}})", name, type,
                           dir_.file("bin/" + name), extra));
  }
  std::vector<std::string> linesFor(const std::string& name) { return linesNaming(srv_->commands(), name); }
  // A killed process that nobody has reaped yet still has a stat file, so state Z counts as gone
  // too. The command name may itself contain parentheses, hence the search for the last one: in
  // "42 (sh) Z 1" it is at index 6 and the state at 8.
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }
  Agent::Options opts() { return {dir_.file("ostrell.conf"), false, ""}; }

  TempDir dir_;
  std::unique_ptr<testing::NscaNgServer> srv_;
};

TEST_F(LimitsTest, AgentDefaultTimeoutAppliesUnlessTheCheckHasItsOwn) {
  writeConf("CheckTimeout = \"1s\"", "HostUnreachableAsDown = true");
  check("hangs", "service", "exec sleep 100000");
  check("own", "service", "exec sleep 100000", R"(, "timeout": "2s")");
  check("quick", "service", "echo fine");
  // With HostUnreachableAsDown set, the plugin's exit code 2 is expected to arrive as host state
  // 1.
  check("gw", "host", "echo PING CRITICAL; exit 2");
  Agent a(dir_, opts());
  // Only the two slow checks are waited for; the others are tested for being non-empty before [0]
  // is used on their lines.
  ASSERT_TRUE(eventually([&] { return !linesFor("hangs").empty() && !linesFor("own").empty(); }, 20s)) << a.log();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(20s), 0);
  EXPECT_THAT(linesFor("hangs")[0], EndsWith(";e2ehost;hangs;3;Check timed out after 1s"));
  EXPECT_THAT(linesFor("own")[0], EndsWith(";e2ehost;own;3;Check timed out after 2s"));
  ASSERT_FALSE(linesFor("quick").empty());
  EXPECT_THAT(linesFor("quick")[0], EndsWith(";quick;0;fine"));
  ASSERT_FALSE(linesFor("gw").empty());
  EXPECT_THAT(linesFor("gw")[0], EndsWith("PROCESS_HOST_CHECK_RESULT;gw;1;PING CRITICAL"));
  EXPECT_GE(a.count("Check 'hangs' timed out after 1s"), 1u);
}

TEST_F(LimitsTest, StopDuringAHungCheckEndsWithinItsTimeoutAndTheGrace) {
  writeConf("", "");
  // The check ignores SIGTERM, so only the SIGKILL after the grace ends it.
  check("stuck", "service",
        "trap '' TERM; echo $$ > \"" + dir_.file("stuck.pid") + "\"; sleep 100000 & echo $! >> \"" +
            dir_.file("stuck.pid") + "\"; wait",
        R"(, "timeout": "2s")");
  Agent a(dir_, opts());
  // The PID file is written by the check itself, so its existence proves that the stop arrives
  // during a run.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir_.file("stuck.pid")); }, 10s)) << a.log();
  a.signal(SIGTERM);
  // 2 s of timeout and 5 s of grace; the rest is slack for a busy machine.
  EXPECT_EQ(a.wait(15s), 0) << a.log();
  ASSERT_FALSE(linesFor("stuck").empty());
  EXPECT_THAT(linesFor("stuck")[0], EndsWith(";e2ehost;stuck;3;Check timed out after 2s"));
  // The file lists the shell and its background sleep. An ignored signal stays ignored in
  // children, so both must have been ended by SIGKILL.
  std::ifstream pids(dir_.file("stuck.pid"));
  for (pid_t p; pids >> p;) EXPECT_TRUE(gone(p)) << p;
}

TEST_F(LimitsTest, LongOutputIsCutToTheAgentsMaxCommandSize) {
  writeConf("", "MaxCommandSize = 4096");
  check("long", "service", "head -c 20000 /dev/zero | tr '\\0' x");
  Agent a(dir_, opts());
  // Two results are needed for the last expectation to mean something: both are cut, but the
  // message may be logged only once.
  ASSERT_TRUE(eventually([&] { return linesFor("long").size() >= 2; }, 10s)) << a.log();
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  // The limit includes the newline that ends a command, which the captured line lacks: 4095
  // characters plus 1 make 4096.
  for (const auto& l : linesFor("long")) EXPECT_EQ(l.size() + 1, 4096u);
  EXPECT_EQ(a.count("Output of check 'long' was cut"), 1u);
}

}  // namespace
}  // namespace ostrell::e2e
