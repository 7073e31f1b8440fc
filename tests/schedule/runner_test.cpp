/*
 * Runs check runners on a private io_context against a local NSCA-NG test server, with small shell
 * scripts as the checks. A typical test builds a config with check(), starts a Runner in its own
 * Generation and turns the loop by hand with pump() until a condition holds or a deadline passes.
 * It then ends the generation with a signal number, pumps until the runner has returned, and
 * compares the server's lines, the captured log and the returned Result. Runners started by one
 * test share shared_, so its slot and hold counts cover them together.
 */
#include "schedule/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "base/loop.h"
#include "base/signals.h"
#include "log/capture_target.h"
#include "schedule/splay.h"
#include "support/captured_log.h"
#include "support/nsca_ng_server.h"
#include "support/temp_dir.h"

namespace ostrell::exec {
namespace {

using namespace std::chrono_literals;
using log::Severity;
using ostrell::testing::TempDir;

// A runner's coroutine advances only while a test pumps io_, so a wait in a test has to pump and
// not just sleep.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    cap_ = testing::captureLog(log_);
  }

  // The body runs under /bin/sh, and mode 0700 makes the file executable for its owner. The
  // returned path serves directly as a check's Executable.
  std::string script(const std::string& name, const std::string& body) {
    return tmp_.write(name, "#!/bin/sh\n" + body + "\n", 0700);
  }

  // Reads srv_ at the time of the call, so a test that wants its reports accepted must start the
  // server first. Without one, placeholder credentials fill the config, which suits checks that
  // never get as far as a report.
  std::shared_ptr<config::CheckConfig> check(const std::string& name, const std::string& type, const std::string& exe,
                                             std::chrono::milliseconds delay, uint16_t port) {
    auto c = std::make_shared<config::CheckConfig>();
    c->Name = name;
    c->CheckType = type;
    c->Executable = exe;
    c->HostOverride = "testhost";
    // The config keeps the delay as a nanosecond count: 100ms is stored as 100'000'000.
    c->Delay = config::CheckDuration{std::chrono::nanoseconds(delay).count()};
    c->Environ = std::vector<std::optional<config::Env>>{config::Env{"PATH", "/usr/bin:/bin"}};
    auto n = std::make_shared<config::NscaNgConfig>();
    n->Server = "127.0.0.1";
    n->Port = port;
    n->AuthID = srv_ ? srv_->identity : "nobody";
    n->PSK = srv_ ? srv_->psk : "x";
    c->NscaConfig = n;
    return c;
  }

  // Starts a runner of `c` in a generation of its own.
  struct Started {
    std::shared_ptr<Generation> gen = std::make_shared<Generation>();
    std::optional<Result<>> result;  // set when the runner has returned
  };
  // Only queues the coroutine; nothing of the runner executes until the next pump(). Without
  // firstTick, the first run comes one whole delay after the start.
  std::shared_ptr<Started> start(std::shared_ptr<const config::CheckConfig> c,
                                 std::optional<std::chrono::nanoseconds> firstTick = std::nullopt) {
    auto st = std::make_shared<Started>();
    auto r = std::make_shared<Runner>(std::vector<RunSpec>{{c, runAsFor(*c), firstTick}}, false, st->gen, shared_);
    // The lambda holds the Runner and the completion handler holds the Started, so both outlive
    // this call for as long as the coroutine needs them.
    asio::co_spawn(
        io_, [r]() { return r->run(); }, [st](std::exception_ptr, Result<> res) { st->result = std::move(res); });
    return st;
  }

  // Pumps the loop until the runner has returned or the limit passes.
  void finish(Started& st, std::chrono::milliseconds limit = 10s) {
    // The deadline turns a runner that never returns into a failed expectation instead of a hung
    // test.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!st.result && std::chrono::steady_clock::now() < end) pump();
    EXPECT_TRUE(st.result);
  }

  // Runs the runner until `until` holds (or the limit passes), then ends its
  // generation with SIGHUP and runs the loop until it returns.
  Result<> runUntil(std::shared_ptr<config::CheckConfig> c, const std::function<bool()>& until,
                    std::chrono::milliseconds limit, const std::function<void()>& beforeSignal = {}) {
    auto st = start(c);
    auto end = std::chrono::steady_clock::now() + limit;
    // Pumps once before the first look at the condition, so the runner has had a chance to start
    // even if `until` already holds.
    do pump();
    while (!until() && std::chrono::steady_clock::now() < end);
    // Runs between the last pump and the signal, so it sees the state that made `until` true, such
    // as a script still in flight.
    if (beforeSignal) beforeSignal();
    st->gen->end(SIGHUP);
    finish(*st);
    // Whatever the outcome of the checks, a runner that has returned must have given back its
    // holds.
    EXPECT_EQ(shared_->checkHolds.count(), 0);
    return st->result.value_or(fail("the runner did not return"));
  }

  // The context stops whenever it runs out of work; each step starts it again.
  void pump() {
    io_.restart();
    // The short slice limits how long a caller waits before it looks at its condition and deadline
    // again.
    io_.run_for(20ms);
  }

  // Matches a substring at exactly this severity; the same text logged at another level does not
  // count.
  size_t count(Severity sev, const std::string& needle) {
    size_t n = 0;
    for (const auto& l : cap_->lines())
      if (l.sev == sev && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }

  asio::io_context io_;
  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  std::string dir_ = tmp_.path();
  log::Logger log_{true};
  log::CaptureTarget* cap_ = nullptr;
  // Built from log_ and the executor of io_, so both must be declared above it.
  std::shared_ptr<RunShared> shared_ = std::make_shared<RunShared>(log_, io_.get_executor());
  // Null until a test starts the server; check() tests for that.
  std::unique_ptr<testing::NscaNgServer> srv_;
};

// One check per row, run to its first outcome. The rows fix how an exit code, the kind of check
// and the list of acceptable codes together decide between a report and a logged failure.
TEST_F(RunnerTest, ReportsAcceptableOutcomesWithTheirStates) {
  srv_ = testing::NscaNgServer::start();
  ASSERT_TRUE(srv_);
  using L = std::optional<std::vector<int64_t>>;
  // No list and an empty list are separate cases, though exit 1 fails under the empty one. Without
  // a list, a service may exit 2 but not 4, and a host 2 but not 3. A list adds codes, and zero
  // passes even when unlisted, as list5zero shows. A listed code outside the normal range is
  // mapped: service exit 4 becomes state 3, host exit 5 becomes state 2. An entry of -1 also
  // admits a script killed by a signal.
  struct Case {
    const char* name;
    const char* type;
    const char* body;  // empty: a program that does not exist
    L list;
    const char* want;  // empty: nothing reported, the error logged
  } cases[] = {
      {"svc2", "service", "echo two; exit 2", {}, "PROCESS_SERVICE_CHECK_RESULT;testhost;svc2;2;two"},
      {"svc4", "service", "echo four; exit 4", {}, ""},
      {"svc4ok", "service", "echo four; exit 4", L{{0, 4}}, "PROCESS_SERVICE_CHECK_RESULT;testhost;svc4ok;3;four"},
      {"host3", "host", "exit 3", {}, ""},
      {"host2", "host", "echo down; exit 2", {}, "PROCESS_HOST_CHECK_RESULT;host2;2;down"},
      {"list5zero", "service", "echo fine", L{{5}}, "PROCESS_SERVICE_CHECK_RESULT;testhost;list5zero;0;fine"},
      {"list5host", "host", "exit 5", L{{5}}, "PROCESS_HOST_CHECK_RESULT;list5host;2;"},
      {"list5one", "service", "exit 1", L{{5}}, ""},
      {"emptylist", "service", "exit 1", L{std::vector<int64_t>{}}, ""},
      {"killed", "service", "echo dying; kill -9 $$", L{{-1}}, "PROCESS_SERVICE_CHECK_RESULT;testhost;killed;3;dying"},
      {"erronly", "service", "echo oops >&2", {}, "PROCESS_SERVICE_CHECK_RESULT;testhost;erronly;0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe = *c.body ? script(c.name, c.body) : dir_ + "/missing";
    auto chk = check(c.name, c.type, exe, 100ms, srv_->port());
    chk->AcceptableReturns = c.list;
    std::string failed = fmt::format("Check '{}' failed, so no result was sent: ", c.name);
    // The semicolons on both sides keep names apart that start alike: ";svc4;" does not match a
    // line for svc4ok. This matters because the server gathers lines from all rows.
    std::string tag = fmt::format(";{};", c.name);
    auto mine = [&] {
      std::vector<std::string> out;
      for (auto& l : srv_->lines())
        if (l.find(tag) != std::string::npos) out.push_back(l);
      return out;
    };
    // Either outcome ends the wait, so a row that expects no report finishes at its logged failure
    // instead of using up the 5s.
    auto err = runUntil(
        chk, [&] { return !mine().empty() || count(Severity::Error, failed) > 0; }, 5s);
    auto lines = mine();
    if (*c.want) {
      ASSERT_FALSE(lines.empty());
      // Compares the tail only, as the server puts other text in front. A want that ends in ";2;"
      // therefore also proves that the output was empty.
      EXPECT_THAT(lines[0], ::testing::EndsWith(c.want));
      EXPECT_TRUE(err);
    } else {
      // A rejected code must leave nothing at the server, and the runner must return the error
      // even though it was ended by a reload signal.
      EXPECT_TRUE(lines.empty());
      EXPECT_GE(count(Severity::Error, failed), 1u);
      EXPECT_FALSE(err);
    }
  }
  // Standard error is logged as a warning and kept out of the report: the erronly row above
  // arrives with empty text.
  EXPECT_TRUE(cap_->has(Severity::Warning, "daemon.CheckConfig.Run: Command 'erronly' gave following STDERR: oops"));
  EXPECT_TRUE(cap_->has(Severity::Debug, "daemon.CheckConfig.Run: Command 'svc2' gave following STDOUT: two"));
  EXPECT_TRUE(cap_->has(Severity::Error, "Check 'svc4' failed, so no result was sent: exit status 4"));
}

// A run that fails to start but is reported anyway (a negative entry
// accepts every code) says why in its output, and logs the failure as an
// error like any failed start.
TEST_F(RunnerTest, AStartFailureReportedAnywayCarriesItsError) {
  srv_ = testing::NscaNgServer::start();
  ASSERT_TRUE(srv_);
  const bool root = ::geteuid() == 0;
  // Made by the user running the test with mode 0700, so after the switch to nobody the chdir into
  // it is refused.
  ASSERT_EQ(::mkdir((dir_ + "/private").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // nobody may pass through to "private"
  struct Case {
    std::string name;
    std::string type;
    std::string exe;
    std::optional<std::string> workDir;
    bool asNobody;
    std::string want;
  } cases[] = {
      {"nostart",
       "host",
       dir_ + "/missing",
       {},
       false,
       "PROCESS_HOST_CHECK_RESULT;nostart;2;fork/exec " + dir_ + "/missing: no such file or directory"},
      {"nodir", "service", script("nodir", "echo ran"), dir_ + "/nowhere", false,
       "PROCESS_SERVICE_CHECK_RESULT;testhost;nodir;3;chdir " + dir_ + "/nowhere: no such file or directory"},
      {"locked", "service", "/bin/true", dir_ + "/private", true,
       "PROCESS_SERVICE_CHECK_RESULT;testhost;locked;3;chdir " + dir_ + "/private: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asNobody && !root) continue;  // only root switches users
    auto chk = check(c.name, c.type, c.exe, 100ms, srv_->port());
    chk->AcceptableReturns = std::vector<int64_t>{-1};
    chk->WorkingDir = c.workDir;
    if (c.asNobody) chk->Username = "nobody";  // the agent, as root, switches to it
    const std::string tag = ";" + c.name + ";";
    auto mine = [&] {
      std::vector<std::string> out;
      for (auto& l : srv_->lines())
        if (l.find(tag) != std::string::npos) out.push_back(l);
      return out;
    };
    // Waits for a report alone, since these failed starts must arrive as results and not as
    // missing ones.
    auto err = runUntil(
        chk, [&] { return !mine().empty(); }, 5s);
    EXPECT_TRUE(err) << err.error().text();
    auto lines = mine();
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], ::testing::EndsWith(c.want));
    // Cuts the error text out of the expected line. The tag is skipped with its own length, and 2
    // more characters drop the one-digit state and its semicolon: "...;nostart;2;fork/exec ..."
    // leaves "fork/exec ...".
    const std::string failure = c.want.substr(c.want.find(tag) + tag.size() + 2);
    EXPECT_GE(count(Severity::Error, "daemon.CheckConfig.Run: Command '" + c.name +
                                         "' failed to start, reported as its output: " + failure),
              1u);
  }
}

TEST_F(RunnerTest, LogsTheTickRenderingAndArguments) {
  srv_ = testing::NscaNgServer::start();
  ASSERT_TRUE(srv_);
  auto chk = check("args", "service", script("args", "echo \"$1\""), 100ms, srv_->port());
  // The value holds a space so that the quoting shows up in the rendered command and in the logged
  // argument list.
  chk->Arguments = std::vector<std::optional<config::Argument>>{config::Argument{"", "positional", "a b", false, {}}};
  auto err = runUntil(
      chk, [&] { return !srv_->lines().empty(); }, 5s);
  EXPECT_TRUE(err);
  std::string exe = dir_ + "/args";
  // Matches the whole line: date, time with an optional fraction, numeric offset, zone name and a
  // monotonic reading with exactly nine decimals, such as m=+0.100000000.
  std::regex tick(
      R"(daemon\.CheckConfig\.Run: Tick '\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? [+-]\d{4} \S+ m=\+\d+\.\d{9}' for check 'args'\.)");
  bool sawTick = false;
  for (const auto& l : cap_->lines()) sawTick |= l.sev == Severity::Debug && std::regex_match(l.text, tick);
  EXPECT_TRUE(sawTick);
  EXPECT_TRUE(cap_->has(Severity::Debug, fmt::format("Check 'args' rendered command: {} 'a b'", exe)));
  EXPECT_TRUE(cap_->has(Severity::Debug, fmt::format("Check 'args' will be invoked with executable '{}' with "
                                                     "args []string{{\"{}\", \"'a b'\"}} and environment "
                                                     "[]string{{\"PATH=/usr/bin:/bin\"}}",
                                                     exe, exe)));
  EXPECT_TRUE(cap_->has(Severity::Debug, "daemon.CheckConfig.Run: Waiting 100ms to run 'args' again"));
  EXPECT_TRUE(cap_->has(Severity::Debug, "daemon.CheckConfig.Run: Received reload/stop signal hangup (1) for 'args'."));
  // The script prints its first argument with the quotes still on it: they are part of the
  // argument passed, and no shell strips them on the way.
  EXPECT_THAT(srv_->lines()[0], ::testing::EndsWith(";args;0;'a b'"));
}

TEST_F(RunnerTest, DisabledCheckNeverRunsAndLogsItsTickOnce) {
  std::string marker = dir_ + "/ran";
  // Port 1 is never contacted, because a disabled check neither runs its script nor reports.
  auto chk = check("off", "service", script("off", "touch " + marker), 50ms, 1);
  chk->Disabled = true;
  auto start = std::chrono::steady_clock::now();
  // Waits on time alone. 400ms has room for about eight periods of 50ms, so the counts of exactly
  // one below show that later periods stay quiet in the log.
  runUntil(
      chk, [&] { return std::chrono::steady_clock::now() - start > 400ms; }, 1s);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(count(Severity::Debug, "Check 'off' is disabled; not running check."), 1u);
  EXPECT_EQ(count(Severity::Debug, "Tick '"), 1u);
}

TEST_F(RunnerTest, UnreachableServerFailsEveryTickAndKeepsTheError) {
  // A port that nothing listens on: bound, then closed.
  auto chk = check("lonely", "service", script("lonely", "echo hi"), 100ms, 1);
  // Three failures, not one, prove that a failed connection does not stop the schedule.
  auto err = runUntil(
      chk, [&] { return count(Severity::Error, "Failed to get NSCA-NG client for 'lonely': ") >= 3; }, 5s);
  EXPECT_GE(count(Severity::Error, "Failed to get NSCA-NG client for 'lonely': "), 3u);
  // The error outlives the ticks that caused it and comes back as the runner's result when the
  // generation ends.
  EXPECT_FALSE(err);
}

TEST_F(RunnerTest, SignalDuringARunLetsItFinishAndReport) {
  srv_ = testing::NscaNgServer::start();
  ASSERT_TRUE(srv_);
  std::string marker = dir_ + "/started";
  // The marker appears before the sleep, so `until` holds while the script still has about 1.5s to
  // go and the signal lands in the middle of the run.
  auto chk =
      check("slow", "service", script("slow", "touch " + marker + "; sleep 1.5; echo late"), 100ms, srv_->port());
  auto err = runUntil(
      chk, [&] { return std::filesystem::exists(marker); }, 5s, [&] { EXPECT_EQ(shared_->checkHolds.count(), 1); });
  EXPECT_TRUE(err);
  // The server acknowledged the push; it writes the line a moment later.
  EXPECT_TRUE(srv_->waitForLines(1, 5s));
  // Exactly one line: the interrupted run is reported, and no new run starts after the signal.
  ASSERT_EQ(srv_->lines().size(), 1u);
  EXPECT_THAT(srv_->lines()[0], ::testing::EndsWith(";slow;0;late"));
}

TEST_F(RunnerTest, DisabledPauseEndsAtOnceOnStopButNotOnReload) {
  constexpr auto period = 1s;
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    // The log is shared by both rounds, so the signal number in the name keeps their counts apart.
    const std::string name = fmt::format("off{}", sig);
    const std::string disabled = fmt::format("Check '{}' is disabled", name);
    auto chk = check(name, "service", "/bin/true", period, 1);
    chk->Disabled = true;
    auto st = start(chk);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (count(Severity::Debug, disabled) == 0 && std::chrono::steady_clock::now() < end) pump();
    ASSERT_EQ(count(Severity::Debug, disabled), 1u);
    // The pause began slightly before the loop noticed the message, and the 50ms cover that lag.
    // If the message came at t and was seen at t+20ms, this gives t+970ms, while the full pause
    // lasts until t+1000ms. A reload must return after this point, a stop before it.
    const auto pauseEnd = std::chrono::steady_clock::now() + period - 50ms;
    st->gen->end(sig);
    finish(*st);
    if (sig == SIGTERM)
      EXPECT_LT(std::chrono::steady_clock::now(), pauseEnd);
    else
      EXPECT_GE(std::chrono::steady_clock::now(), pauseEnd);
    EXPECT_TRUE(cap_->has(Severity::Debug,
                          fmt::format("Received reload/stop signal {} ({}) for '{}'.", sigName(sig), sig, name)));
  }
}

// With a bound of one, runs of different checks never overlap, and each
// check still gets its turn.
TEST_F(RunnerTest, BoundOnRunsInFlightMakesChecksTakeTurns) {
  srv_ = testing::NscaNgServer::start();
  ASSERT_TRUE(srv_);
  // The limit sits in shared_, so it binds the three separate runners started below as if they
  // were one.
  shared_->slots.setLimit(1);
  std::string trace = dir_ + "/trace";
  std::vector<std::shared_ptr<Started>> runs;
  for (const char* name : {"turn1", "turn2", "turn3"}) {
    // The start and end lines of a run go to one common file, so two overlapping runs would leave
    // two equal lines in a row.
    auto body = fmt::format("echo start >>{0}; sleep 0.2; echo end >>{0}; echo {1}", trace, name);
    runs.push_back(start(check(name, "service", script(name, body), 50ms, srv_->port())));
  }
  auto reported = [&](const std::string& name) {
    for (const auto& l : srv_->lines())
      if (l.find(";" + name + ";") != std::string::npos) return true;
    return false;
  };
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!(reported("turn1") && reported("turn2") && reported("turn3")) && std::chrono::steady_clock::now() < end)
    pump();
  // All generations end before the first wait, so the runners wind down together.
  for (auto& st : runs) st->gen->end(SIGTERM);
  for (auto& st : runs) finish(*st);
  EXPECT_TRUE(reported("turn1") && reported("turn2") && reported("turn3"));
  EXPECT_EQ(shared_->slots.inUse(), 0u);
  EXPECT_EQ(shared_->slots.waiting(), 0u);
  EXPECT_EQ(shared_->checkHolds.count(), 0);
  std::ifstream in(trace);
  // Starting from "end" makes the first line of the trace have to be "start"; from there the two
  // must alternate.
  std::string line, last = "end";
  int starts = 0;
  while (std::getline(in, line)) {
    EXPECT_NE(line, last) << "two runs overlapped";
    starts += line == "start";
    last = line;
  }
  EXPECT_GE(starts, 3);
  EXPECT_GE(count(Severity::Debug, "waits for a free run slot (1 runs in flight)."), 1u);
}

// One runner carries every check of a generation on one timer: with a
// bound of two, at most two of its checks run at once, the others wait
// their turn in order, each check keeps its own error, and the end of the
// generation leaves no slot, place or hold behind.
TEST_F(RunnerTest, OneRunnerRunsAGenerationsChecksWithinTheBound) {
  srv_ = testing::NscaNgServer::start();
  ASSERT_TRUE(srv_);
  shared_->slots.setLimit(2);
  const std::string trace = dir_ + "/trace";
  std::vector<RunSpec> runs;
  const std::vector<std::string> names = {"g1", "g2", "g3", "g4", "bad"};
  for (const auto& name : names) {
    auto body = fmt::format("echo start >>{0}; sleep 0.1; echo end >>{0}; echo {1}", trace, name);
    // Writes its trace lines like the others before it exits 7, so it takes part in the bound but
    // is never reported.
    if (name == "bad") body += "; exit 7";
    auto c = check(name, "service", script(name, body), 50ms, srv_->port());
    runs.push_back({c, runAsFor(*c)});
  }
  auto gen = std::make_shared<Generation>();
  auto errs = std::make_shared<ErrorList>();
  auto r = std::make_shared<Runner>(std::move(runs), false, gen, shared_, nullptr, errs);
  std::optional<Result<>> result;
  asio::co_spawn(
      io_, [r]() { return r->run(); }, [&result](std::exception_ptr, Result<> res) { result = std::move(res); });

  auto reportedAll = [&] {
    for (const auto& name : {"g1", "g2", "g3", "g4"}) {
      bool seen = false;
      for (const auto& l : srv_->lines()) seen = seen || l.find(std::string(";") + name + ";") != std::string::npos;
      if (!seen) return false;
    }
    // 'bad' sends no line to the server, so its logged failure stands in for one.
    return count(Severity::Error, "Check 'bad' failed, so no result was sent: ") > 0;
  };
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!reportedAll() && std::chrono::steady_clock::now() < end) pump();
  EXPECT_TRUE(reportedAll());
  gen->end(SIGTERM);
  end = std::chrono::steady_clock::now() + 10s;
  while (!result && std::chrono::steady_clock::now() < end) pump();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  // The four good checks do not wipe out the error of 'bad', and its text stands once in both
  // places, however often 'bad' ran.
  EXPECT_EQ(result->error().text(), "exit status 7");
  EXPECT_EQ(errs->text(), "exit status 7");
  EXPECT_EQ(shared_->slots.inUse(), 0u);
  EXPECT_EQ(shared_->slots.waiting(), 0u);
  EXPECT_EQ(shared_->checkHolds.count(), 0);
  for (const auto& name : names) {
    // One runner serves all five checks, yet it logs its start and its end under each name once.
    EXPECT_EQ(count(Severity::Debug, "Starting runner for '" + name + "'."), 1u) << name;
    EXPECT_EQ(count(Severity::Debug, "Received reload/stop signal terminated (15) for '" + name + "'."), 1u) << name;
  }
  std::ifstream in(trace);
  int running = 0, most = 0;
  for (std::string line; std::getline(in, line);) {
    // Follows the number of open runs: start, start, end, start gives 1, 2, 1, 2. A script writes
    // "end" before it exits, while its slot is still taken, so the trace cannot show more runs
    // than were in flight.
    running += line == "start" ? 1 : -1;
    most = std::max(most, running);
  }
  // More than 2 would break the bound, and less would mean that the checks ran one after another.
  EXPECT_EQ(most, 2);
  EXPECT_GE(count(Severity::Debug, "waits for a free run slot (2 runs in flight)."), 1u);
}

// The name index: each name finds its check (the first of two with one
// name), an unknown name none, and once the generation has ended none.
TEST_F(RunnerTest, FindsWaitingChecksByNameTheFirstOfTwinsFirst) {
  // Delays of hours keep any check from ticking during the test, and since they all differ, a due
  // time tells which check was found. The empty name is looked up like any other.
  const std::vector<std::pair<std::string, std::chrono::hours>> defs = {
      {"a", 1h}, {"twin", 2h}, {"b", 3h}, {"twin", 4h}, {"", 5h}};
  std::vector<RunSpec> runs;
  for (const auto& [name, delay] : defs) {
    auto c = check(name, "service", "/bin/true", delay, 9);
    runs.push_back({c, runAsFor(*c)});
  }
  auto gen = std::make_shared<Generation>();
  auto r = std::make_shared<Runner>(std::move(runs), false, gen, shared_);
  // The runner starts between `before` and `after`, so a check with delay d must be due between
  // before+d and after+d.
  const auto before = Ticker::clock::now();
  std::optional<Result<>> result;
  asio::co_spawn(
      io_, [r]() { return r->run(); }, [&result](std::exception_ptr, Result<> res) { result = std::move(res); });
  pump();
  const auto after = Ticker::clock::now();
  auto dueIn = [&](const std::optional<Ticker::time_point>& t, std::chrono::hours d) {
    return t && *t >= before + d && *t <= after + d;
  };
  for (const auto& [name, delay] : {std::pair{"a", 1h}, {"twin", 2h}, {"b", 3h}, {"", 5h}}) {
    const auto l = r->live(name);
    ASSERT_TRUE(l) << name;
    EXPECT_FALSE(l->inTick) << name;
    EXPECT_TRUE(dueIn(l->nextDue, delay)) << name;
  }
  // A lookup needs the exact name: neither a longer name nor a different case matches.
  EXPECT_FALSE(r->live("twins"));
  EXPECT_FALSE(r->live("A"));
  const auto dues = r->nextDues();
  // Five checks give four entries, because the twins share one; it holds the due time of the
  // first, 2h and not 4h.
  EXPECT_EQ(dues.size(), 4u);
  EXPECT_TRUE(dues.count("twin") && dueIn(dues.at("twin"), 2h));

  gen->end(SIGHUP);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!result && std::chrono::steady_clock::now() < end) pump();
  ASSERT_TRUE(result);
  for (const char* name : {"a", "twin", "b", ""}) EXPECT_FALSE(r->live(name)) << name;
  EXPECT_TRUE(r->nextDues().empty());
}

TEST_F(RunnerTest, PrepareRunsSetsTheSplayOffsetOnlyWhenAsked) {
  for (bool splay : {false, true}) {
    config::Config conf;
    conf.HostID = "web1.example";
    conf.Splay = splay;
    // Different names and periods make sure the offset is worked out per check. Nothing is run
    // here.
    conf.checks = {check("a", "service", "/bin/true", 60s, 1), check("b", "service", "/bin/true", 5s, 1)};
    auto runs = prepareRuns(conf);
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& r : runs) {
      if (!splay) {
        EXPECT_FALSE(r.firstTick);
        continue;
      }
      ASSERT_TRUE(r.firstTick);
      // The expected offset comes from the host ID, the check's name and its own period, so a
      // mix-up of any of them between the two checks would show.
      EXPECT_EQ(*r.firstTick, splayOffset("web1.example", r.check->Name, periodOf(*r.check)));
    }
  }
}

// Splay moves the first tick into the delay; without it the first tick
// comes one whole delay after the start.
TEST_F(RunnerTest, FirstTickComesAtTheSplayOffset) {
  srv_ = testing::NscaNgServer::start();
  ASSERT_TRUE(srv_);
  // Taken before either runner starts, so the lower bound of 200ms below cannot fail through a
  // slow start.
  const auto t0 = std::chrono::steady_clock::now();
  auto early = start(check("early", "service", "/bin/true", 30s, srv_->port()), 200ms);
  auto late = start(check("late", "service", "/bin/true", 30s, srv_->port()));
  auto end = t0 + 10s;
  while (srv_->lines().empty() && std::chrono::steady_clock::now() < end) pump();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
  // Both checks have a delay of 30s and the wait ends after 10s at most, so only the one with the
  // 200ms offset can have reported.
  ASSERT_EQ(srv_->lines().size(), 1u);
  EXPECT_THAT(srv_->lines()[0], ::testing::HasSubstr(";early;0;"));
  early->gen->end(SIGTERM);
  late->gen->end(SIGTERM);
  finish(*early);
  finish(*late);
}

}  // namespace
}  // namespace ostrell::exec
