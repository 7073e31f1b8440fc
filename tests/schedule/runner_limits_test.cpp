// The runner's reports of timed-out runs, cut output and host states,
// against the real nsca-ng.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <fstream>
#include <functional>

#include "base/loop.h"
#include "log/capture_target.h"
#include "schedule/runner.h"
#include "support/captured_log.h"
#include "support/nsca_ng_server.h"
#include "support/temp_dir.h"

namespace ostrell::exec {
namespace {

using namespace std::chrono_literals;
using log::Severity;
using ostrell::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Runs real scripts through a Runner and looks at both ends: reports gives what the server
// received, count what was logged. A test builds its definition with check, may adjust it or
// nsca_, and then drives the loop with runUntil.
class RunnerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cap_ = testing::captureLog(log_);
    srv_ = testing::NscaNgServer::start();
    ASSERT_TRUE(srv_);
  }

  std::string script(const std::string& name, const std::string& body) {
    return tmp_.write(name, "#!/bin/sh\n" + body + "\n", 0700);
  }

  std::shared_ptr<config::CheckConfig> check(const std::string& name, const std::string& type, const std::string& exe) {
    auto c = std::make_shared<config::CheckConfig>();
    c->Name = name;
    c->CheckType = type;
    c->Executable = exe;
    c->HostOverride = "testhost";
    c->Delay = config::CheckDuration{std::chrono::nanoseconds(100ms).count()};
    // A present list replaces the inherited environment, so PATH has to be given for the scripts
    // to find their tools. DIR tells them where to leave files for the test.
    c->Environ =
        std::vector<std::optional<config::Env>>{config::Env{"PATH", "/usr/bin:/bin"}, config::Env{"DIR", tmp_.path()}};
    // Each call makes a new configuration that the check shares with nsca_, so a test can still
    // change settings through nsca_ until it starts the run.
    nsca_ = std::make_shared<config::NscaNgConfig>();
    nsca_->Server = "127.0.0.1";
    nsca_->Port = srv_->port();
    nsca_->AuthID = srv_->identity;
    nsca_->PSK = srv_->psk;
    c->NscaConfig = nsca_;
    return c;
  }

  // The commands the server received for the check `name`.
  std::vector<std::string> reports(const std::string& name) {
    // The semicolons on both sides keep hung from matching hungkids or hunghost.
    std::vector<std::string> out;
    for (auto& l : srv_->commands())
      if (l.find(";" + name + ";") != std::string::npos) out.push_back(l);
    return out;
  }

  // Runs a runner of `c` in a generation of its own until `until` holds (or
  // the limit passes), then ends the generation and runs the loop until the
  // runner returns.
  void runUntil(std::shared_ptr<const config::CheckConfig> c, const std::function<bool()>& until,
                std::chrono::milliseconds limit) {
    auto gen = std::make_shared<Generation>();
    auto r = std::make_shared<Runner>(std::vector<RunSpec>{{c, runAsFor(*c)}}, false, gen, shared_);
    auto done = std::make_shared<bool>(false);
    // The lambda holds the runner while the coroutine runs, and done is shared so that the
    // completion handler may still write to it if this function has given up waiting.
    asio::co_spawn(
        io_, [r]() { return r->run(); }, [done](std::exception_ptr, Result<>) { *done = true; });
    auto end = Clock::now() + limit;
    do pump();
    while (!until() && Clock::now() < end);
    gen->end(SIGHUP);
    // The runner gets a fresh 20 s to return, whatever the first loop used up.
    end = Clock::now() + 20s;
    while (!*done && Clock::now() < end) pump();
    EXPECT_TRUE(*done);
    EXPECT_EQ(shared_->checkHolds.count(), 0);
  }

  void pump() {
    // A context that ran out of work stays stopped, and run_for would return at once without this.
    io_.restart();
    io_.run_for(20ms);
  }

  size_t count(Severity sev, const std::string& needle) {
    size_t n = 0;
    for (const auto& l : cap_->lines())
      if (l.sev == sev && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  // Gone: no such process, or a zombie left for its new parent.
  static bool gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the search runs from the end. The state letter follows after one space: in "12 (a) b) Z 1"
    // it is Z.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  }

  // A missing file gives an empty list, so callers that rely on the PIDs check for that first.
  std::vector<pid_t> pidsIn(const std::string& file) {
    std::vector<pid_t> out;
    std::ifstream in(file);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  asio::io_context io_;
  TempDir tmp_;
  log::Logger log_{true};
  log::CaptureTarget* cap_ = nullptr;
  // Built from log_ and io_, which must therefore stay declared above it.
  std::shared_ptr<RunShared> shared_ = std::make_shared<RunShared>(log_, io_.get_executor());
  std::shared_ptr<config::NscaNgConfig> nsca_;
  std::unique_ptr<testing::NscaNgServer> srv_;
};

TEST_F(RunnerLimitsTest, TimedOutRunIsReportedWhateverTheAcceptableCodes) {
  // The exec makes the recorded PID that of sleep itself. In hungkids a background child has to go
  // too, and the text already printed does not appear in the report. A timeout is state 3 for a
  // service and 1 for a host.
  static const struct {
    const char* name;
    const char* type;
    const char* body;  // writes its PIDs to $DIR/<name>.pids
    const char* want;
  } cases[] = {
      {"hung", "service", "echo $$ > \"$DIR/hung.pids\"; exec sleep 100000",
       "PROCESS_SERVICE_CHECK_RESULT;testhost;hung;3;Check timed out after 1s"},
      {"hungkids", "service",
       "sleep 100000 & echo $! > \"$DIR/hungkids.pids\"; echo $$ >> \"$DIR/hungkids.pids\"; echo partial; sleep 100000",
       "PROCESS_SERVICE_CHECK_RESULT;testhost;hungkids;3;Check timed out after 1s"},
      {"hunghost", "host", "echo $$ > \"$DIR/hunghost.pids\"; exec sleep 100000",
       "PROCESS_HOST_CHECK_RESULT;hunghost;1;Check timed out after 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chk = check(c.name, c.type, script(c.name, c.body));
    chk->Timeout = config::CheckDuration{std::chrono::nanoseconds(1s).count()};
    chk->AcceptableReturns = std::vector<int64_t>{0};  // a signal is not acceptable, yet it is reported
    auto start = Clock::now();
    runUntil(
        chk, [&] { return !reports(c.name).empty(); }, 15s);
    auto got = reports(c.name);
    ASSERT_FALSE(got.empty());
    EXPECT_THAT(got[0], ::testing::EndsWith(c.want));
    // Well under the 15 s limit: with a 1 s timeout, the report must not wait for the sleeps to
    // finish.
    EXPECT_LT(Clock::now() - start, 10s);
    // One warning for each report, however many runs took place before the generation ended.
    EXPECT_EQ(count(Severity::Warning, std::string("daemon.CheckConfig.Run: Check '") + c.name +
                                           "' timed out after 1s; it was ended with everything it started."),
              got.size());
    EXPECT_EQ(count(Severity::Error, std::string("Check '") + c.name + "' failed, so no result was sent"), 0u);
    auto pids = pidsIn(tmp_.path() + "/" + c.name + ".pids");
    EXPECT_FALSE(pids.empty());
    for (pid_t p : pids) EXPECT_TRUE(gone(p)) << p;
  }
}

// The background sleep inherits the script's output, so end of file does not come when the script
// exits. The exit code and the text read so far must be reported anyway.
TEST_F(RunnerLimitsTest, ChildHoldingTheOutputDoesNotHoldTheReport) {
  auto chk = check("leaves", "service",
                   script("leaves", "sleep 100000 & echo $! > \"$DIR/leaves.pids\"; echo left behind; exit 1"));
  auto start = Clock::now();
  runUntil(
      chk, [&] { return !reports("leaves").empty(); }, 15s);
  for (pid_t p : pidsIn(tmp_.path() + "/leaves.pids")) ::kill(p, SIGKILL);
  auto got = reports("leaves");
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got[0], ::testing::EndsWith(";leaves;1;left behind"));
  EXPECT_LT(Clock::now() - start, 8s);  // 100 ms delay, then the 2 s grace
}

TEST_F(RunnerLimitsTest, HostUnreachableIsSentAsDownWhenAsked) {
  for (bool asDown : {false, true}) {
    std::string name = asDown ? "gw-down" : "gw-unreach";
    auto chk = check(name, "host", script(name, "echo PING CRITICAL; exit 2"));
    // Exit code 2 of a host check is sent as state 2, or as 1 when this is set.
    nsca_->HostUnreachableAsDown = asDown;
    runUntil(
        chk, [&] { return !reports(name).empty(); }, 10s);
    auto got = reports(name);
    ASSERT_FALSE(got.empty());
    EXPECT_THAT(got[0],
                ::testing::EndsWith("PROCESS_HOST_CHECK_RESULT;" + name + (asDown ? ";1;" : ";2;") + "PING CRITICAL"));
  }
}

TEST_F(RunnerLimitsTest, CutOutputWarnsOnceUntilARunFitsAgain) {
  // Runs 1, 2 and 4 print 20,000 bytes, run 3 a short text, then short again.
  auto chk = check("talky", "service",
                   script("talky",
                          "n=$(cat \"$DIR/n\" 2>/dev/null || echo 0); n=$((n+1)); echo $n > \"$DIR/n\"; "
                          "case $n in 1|2|4) head -c 20000 /dev/zero | tr '\\0' x ;; *) echo short ;; esac"));
  // Five reports are needed to see it: run 1 warns, run 2 is cut silently, run 3 fits and arms the
  // warning again, run 4 warns a second time, and run 5 fits.
  runUntil(
      chk, [&] { return reports("talky").size() >= 5; }, 20s);
  auto got = reports("talky");
  ASSERT_GE(got.size(), 5u);
  // One byte beyond the received text counts towards the limit, so at most 16383 characters
  // arrive.
  for (const auto& l : got) EXPECT_LE(l.size() + 1, 16384u);
  EXPECT_THAT(got[2], ::testing::EndsWith(";talky;0;short"));
  // The marker ;talky;0; is 9 characters long; what follows it is the output that was kept, and
  // 20000 less that is the number the warning must name.
  size_t kept = got[0].size() - (got[0].find(";talky;0;") + 9);
  EXPECT_EQ(got[0].size() + 1, 16384u);
  EXPECT_EQ(count(Severity::Warning,
                  "daemon.CheckConfig.Run: Output of check 'talky' was cut: " + std::to_string(20000 - kept) +
                      " bytes dropped so that the result fits the NSCA-NG server's "
                      "MaxCommandSize of 16384 bytes."),
            2u);
}

TEST_F(RunnerLimitsTest, CheckOwnMaxCommandSizeIsHonoured) {
  auto chk = check("small", "service", script("small", "echo 0123456789abcdefghij"));
  // 59 and 4 make 63, and the extra byte fills the 64, so the last 16 of the 20 characters are
  // dropped.
  nsca_->MaxCommandSize = 64;  // four bytes of output after the 59 of the names
  runUntil(
      chk, [&] { return !reports("small").empty(); }, 10s);
  auto got = reports("small");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].size() + 1, 64u);
  EXPECT_THAT(got[0], ::testing::EndsWith(";small;0;0123"));
}

}  // namespace
}  // namespace ostrell::exec
