// The real agent with a spool against the real nsca-ng: a server that goes
// away and comes back on the same port, an agent killed during the outage, a
// result the server refuses, a damaged spool file, a second agent on the same
// spool and a spool file deleted while results wait.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "agent.h"
#include "support/nsca_ng_server.h"

namespace ostrell::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The outage: long enough for the back-off to reach 4 s (tries 1, 2 and 4 s
// apart), short enough for a test.
constexpr auto outage = 6s;

struct Seen {
  int64_t count = 0;
  int64_t made = 0;     // the line's time stamp
  int64_t printed = 0;  // the time the check printed
};

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = testing::NscaNgServer::start(opts_);
    ASSERT_TRUE(srv_);
    port_ = srv_->port();
    psk_ = srv_->psk;
    writeConf();
  }
  void writeConf(const std::string& identity = "agent") {
    dir_.write("ostrell.conf", fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\n[NSCA]\nServer = \"127.0.0.1\"\n"
                                           "Port = {}\nAuthID = \"{}\"\nPSK = \"{}\"\n{}[Spool]\nDir = \"{}\"\n",
                                           dir_.file("checks"), port_, identity, psk_, nscaExtra_, spoolDir()));
  }
  std::string spoolDir() const { return dir_.file("spool"); }
  // A check printing a counter of its runs and the time it ran.
  void counter(const std::string& name, const std::string& type = "service") {
    std::string f = dir_.file("state/" + name);
    dir_.write("state/" + name, "0");
    dir_.write("bin/" + name,
               fmt::format("#!/bin/sh\nn=$(cat {0}); n=$((n+1)); echo $n > {0}; echo \"count=$n t=$(date +%s)\"\n", f),
               0755);
    dir_.write("checks/" + name + ".json", fmt::format(R"({{"name": "{}", "type": "{}", "exe": "{}", "delay": "1s"}})",
                                                       name, type, dir_.file("bin/" + name)));
  }
  int64_t runs(const std::string& name) {
    std::ifstream f(dir_.file("state/" + name));
    int64_t n = 0;
    f >> n;
    return n;
  }
  // Waits until every finished run of the checks has reached the server, at
  // least `n` each: the checks run in step, so the next round is about a
  // second away. nsca-ng answers OKAY before it writes a result out, and a
  // server stopped in between loses that result itself; the agent cannot
  // know. Stopping it in a quiet moment keeps such losses out of the tests.
  bool quiet(const std::vector<std::string>& names, size_t n) {
    return eventually(
        [&] {
          for (const auto& name : names) {
            int64_t r = runs(name);
            if (r < static_cast<int64_t>(n) || seen(name).size() != static_cast<size_t>(r)) return false;
          }
          return true;
        },
        10s);
  }
  void serverDown() {
    for (auto& l : srv_->lines()) before_.push_back(l);
    srv_->stop();
  }
  void serverBack() {
    backAt_ = ::time(nullptr);
    testing::NscaNgServer::Options o = opts_;
    o.port = port_;
    if (o.identities.empty()) o.identities = {{"*", psk_}};
    for (auto& id : o.identities)
      if (id.password.empty()) id.password = psk_;
    srv_ = testing::NscaNgServer::start(o);
    ASSERT_TRUE(srv_);
  }
  std::vector<Seen> seen(const std::string& name) {
    std::vector<Seen> out;
    std::vector<std::string> all = before_;
    for (auto& l : srv_->lines()) all.push_back(l);
    for (const auto& l : all) {
      if (l.find(";" + name + ";") == std::string::npos) continue;
      Seen s;
      std::sscanf(l.c_str(), "[%ld]", &s.made);
      auto c = l.find("count=");
      if (c != std::string::npos) std::sscanf(l.c_str() + c, "count=%ld t=%ld", &s.count, &s.printed);
      out.push_back(s);
    }
    return out;
  }
  // Whether a check program of this test is running: a process whose
  // command line names a file in bin/.
  bool checkRunning() const {
    const std::string bin = dir_.file("bin/");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
      std::ifstream f(e.path() / "cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      if (cmd.find(bin) != std::string::npos) return true;
    }
    return false;
  }
  Agent::Options agentOpts() { return {dir_.file("ostrell.conf"), false, ""}; }

  testing::NscaNgServer::Options opts_;
  std::string nscaExtra_;  // more lines of the [NSCA] table
  TempDir dir_;
  std::unique_ptr<testing::NscaNgServer> srv_;
  uint16_t port_ = 0;
  std::string psk_;
  // Lines that reached the server before it went down.
  std::vector<std::string> before_;
  // When the server last came back (Unix seconds): no replay is earlier.
  int64_t backAt_ = 0;
};

// How long after a check printed its time the agent may stamp its result:
// the agent notes the end of a run once it has reaped the process and read
// its pipes, which a loaded machine (two cores, sanitizers, a build beside
// the tests) delays by a second or two.
constexpr int64_t stampLag = 5;

// Every run of each check arrived exactly once, in counter order, with the
// time it was made; `lost` may name one count per check that a kill -9 cut
// off between the run and the spool.
void expectAllInOrder(const std::vector<Seen>& got, int64_t runs, std::set<int64_t> lost = {}) {
  std::vector<int64_t> want;
  for (int64_t i = 1; i <= runs; ++i) want.push_back(i);
  std::vector<int64_t> counts;
  for (const auto& s : got) counts.push_back(s.count);
  std::vector<int64_t> wantWithoutLost;
  for (int64_t i : want)
    if (!lost.count(i) || std::find(counts.begin(), counts.end(), i) != counts.end()) wantWithoutLost.push_back(i);
  EXPECT_EQ(counts, wantWithoutLost);
  for (const auto& s : got) {
    EXPECT_GE(s.made, s.printed) << s.count;
    EXPECT_LE(s.made, s.printed + stampLag) << s.count;
  }
}

// Results made during an outage carry the time their run ended, not the
// time they were replayed: one stamped at its replay would read `backAt`
// (when the server came back) or later. Needs an outage well beyond
// `stampLag`.
void expectStampedWhenMade(const std::vector<Seen>& got, int64_t backAt) {
  size_t madeInOutage = 0;
  for (const auto& s : got) {
    if (s.printed + stampLag >= backAt) continue;
    ++madeInOutage;
    EXPECT_LT(s.made, backAt) << s.count << ": stamped when replayed";
  }
  EXPECT_GT(madeInOutage, 0u) << "no result was made well before the server came back";
}

TEST_F(SpoolTest, AServerOutageWithAReloadLosesNothingAndKeepsOrderAndTimes) {
  const std::vector<std::string> names{"one", "two", "three"};
  for (const auto& n : names) counter(n);
  Agent a(dir_, agentOpts());
  ASSERT_TRUE(quiet(names, 2));
  serverDown();
  auto down = std::chrono::steady_clock::now();
  // A reload halfway through keeps the spool and its order.
  std::this_thread::sleep_for(outage / 2);
  a.signal(SIGHUP);
  std::this_thread::sleep_for(outage / 2);
  EXPECT_GE(a.count("spool.Sender: Cannot deliver "), 2u);  // backing off, 1 s then 2 s then 4 s
  EXPECT_EQ(a.count("daemon.Config.Run: Starting 3 checks."), 2u);
  EXPECT_GE(a.count("daemon.CheckConfig.Run: Queued the result of 'one' behind "), 3u);
  serverBack();
  ASSERT_TRUE(a.waitFor("spool.Sender: Delivered ", 1, 20s));
  auto recovered = std::chrono::steady_clock::now();
  // After the recovery new results go straight through again.
  std::map<std::string, int64_t> at;
  for (const auto& n : names) at[n] = runs(n);
  ASSERT_TRUE(eventually([&] { return seen("one").size() > static_cast<size_t>(at["one"]); }, 10s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);

  for (const auto& n : names) {
    SCOPED_TRACE(n);
    expectAllInOrder(seen(n), runs(n));
    expectStampedWhenMade(seen(n), backAt_);
  }
  EXPECT_EQ(a.count("spool.Sender: Delivered "), 1u);
  EXPECT_THAT(a.log(), HasSubstr("queued results to agent@127.0.0.1:" + std::to_string(port_) + "; the oldest was "));
  EXPECT_GE(a.count("spool.Sender: Replayed a result made "), 3u * 4);
  EXPECT_LT(recovered - down, outage + 10s);
  struct stat st {};
  ASSERT_EQ(::stat(spoolDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((spoolDir() + "/spool.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// How many times the server's protocol log shows the client's `what`.
size_t clientSaid(const testing::NscaNgServer& srv, const std::string& what) {
  const std::string log = srv.serverLog();
  size_t n = 0;
  for (size_t at = log.find("C: " + what); at != std::string::npos; at = log.find("C: " + what, at + 1)) ++n;
  return n;
}

// Kept-open sessions through an outage: nothing lost, each check's results
// in order, a handful of sessions for many results, and each ended with
// QUIT when the agent stops.
TEST_F(SpoolTest, KeptOpenSessionsCarryResultsThroughAnOutageInOrder) {
  nscaExtra_ = "KeepAlive = \"3s\"\nSessions = 2\n";
  writeConf();
  const std::vector<std::string> names{"one", "two", "three"};
  for (const auto& n : names) counter(n);
  Agent a(dir_, agentOpts());
  ASSERT_TRUE(quiet(names, 3));
  EXPECT_LE(clientSaid(*srv_, "MOIN"), 3u) << srv_->serverLog();
  serverDown();
  std::this_thread::sleep_for(outage);
  serverBack();
  ASSERT_TRUE(a.waitFor("spool.Sender: Delivered ", 1, 20s));
  std::map<std::string, int64_t> at;
  for (const auto& n : names) at[n] = runs(n);
  ASSERT_TRUE(eventually([&] { return seen("one").size() > static_cast<size_t>(at["one"]) + 2; }, 10s));
  ASSERT_TRUE(quiet(names, 1));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);

  for (const auto& n : names) {
    SCOPED_TRACE(n);
    expectAllInOrder(seen(n), runs(n));
  }
  const size_t moins = clientSaid(*srv_, "MOIN");
  EXPECT_GE(srv_->lines().size(), 3u * 6);
  EXPECT_LE(moins, 6u) << srv_->serverLog();
  EXPECT_EQ(clientSaid(*srv_, "QUIT"), moins) << srv_->serverLog();
}

TEST_F(SpoolTest, AnAgentKilledDuringTheOutageLosesNothing) {
  const std::vector<std::string> names{"one", "two", "three"};
  for (const auto& n : names) counter(n);
  std::map<std::string, int64_t> atKill;
  const std::string queued = "Queued the result of 'three' behind ";
  size_t before = 0;  // both agents write one log file
  {
    Agent a(dir_, agentOpts());
    ASSERT_TRUE(quiet(names, 1));
    serverDown();
    ASSERT_TRUE(a.waitFor(queued, 2, 10s));
    a.signal(SIGKILL);
    EXPECT_EQ(a.wait(5s), 128 + SIGKILL);
    // A check the killed agent had started runs on in a group of its own
    // and bumps its counter after the kill: that run is the one in flight.
    ASSERT_TRUE(eventually([&] { return !checkRunning(); }, 10s));
    for (const auto& n : names) atKill[n] = runs(n);
    before = a.count(queued);
  }
  // Started again while the server is still away: new results queue behind
  // the ones the killed agent left.
  Agent b(dir_, agentOpts());
  ASSERT_TRUE(b.waitFor(queued, before + 2, 10s));
  EXPECT_THAT(b.log(), HasSubstr("results from an earlier run wait in '" + spoolDir() + "/spool.db'."));
  serverBack();
  ASSERT_TRUE(b.waitFor("spool.Sender: Delivered ", 1, 20s));
  int64_t recoveredAt = runs("one");
  ASSERT_TRUE(eventually([&] { return seen("one").size() > static_cast<size_t>(recoveredAt); }, 10s));
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait(10s), 0);
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    // A run that had ended but was not yet in the spool when the kill came
    // is the only one that may be missing.
    expectAllInOrder(seen(n), runs(n), {atKill[n]});
  }
}

TEST_F(SpoolTest, ARefusedResultIsDroppedAndTheOthersFlow) {
  serverDown();
  testing::NscaNgServer::Identity agent;
  agent.name = "agent";
  agent.password = psk_;
  agent.hosts = {"e2ehost"};
  agent.services = {".*@e2ehost"};
  agent.commands = {};
  opts_.identities = {agent};
  serverBack();
  counter("fine");
  counter("db-01", "host");  // a host this identity may not report for
  Agent a(dir_, agentOpts());
  ASSERT_TRUE(a.waitFor("The server refused the result of 'db-01'; it is dropped, not queued.", 2, 10s));
  ASSERT_TRUE(eventually([&] { return seen("fine").size() >= 3; }, 10s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  expectAllInOrder(seen("fine"), runs("fine"));
  EXPECT_TRUE(seen("db-01").empty());
  EXPECT_EQ(a.count("Queued the result of"), 0u);
  EXPECT_THAT(a.log(), HasSubstr("check 'db-01': You're not authorized"));
}

TEST_F(SpoolTest, ADamagedSpoolFileIsMovedAsideAndResultsFlow) {
  dir_.write("spool/spool.db", std::string(4096, 'x'));
  counter("fine");
  Agent a(dir_, agentOpts());
  ASSERT_TRUE(eventually([&] { return seen("fine").size() >= 2; }, 10s));
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  EXPECT_THAT(a.log(), HasSubstr("spool.Open: Cannot use the spool file ("));
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(spoolDir()))
    if (e.path().filename().string().starts_with("spool.db.broken-")) ++aside;
  EXPECT_EQ(aside, 1u);
}

TEST_F(SpoolTest, ASecondAgentOnTheSpoolRunsWithoutOneAndNothingIsSentTwice) {
  const std::vector<std::string> names{"one", "two"};
  for (const auto& n : names) counter(n);
  // The second agent has checks of its own, so every count of the first
  // agent's checks is one run of that agent.
  dir_.write("other.conf", fmt::format("NscaNgID = \"e2ehost\"\nConfDir = \"{}\"\n[NSCA]\nServer = \"127.0.0.1\"\n"
                                       "Port = {}\nAuthID = \"agent\"\nPSK = \"{}\"\n[Spool]\nDir = \"{}\"\n",
                                       dir_.file("other-checks"), port_, psk_, spoolDir()));
  dir_.write("other-checks/other.json",
             fmt::format(R"({{"name": "other", "type": "service", "exe": "/bin/true", "delay": "1s"}})"));
  Agent a(dir_, agentOpts());
  ASSERT_TRUE(quiet(names, 1));
  serverDown();
  ASSERT_TRUE(a.waitFor("Queued the result of 'two' behind ", 2, 10s));
  Agent b(dir_, {dir_.file("other.conf"), false, ""});
  ASSERT_TRUE(b.waitFor("spool.Open: Another agent uses the spool in '" + spoolDir() +
                            "'; this one runs without a spool, so its results are not kept while the server is away.",
                        1, 10s));
  serverBack();
  ASSERT_TRUE(a.waitFor("spool.Sender: Delivered ", 1, 20s));
  ASSERT_TRUE(quiet(names, runs("one") + 1));
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait(10s), 0);
  a.signal(SIGTERM);
  EXPECT_EQ(a.wait(10s), 0);
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    expectAllInOrder(seen(n), runs(n));
  }
  EXPECT_EQ(a.count("results from an earlier run wait in"), 0u);
}

TEST_F(SpoolTest, ASpoolFileDeletedWhileResultsWaitIsNoticedAndNothingIsLost) {
  const std::vector<std::string> names{"one", "two"};
  for (const auto& n : names) counter(n);
  Agent a(dir_, agentOpts());
  ASSERT_TRUE(quiet(names, 1));
  serverDown();
  const std::string queued = "Queued the result of 'two' behind ";
  ASSERT_TRUE(a.waitFor(queued, 2, 10s));
  const std::string db = spoolDir() + "/spool.db";
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db + suffix).c_str());
  ASSERT_TRUE(a.waitFor("spool.File: '" + db, 1, 10s));
  EXPECT_THAT(a.log(), HasSubstr("' was deleted or replaced while in use; carried its "));
  // A kill now loses nothing either: the queue is in the file at the path.
  size_t before = a.count(queued);
  ASSERT_TRUE(a.waitFor(queued, before + 2, 10s));
  a.signal(SIGKILL);
  EXPECT_EQ(a.wait(5s), 128 + SIGKILL);
  // The run in flight at the kill is the last one a check of the killed
  // agent counts, and it may end after the kill.
  ASSERT_TRUE(eventually([&] { return !checkRunning(); }, 10s));
  std::map<std::string, int64_t> atKill;
  for (const auto& n : names) atKill[n] = runs(n);

  Agent b(dir_, agentOpts());
  ASSERT_TRUE(b.waitFor("results from an earlier run wait in '" + db + "'.", 1, 10s));
  serverBack();
  ASSERT_TRUE(b.waitFor("spool.Sender: Delivered ", 1, 20s));
  // A run made after the recovery has arrived; the one lost at the kill
  // never will, so the counts of runs and arrivals may differ by it.
  const int64_t recoveredAt = runs("one");
  ASSERT_TRUE(eventually(
      [&] {
        auto got = seen("one");
        return !got.empty() && got.back().count > recoveredAt;
      },
      10s));
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait(10s), 0);
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    expectAllInOrder(seen(n), runs(n), {atKill[n]});
  }
}

}  // namespace
}  // namespace ostrell::e2e
