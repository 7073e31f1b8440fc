// Run limits: a check leads a process group of its own; a timeout ends the
// whole group; output held open after the check's own process ended is read
// only a little longer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "process/spawn.h"
#include "support/temp_dir.h"

namespace ostrell::exec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ostrell::testing::TempDir;

struct Timed {
  ProcessResult r;
  Clock::duration took{};
};

Timed run(const ProcessDesc& d, RunLimits limits) {
  asio::io_context ctx;
  std::optional<ProcessResult> res;
  auto start = Clock::now();
  asio::co_spawn(ctx, runProcess(ctx.get_executor(), d, limits), [&](std::exception_ptr e, ProcessResult r) {
    EXPECT_FALSE(e);
    res = std::move(r);
  });
  ctx.run_for(60s);
  EXPECT_TRUE(res.has_value()) << "run did not end: " << describe(d);
  return {res.value_or(ProcessResult{}), Clock::now() - start};
}

ProcessDesc shell(const std::string& script) {
  ProcessDesc d;
  d.path = "/bin/sh";
  d.argv = {"/bin/sh", "-c", script};
  d.env = {"PATH=/usr/bin:/bin"};
  return d;
}

RunLimits limit(std::chrono::milliseconds timeout) {
  RunLimits l;
  l.timeout = timeout;
  return l;
}

// The PIDs a script wrote, one per line.
std::vector<pid_t> pidsIn(const std::string& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Gone: no such process, or a zombie left for its new parent to reap.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool allGone(const std::vector<pid_t>& pids, std::chrono::milliseconds wait) {
  auto end = Clock::now() + wait;
  for (;;) {
    bool all = true;
    for (pid_t p : pids) all = all && gone(p);
    if (all) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(RunLimits, CheckLeadsAProcessGroupOfItsOwn) {
  // Field 5 of stat is the process group.
  auto t = run(shell("set -- $(cut -d' ' -f5 /proc/$$/stat); [ \"$1\" = $$ ] && echo own"), {});
  EXPECT_EQ(t.r.exitCode, 0);
  EXPECT_EQ(t.r.out, "own\n");
  EXPECT_FALSE(t.r.timedOut);
}

TEST(RunLimits, TimeoutEndsTheCheckAndEverythingItStarted) {
  TempDir tmp;
  static const struct {
    const char* name;
    const char* script;  // writes its PIDs to $1
  } cases[] = {
      {"sleeps itself", "echo $$ > \"$PIDS\"; exec sleep 100000"},
      {"background child and sleep", "sleep 100000 & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; sleep 100000"},
      {"child in the background holding the output",
       "(sleep 100000; echo late) & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; echo early; sleep 100000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pidFile = tmp.path() + "/pids";
    ProcessDesc d = shell(c.script);
    d.env.push_back("PIDS=" + pidFile);
    auto t = run(d, limit(1s));
    EXPECT_TRUE(t.r.timedOut);
    EXPECT_TRUE(t.r.started);
    EXPECT_EQ(t.r.exitCode, -1);
    EXPECT_LT(t.took, 10s);
    auto pids = pidsIn(pidFile);
    EXPECT_FALSE(pids.empty());
    EXPECT_TRUE(allGone(pids, 5s));
  }
}

TEST(RunLimits, WhatIgnoresTheTerminateSignalIsKilledAfterTheGrace) {
  TempDir tmp;
  static const struct {
    const char* name;
    const char* script;
    const char* err;  // how the check's own process ended
  } cases[] = {
      {"the check and its child", "trap '' TERM; sleep 100000 & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; wait",
       "signal: killed"},
      // The check ends at once; its child, with its output elsewhere, stays.
      {"a child that let go of the output",
       "(trap '' TERM; exec sleep 100000) >/dev/null 2>&1 & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; "
       "exec sleep 100000",
       "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pidFile = tmp.path() + "/pids";
    ProcessDesc d = shell(c.script);
    d.env.push_back("PIDS=" + pidFile);
    RunLimits l = limit(500ms);
    l.killGrace = 1s;
    auto t = run(d, l);
    EXPECT_TRUE(t.r.timedOut);
    EXPECT_EQ(t.r.err ? t.r.err->text() : "", c.err);
    // Not before the grace, and not long after it.
    EXPECT_GE(t.took, 1500ms);
    EXPECT_LT(t.took, 10s);
    EXPECT_TRUE(allGone(pidsIn(pidFile), 5s));
  }
}

TEST(RunLimits, ACheckThatEndsInTimeIsNotTouched) {
  auto t = run(shell("echo fine; exit 2"), limit(30s));
  EXPECT_FALSE(t.r.timedOut);
  EXPECT_EQ(t.r.exitCode, 2);
  EXPECT_EQ(t.r.out, "fine\n");
}

TEST(RunLimits, OutputHeldOpenAfterTheCheckEndedIsReadOnlyBriefly) {
  TempDir tmp;
  std::string pidFile = tmp.path() + "/pids";
  for (bool withTimeout : {false, true}) {
    SCOPED_TRACE(withTimeout ? "with a timeout" : "without a timeout");
    // The background child keeps both pipes open for far longer than the run.
    ProcessDesc d = shell("sleep 100000 & echo $! > \"$PIDS\"; echo done; echo note >&2; exit 1");
    d.env.push_back("PIDS=" + pidFile);
    auto t = run(d, withTimeout ? limit(60s) : RunLimits{});
    EXPECT_FALSE(t.r.timedOut);
    EXPECT_EQ(t.r.exitCode, 1);
    EXPECT_EQ(t.r.out, "done\n");
    EXPECT_EQ(t.r.errOut, "note\n");
    EXPECT_LT(t.took, 8s);  // the grace is 2 s
    for (pid_t p : pidsIn(pidFile)) ::kill(p, SIGKILL);
  }
}

TEST(RunLimits, AbandonedRunEndsTheWholeGroup) {
  TempDir tmp;
  std::string pidFile = tmp.path() + "/pids";
  ProcessDesc d = shell("sleep 100000 & echo $! > \"$PIDS\"; echo $$ >> \"$PIDS\"; wait");
  d.env.push_back("PIDS=" + pidFile);
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, runProcess(ctx.get_executor(), d), [](std::exception_ptr, ProcessResult) {});
    auto end = Clock::now() + 10s;
    while (pidsIn(pidFile).size() < 2 && Clock::now() < end) ctx.run_for(50ms);
  }
  auto pids = pidsIn(pidFile);
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_TRUE(allGone(pids, 5s));
}

}  // namespace
}  // namespace ostrell::exec
