// A check's cgroup: the hierarchy found from /proc, the tree of check
// cgroups under a parent of the test's own, a run born in a cgroup of its
// own below its check's (also as another user), a timeout that ends every
// process in it however it detached, leftovers ended after the run, two
// runs of one check that overlap and end only what is theirs, a stop that
// leaves nothing, and the files a limit writes.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "process/cgroup_mount.h"
#include "process/cgroup_ops.h"
#include "process/cgroup_run.h"
#include "process/cgroup_tree.h"
#include "process/spawn.h"
#include "support/temp_dir.h"
#include "support/test_cgroup.h"

namespace ostrell::exec {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ostrell::testing::TempDir;
using ostrell::testing::TestCgroup;

TEST(CgroupMount, FindsTheV2HierarchyAndTheProcessPath) {
  static const struct {
    const char* text;
    std::optional<std::string> mount;
  } mounts[] = {
      {"31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
       "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
       "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       "/sys/fs/cgroup/unified"},
      {"29 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
       "/sys/fs/cgroup"},
      // A bind mount of a subtree is not the hierarchy.
      {"50 22 0:38 /sub /mnt/x rw - cgroup2 cgroup2 rw\n", std::nullopt},
      {"41 31 0:38 / /mnt/with\\040blank rw - cgroup2 cgroup2 rw\n", "/mnt/with blank"},
      {"", std::nullopt},
  };
  for (const auto& c : mounts) EXPECT_EQ(cgroup2MountIn(c.text), c.mount) << c.text;

  EXPECT_EQ(cgroup2PathIn("4:memory:/x\n0::/system.slice/ostrell.service\n"), "/system.slice/ostrell.service");
  EXPECT_EQ(cgroup2PathIn("0::/\n"), "/");
  EXPECT_EQ(cgroup2PathIn("1:cpu:/\n"), std::nullopt);
}

TEST(CgroupTree, SafeNamesAreStableAndStayOneDirectory) {
  static const struct {
    const char* name;
    const char* safe;
  } cases[] = {
      {"check_disk", "check_disk"},   {"load-1", "load-1"}, {"a/b", "a%2Fb"},         {"..", "%2E%2E"},
      {"memory.max", "memory%2Emax"}, {"a b%", "a%20b%25"}, {"Ünï", "%C3%9Cn%C3%AF"},
  };
  for (const auto& c : cases) EXPECT_EQ(CgroupTree::safeName(c.name), c.safe);
  const std::string longName(300, 'x');
  const std::string safe = CgroupTree::safeName(longName);
  EXPECT_LE(safe.size(), 200u);
  EXPECT_EQ(safe, CgroupTree::safeName(longName));
  EXPECT_NE(safe, CgroupTree::safeName(longName + "y"));
}

TEST(CgroupTree, SaysWhyThereIsNone) {
  CgroupSettings off;
  off.enabled = false;
  auto t = CgroupTree::open(off);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().text(), "cgroups are switched off ([Cgroups] Enabled = false)");

  if (!cgroup2Mount()) GTEST_SKIP() << "no cgroup v2 hierarchy in /proc/self/mountinfo";
  CgroupSettings missing;
  missing.parent = "/ostrell-test-no-such-cgroup";
  t = CgroupTree::open(missing);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text().find("[Cgroups] Parent /ostrell-test-no-such-cgroup: "), std::string::npos)
      << t.error().text();
  CgroupSettings relative;
  relative.parent = "ostrell";
  t = CgroupTree::open(relative);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().text().find("must start with '/'"), std::string::npos) << t.error().text();
}

struct Fixture {
  TestCgroup cg;
  std::unique_ptr<CgroupTree> tree;
  std::string skip;
  Fixture() {
    if (!cg.ok()) {
      skip = cg.skipReason;
      return;
    }
    CgroupSettings s;
    s.parent = cg.path;
    auto t = CgroupTree::open(s);
    if (!t) {
      skip = t.error().text();
      return;
    }
    tree = std::move(*t);
  }
  std::string checkDir(const std::string& name) const { return cg.dir + "/checks/" + CgroupTree::safeName(name); }
};

ProcessResult run(const ProcessDesc& d, const RunLimits& limits) {
  asio::io_context ctx;
  std::optional<ProcessResult> res;
  asio::co_spawn(ctx, runProcess(ctx.get_executor(), d, limits), [&](std::exception_ptr e, ProcessResult r) {
    EXPECT_FALSE(e);
    res = std::move(r);
  });
  ctx.run_for(60s);
  EXPECT_TRUE(res.has_value()) << "run did not end: " << describe(d);
  return res.value_or(ProcessResult{});
}

// The cgroups directly below a cgroup, by its file-system path.
std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_type == DT_DIR && e->d_name[0] != '.') out.emplace_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The cgroup of a process as seen from the hierarchy's root.
std::string cgroupOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("0::")) return line.substr(3);
  return "";
}

ProcessDesc shell(const std::string& script) {
  ProcessDesc d;
  d.path = "/bin/sh";
  d.argv = {"/bin/sh", "-c", script};
  d.env = {"PATH=/usr/bin:/bin"};
  return d;
}

bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool goneWithin(pid_t pid, std::chrono::milliseconds wait) {
  for (auto end = Clock::now() + wait; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (gone(pid)) return true;
  return gone(pid);
}

pid_t pidIn(const std::string& file) {
  for (int i = 0; i < 300; ++i) {
    std::ifstream in(file);
    pid_t p = 0;
    if (in >> p && p > 0) return p;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(CgroupTree, MakesOneCgroupPerCheckAndPrunesTheGone) {
  Fixture f;
  if (!f.tree) GTEST_SKIP() << f.skip;
  auto a = f.tree->group("a/b");
  ASSERT_TRUE(a) << a.error().text();
  auto again = f.tree->group("a/b");
  ASSERT_TRUE(again) << again.error().text();
  struct stat st {};
  EXPECT_EQ(::stat(f.checkDir("a/b").c_str(), &st), 0);
  ASSERT_TRUE(f.tree->group("kept"));

  // A process left in a gone check's cgroup is ended with it.
  auto gone1 = f.tree->group("gone");
  ASSERT_TRUE(gone1);
  RunLimits l;
  l.cgroup = gone1->get();
  l.keepProcesses = true;
  TempDir tmp;
  auto r = run(shell("(setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! >" + tmp.path() + "/pid)"), l);
  EXPECT_EQ(r.exitCode, 0);
  const pid_t sleeper = pidIn(tmp.path() + "/pid");
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(gone(sleeper));

  EXPECT_EQ(f.tree->prune({CgroupTree::safeName("kept")}, true), 1u);
  EXPECT_TRUE(goneWithin(sleeper, 2000ms));
  EXPECT_NE(::stat(f.checkDir("a/b").c_str(), &st), 0);
  EXPECT_NE(::stat(f.checkDir("gone").c_str(), &st), 0);
  EXPECT_EQ(::stat(f.checkDir("kept").c_str(), &st), 0);
  EXPECT_EQ(f.tree->prune({}, true), 0u);
  EXPECT_NE(::stat(f.checkDir("kept").c_str(), &st), 0);
}

// A reload removes a gone check's cgroup only when its runs are over; a
// stop ends what is left in the runs' cgroups and leaves nothing of its
// own making under the parent.
TEST(CgroupTree, AReloadKeepsARunInProgressAndAStopLeavesNothing) {
  Fixture f;
  if (!f.tree) GTEST_SKIP() << f.skip;
  auto g = f.tree->group("daemon");
  ASSERT_TRUE(g);
  RunLimits l;
  l.cgroup = g->get();
  l.keepProcesses = true;
  TempDir tmp;
  const auto r = run(shell("(setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! >" + tmp.path() + "/pid)"), l);
  EXPECT_EQ(r.exitCode, 0);
  const pid_t sleeper = pidIn(tmp.path() + "/pid");
  ASSERT_GT(sleeper, 0);
  {
    // A run in progress, its process not yet born: its cgroup is empty.
    auto inProgress = RunCgroup::make(g->get());
    ASSERT_TRUE(inProgress) << inProgress.error().text();
    EXPECT_EQ(f.tree->prune({}, false), 0u);
    EXPECT_EQ(subdirs(f.checkDir("daemon")).size(), 2u) << "a reload took a run's cgroup or ended a kept process";
    EXPECT_FALSE(gone(sleeper));
  }
  EXPECT_EQ(subdirs(f.checkDir("daemon")).size(), 1u);
  EXPECT_EQ(f.tree->removeAll(), 1u);
  EXPECT_TRUE(goneWithin(sleeper, 2000ms));
  EXPECT_TRUE(subdirs(f.cg.dir).empty()) << "a stop left a cgroup under the parent";
}

// A plugin that starts a sleeper in a session of its own and hangs: its
// timeout ends both, and says how many processes it ended. A process
// group alone never reaches the sleeper.
TEST(CgroupRun, TimeoutEndsEveryProcessHoweverItDetached) {
  Fixture f;
  if (!f.tree) GTEST_SKIP() << f.skip;
  auto g = f.tree->group("hangs");
  ASSERT_TRUE(g);
  TempDir tmp;
  RunLimits l;
  l.timeout = 300ms;
  l.killGrace = 300ms;
  l.cgroup = g->get();
  const auto r = run(shell("setsid sh -c 'trap \"\" TERM; echo $$ >" + tmp.path() +
                           "/pid; exec sleep 60' </dev/null >/dev/null 2>&1 & sleep 60"),
                     l);
  EXPECT_TRUE(r.timedOut);
  const pid_t sleeper = pidIn(tmp.path() + "/pid");
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(goneWithin(sleeper, 2000ms)) << "the setsid sleeper outlived the timeout";
  EXPECT_EQ(r.timeoutEnded, 3u);  // the shell, its sleep and the sleeper
  EXPECT_TRUE(TestCgroup::procs(f.checkDir("hangs")).empty());
  EXPECT_TRUE(subdirs(f.checkDir("hangs")).empty()) << "the run's cgroup outlived the run";
}

TEST(CgroupRun, LeftoversAreEndedUnlessKept) {
  Fixture f;
  if (!f.tree) GTEST_SKIP() << f.skip;
  static const struct { bool keep; } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    auto g = f.tree->group(c.keep ? "keeps" : "leaves");
    ASSERT_TRUE(g);
    TempDir tmp;
    RunLimits l;
    l.timeout = 10s;
    l.cgroup = g->get();
    l.keepProcesses = c.keep;
    const auto r =
        run(shell("(setsid sleep 60 </dev/null >/dev/null 2>&1 & echo $! >" + tmp.path() + "/pid); echo done"), l);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "done\n");
    const pid_t sleeper = pidIn(tmp.path() + "/pid");
    ASSERT_GT(sleeper, 0);
    if (c.keep) {
      EXPECT_EQ(r.leftoversEnded, 0u);
      EXPECT_FALSE(gone(sleeper));
      // It stays in its run's cgroup, below the check's.
      const std::string kept = cgroupOf(sleeper);
      ASSERT_TRUE(kept.starts_with(f.cg.path + "/checks/keeps/run-")) << kept;
      EXPECT_EQ(subdirs(f.checkDir("keeps")).size(), 1u);
      UniqueFd leaf(::open((f.cg.dir + kept.substr(f.cg.path.size())).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(leaf.valid());
      EndedTally t;
      killCgroup(leaf.get(), t);
    } else {
      EXPECT_EQ(r.leftoversEnded, 1u);
    }
    EXPECT_TRUE(goneWithin(sleeper, 2000ms));
    // The cgroup takes the next run as before, which sweeps the run's
    // cgroup the kept process left: none piles up.
    const auto next = run(shell("echo again"), l);
    EXPECT_EQ(next.exitCode, 0) << (next.err ? next.err->text() : "");
    EXPECT_EQ(next.out, "again\n");
    EXPECT_TRUE(subdirs(f.checkDir(c.keep ? "keeps" : "leaves")).empty());
  }
}

// The check is in its cgroup from its first instruction, as the agent's
// user and as another.
TEST(CgroupRun, ACheckIsBornInItsCgroupAlsoAsAnotherUser) {
  Fixture f;
  if (!f.tree) GTEST_SKIP() << f.skip;
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a check as nobody";
  auto g = f.tree->group("whoami");
  ASSERT_TRUE(g);
  for (bool asNobody : {false, true}) {
    ProcessDesc d;
    d.path = "/bin/cat";
    d.argv = {"cat", "/proc/self/cgroup"};
    if (asNobody) d.creds = Credentials{65534, 65534};
    RunLimits l;
    l.cgroup = g->get();
    const auto r = run(d, l);
    EXPECT_EQ(r.exitCode, 0) << (r.err ? r.err->text() : "");
    EXPECT_NE(r.out.find("0::" + f.cg.path + "/checks/whoami/run-"), std::string::npos) << r.out;
  }
}

// Two runs of one check overlap (a reload while a slow run still goes):
// the end of the short one, with its leftovers swept or by its timeout,
// ends nothing of the long one, and each counts only its own processes.
TEST(CgroupRun, OverlappingRunsOfOneCheckEndOnlyTheirOwn) {
  Fixture f;
  if (!f.tree) GTEST_SKIP() << f.skip;
  static const struct {
    const char* name;
    const char* script;  // the short run's
    bool timesOut;
    size_t ended;  // processes the short run's end counts
  } cases[] = {
      {"a normal end with its leftover swept", "(setsid sleep 60 </dev/null >/dev/null 2>&1 &); echo short", false, 1},
      {"a timeout", "echo short; exec sleep 60", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = f.tree->group("overlaps");
    ASSERT_TRUE(g);
    RunLimits longL;
    longL.timeout = 20s;
    longL.cgroup = g->get();
    RunLimits shortL = longL;
    shortL.timeout = 300ms;
    shortL.killGrace = 300ms;
    if (!c.timesOut) shortL.timeout = 20s;
    asio::io_context ctx;
    std::optional<ProcessResult> longR, shortR;
    const ProcessDesc longD = shell("sleep 2; echo long"), shortD = shell(c.script);
    asio::co_spawn(ctx, runProcess(ctx.get_executor(), longD, longL),
                   [&](std::exception_ptr, ProcessResult r) { longR = std::move(r); });
    asio::co_spawn(ctx, runProcess(ctx.get_executor(), shortD, shortL),
                   [&](std::exception_ptr, ProcessResult r) { shortR = std::move(r); });
    ctx.run_for(30s);
    ASSERT_TRUE(longR && shortR);
    EXPECT_EQ(shortR->out, "short\n");
    EXPECT_EQ(shortR->timedOut, c.timesOut);
    EXPECT_EQ(c.timesOut ? shortR->timeoutEnded : shortR->leftoversEnded, c.ended);
    EXPECT_FALSE(longR->timedOut);
    EXPECT_EQ(longR->exitCode, 0) << (longR->err ? longR->err->text() : "");
    EXPECT_EQ(longR->out, "long\n");
    EXPECT_EQ(longR->leftoversEnded, 0u);
    EXPECT_TRUE(subdirs(f.checkDir("overlaps")).empty());
  }
}

TEST(CgroupRun, WithoutACgroupItRunsAsBefore) {
  ProcessDesc d;
  d.path = "/bin/cat";
  d.argv = {"cat", "/proc/self/cgroup"};
  const auto r = run(d, RunLimits{});
  EXPECT_EQ(r.exitCode, 0);
  auto own = ownCgroup2Path();
  if (own) {
    EXPECT_NE(r.out.find("0::" + *own + "\n"), std::string::npos) << r.out;
  }
}

TEST(CgroupLimits, WritesEachLimitItsControllerHas) {
  TempDir tmp;
  for (const char* f : {"memory.max", "memory.swap.max", "pids.max", "cpu.max"}) std::ofstream(tmp.path() + "/" + f);
  UniqueFd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.valid());
  CgroupLimits l;
  l.memoryMax = 64u << 20;
  l.pidsMax = 20;
  l.cpuMax = 0.5;
  ASSERT_TRUE(writeLimits({"memory", "pids", "cpu"}, dir.get(), l));
  EXPECT_EQ(TestCgroup::read(tmp.path() + "/memory.max"), "67108864\n");
  EXPECT_EQ(TestCgroup::read(tmp.path() + "/memory.swap.max"), "0\n");
  EXPECT_EQ(TestCgroup::read(tmp.path() + "/pids.max"), "20\n");
  EXPECT_EQ(TestCgroup::read(tmp.path() + "/cpu.max"), "50000 100000\n");
  // Only the controllers enabled there; a limit not set is "max".
  for (const char* f : {"memory.max", "pids.max", "cpu.max"}) std::ofstream(tmp.path() + "/" + f, std::ios::trunc);
  ASSERT_TRUE(writeLimits({"pids"}, dir.get(), CgroupLimits{}));
  EXPECT_EQ(TestCgroup::read(tmp.path() + "/pids.max"), "max\n");
  EXPECT_EQ(TestCgroup::read(tmp.path() + "/memory.max"), "");
  EXPECT_EQ(memoryText(64u << 20), "64 MiB");
  EXPECT_EQ(memoryText(3u << 30), "3 GiB");
  EXPECT_EQ(memoryText(1000), "1000 bytes");
}

TEST(CgroupLimits, AProcessLimitStopsAForkLoop) {
  Fixture f;
  if (!f.tree) GTEST_SKIP() << f.skip;
  if (!f.tree->has("pids"))
    GTEST_SKIP() << "the pids controller is not available for " << f.cg.path
                 << " (cgroup.controllers: " << f.cg.controllers() << ")";
  auto g = f.tree->group("forks");
  ASSERT_TRUE(g);
  CgroupLimits lim;
  lim.pidsMax = 8;
  ASSERT_TRUE(writeLimits(f.tree->controllers(), g->get(), lim));
  RunLimits l;
  l.timeout = 3s;
  l.killGrace = 200ms;
  l.cgroup = g->get();
  l.watchPids = true;
  const auto r = run(shell("i=0; while [ $i -lt 200 ]; do sleep 30 & i=$((i+1)); done; wait"), l);
  EXPECT_GT(r.pidsRefused, 0u);
  EXPECT_TRUE(TestCgroup::procs(f.checkDir("forks")).empty());
}

}  // namespace
}  // namespace ostrell::exec
