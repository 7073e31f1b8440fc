// The real agent with many sessions in flight while the real nsca-ng is
// killed under them, again and again: connections reset in the middle of a
// handshake or an exchange must fail those sessions, never end the agent.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "agent.h"
#include "support/nsca_ng_server.h"

namespace ostrell::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int rounds = 5;

// The agent's last words, without its debug lines.
std::string tail(const std::string& out) {
  std::string kept;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    if (line.find("[DEBUG]") == std::string_view::npos && line.find("[]string{") == std::string_view::npos)
      kept.append(line).push_back('\n');
    start = end + 1;
  }
  return kept.size() > 4000 ? kept.substr(kept.size() - 4000) : kept;
}

class ServerLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testing::NscaNgServer::start();
    ASSERT_TRUE(srv_);
    port_ = srv_->port();
    psk_ = srv_->psk;
  }
  // `n` checks a second apart, spread over that second, each printing how
  // many times it has run.
  void writeChecks(bool spool, int n) {
    checks_ = n;
    std::string conf = fmt::format(
        "NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\nSplay = true\n[NSCA]\nServer = \"127.0.0.1\"\nPort = {}\n"
        "AuthID = \"agent\"\nPSK = \"{}\"\n",
        dir_.file("checks"), port_, psk_);
    if (spool) conf += fmt::format("[Spool]\nDir = \"{}\"\n", dir_.file("spool"));
    dir_.write("ostrell.conf", conf);
    dir_.write("bin/count", "#!/bin/sh\nf=\"$1\"; n=$(cat \"$f\"); n=$((n+1)); echo $n > \"$f\"; echo \"count=$n\"\n",
               0755);
    for (int i = 0; i < checks_; ++i) {
      const std::string name = fmt::format("c{}", i);
      dir_.write("state/" + name, "0");
      dir_.write(
          "checks/" + name + ".json",
          fmt::format(
              R"({{"name": "{}", "type": "service", "exe": "{}", "delay": "1s", "args": [{{"type": "positional", )"
              R"("value": "{}"}}]}})",
              name, dir_.file("bin/count"), dir_.file("state/" + name)));
    }
  }
  int64_t runs(const std::string& name) {
    std::ifstream f(dir_.file("state/" + name));
    int64_t n = 0;
    f >> n;
    return n;
  }
  // Kills the server by its PID while sessions are in flight and brings it
  // back on the same port, `rounds` times; false when the agent ended.
  bool killServerRepeatedly(Agent& a) {
    for (int r = 0; r < rounds; ++r) {
      std::this_thread::sleep_for(1500ms);
      ::kill(srv_->pid(), r % 2 == 0 ? SIGKILL : SIGTERM);
      std::this_thread::sleep_for(500ms);
      srv_->stop();  // drains what the server wrote before it ended
      for (auto& l : srv_->lines()) before_.push_back(l);
      if (a.wait(0ms) >= 0) return false;
      testing::NscaNgServer::Options o;
      o.port = port_;
      o.identities = {{"*", psk_}};
      srv_ = testing::NscaNgServer::start(o);
      if (!srv_) return false;
    }
    return a.wait(0ms) < 0;
  }
  // The counts of `name` that reached a server, over every server.
  std::multiset<int64_t> seen(const std::string& name) {
    std::multiset<int64_t> out;
    std::vector<std::string> all = before_;
    for (auto& l : srv_->lines()) all.push_back(l);
    for (const auto& l : all) {
      if (l.find(";" + name + ";") == std::string::npos) continue;
      auto c = l.find("count=");
      int64_t n = 0;
      if (c != std::string::npos && std::sscanf(l.c_str() + c, "count=%ld", &n) == 1) out.insert(n);
    }
    return out;
  }
  // Every check reports to the server that is back.
  ::testing::AssertionResult allReportAgain() {
    std::map<std::string, size_t> at;
    for (int i = 0; i < checks_; ++i) at[fmt::format("c{}", i)] = seen(fmt::format("c{}", i)).size();
    std::string silent;
    if (eventually(
            [&] {
              silent.clear();
              for (const auto& [name, n] : at)
                if (seen(name).size() <= n) silent += " " + name;
              return silent.empty();
            },
            60s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no new result from" << silent;
  }
  Agent::Options agentOpts() { return {dir_.file("ostrell.conf"), false, ""}; }

  int checks_ = 0;
  TempDir dir_;
  std::unique_ptr<testing::NscaNgServer> srv_;
  uint16_t port_ = 0;
  std::string psk_;
  std::vector<std::string> before_;  // lines of the servers killed so far
};

TEST_F(ServerLossTest, WithoutSpoolFailedSessionsAreLoggedAndTheAgentKeepsReporting) {
  writeChecks(false, 300);
  Agent a(dir_, agentOpts());
  ASSERT_TRUE(srv_->waitForLines(checks_, 60s));
  ASSERT_TRUE(killServerRepeatedly(a)) << "exit status " << a.wait(0ms) << "\n" << tail(a.output());
  EXPECT_GE(a.count("daemon.CheckConfig.Run: Failed to get NSCA-NG client for '") +
                a.count("daemon.CheckConfig.Run: Failed to successfully report to NSCA-NG server for service check '"),
            static_cast<size_t>(rounds));
  EXPECT_TRUE(allReportAgain());
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(20s), 0);
}

TEST_F(ServerLossTest, WithSpoolFailedSessionsAreQueuedAndArriveWhenTheServerIsBack) {
  // Fewer checks: every failed session also costs a commit to the spool,
  // and the replay shares the loop with the runs; while anything waits, new
  // results queue behind it, so the queue drains only when the replay
  // outpaces the runs, which a sanitizer build on a busy machine barely does
  // with a hundred checks a second.
  writeChecks(true, 50);
  Agent a(dir_, agentOpts());
  ASSERT_TRUE(srv_->waitForLines(checks_, 60s));
  ASSERT_TRUE(killServerRepeatedly(a)) << "exit status " << a.wait(0ms) << "\n" << tail(a.output());
  EXPECT_GE(a.count("daemon.CheckConfig.Run: Queued the result of '"), static_cast<size_t>(rounds));
  // A stop leaves the queue: wait until the last result queued has been
  // delivered with the rest.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string l = a.log();
        const size_t delivered = l.rfind("spool.Sender: Delivered ");
        return delivered != std::string::npos && delivered > l.rfind("daemon.CheckConfig.Run: Queued the result of '");
      },
      120s));
  ASSERT_TRUE(allReportAgain());
  a.signal(SIGTERM);
  ASSERT_EQ(a.wait(20s), 0);
  // Results the agent queued or sent arrive at least once. A server killed
  // between its OKAY and writing the command out loses that result itself,
  // which no client can see: at most one per check and kill.
  size_t lost = 0;
  std::string missing;
  for (int i = 0; i < checks_; ++i) {
    const std::string name = fmt::format("c{}", i);
    auto got = seen(name);
    for (int64_t n = 1; n <= runs(name); ++n)
      if (!got.count(n)) {
        ++lost;
        missing += fmt::format(" {}:{}", name, n);
      }
  }
  EXPECT_LE(lost, static_cast<size_t>(rounds)) << missing.substr(0, 2000);
}

}  // namespace
}  // namespace ostrell::e2e
