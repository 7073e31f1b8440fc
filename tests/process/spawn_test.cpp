#include "process/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "process/spawn_child.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace ostrell::exec {
namespace {

using ostrell::testing::TempDir;

ProcessResult run(const ProcessDesc& d) { return testing::runProcessHere(d); }

ProcessDesc desc(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  ProcessDesc d;
  d.path = argv.at(0);
  d.argv = std::move(argv);
  d.env = std::move(env);
  return d;
}

ProcessDesc shell(const std::string& script, std::vector<std::string> env = {}) {
  return desc({"/bin/sh", "-c", script}, std::move(env));
}

std::string errText(const ProcessResult& r) { return r.err ? r.err->text() : "<none>"; }

TEST(RunProcess, DuplicateNamesPassOnceLastWinsInListOrder) {
  auto r = run(desc({"/usr/bin/env"}, {"A=1", "B=2", "A=3", "C=4", "B=5", "NOEQ", "NOEQ"}));
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  EXPECT_EQ(r.out, "A=3\nC=4\nB=5\nNOEQ\n");
}

TEST(RunProcess, NulInEnvironmentFailsTheStart) {
  auto r = run(desc({"/usr/bin/env"}, {"A=1", std::string("B=x\0y", 5)}));
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(errText(r), "exec: environment variable contains NUL");
}

TEST(RunProcess, StartErrorsNameTheCause) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string plain = dir.path() + "/plain";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  ::chmod(plain.c_str(), 0644);

  ProcessDesc lookupFailed = desc({"no-such-tool"});
  lookupFailed.startErr = Error("exec: \"no-such-tool\": executable file not found in $PATH");
  ProcessDesc badDir = desc({"/bin/true"});
  badDir.workDir = dir.path() + "/nope";

  const struct {
    const char* what;
    ProcessDesc d;
    std::string err;
  } cases[] = {
      {"lookup", lookupFailed, "exec: \"no-such-tool\": executable file not found in $PATH"},
      {"missing", desc({"/nonexistent/x"}), "fork/exec /nonexistent/x: no such file or directory"},
      {"not executable", desc({plain}), "fork/exec " + plain + ": permission denied"},
      {"directory", desc({dir.path()}), "fork/exec " + dir.path() + ": permission denied"},
      {"bad dir", badDir, "chdir " + dir.path() + "/nope: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = run(c.d);
    EXPECT_FALSE(r.started) << c.what;
    EXPECT_EQ(r.exitCode, -1) << c.what;
    EXPECT_EQ(errText(r), c.err) << c.what;
  }
}

TEST(RunProcess, RelativeProgramIsFoundFromTheWorkingDirectory) {
  TempDir dir;
  std::string script = dir.path() + "/tool";
  std::ofstream(script) << "#!/bin/sh\npwd\n";
  ::chmod(script.c_str(), 0755);
  ProcessDesc d = desc({"./tool"});
  d.workDir = dir.path();
  auto r = run(d);
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  EXPECT_EQ(r.out, dir.path() + "\n");
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
  auto r = run(shell("cat; readlink /proc/self/fd/0"));
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  EXPECT_EQ(r.out, "/dev/null\n");
}

// Whatever the agent does with SIGPIPE for itself, a check starts with every
// signal at its default and none blocked: a plugin writing into a pipe whose
// reader has gone ends of SIGPIPE as it would from a shell.
TEST(RunProcess, ChecksStartWithSignalsAtTheirDefaults) {
  struct sigaction ign {
  }, oldAct{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &oldAct), 0);
  signalDispositionsChanged();
  sigset_t pipeSet, oldMask;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask), 0);
  auto r = run(desc({"/bin/grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"}));
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldAct, nullptr);
  signalDispositionsChanged();
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunProcess, ExitStatusesAndSignals) {
  static const struct {
    const char* script;
    int code;
    std::string err;
    std::string out, errOut;
  } cases[] = {
      {"echo out; echo err >&2", 0, "<none>", "out\n", "err\n"},
      {"echo warn; exit 1", 1, "exit status 1", "warn\n", ""},
      {"echo crit >&2; exit 2", 2, "exit status 2", "", "crit\n"},
      {"exit 255", 255, "exit status 255", "", ""},
      {"echo partial; kill -TERM $$", -1, "signal: terminated", "partial\n", ""},
      {"kill -KILL $$", -1, "signal: killed", "", ""},
      {"kill -USR1 $$", -1, "signal: user defined signal 1", "", ""},
  };
  for (const auto& c : cases) {
    auto r = run(shell(c.script));
    EXPECT_TRUE(r.started) << c.script;
    EXPECT_EQ(r.exitCode, c.code) << c.script;
    EXPECT_EQ(errText(r), c.err) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.errOut, c.errOut) << c.script;
    EXPECT_FALSE(r.outTruncated || r.errTruncated) << c.script;
  }
}

TEST(RunProcess, LargeOutputIsCappedWithoutBlockingTheCheck) {
  // Both streams well past the cap and past any pipe buffer, interleaved, so
  // a reader that serves one stream at a time would stall the check.
  auto r = run(
      shell("i=0; while [ $i -lt 5 ]; do head -c 1100000 /dev/zero; head -c 1100000 /dev/zero >&2; i=$((i+1)); done; "
            "echo done >&2; exit 7"));
  EXPECT_EQ(r.exitCode, 7) << errText(r);
  EXPECT_EQ(r.out.size(), kMaxCapture);
  EXPECT_EQ(r.errOut.size(), kMaxCapture);
  EXPECT_TRUE(r.outTruncated);
  EXPECT_TRUE(r.errTruncated);
  EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);

  auto exact = run(shell("head -c 4194304 /dev/zero"));
  EXPECT_EQ(exact.out.size(), kMaxCapture);
  EXPECT_FALSE(exact.outTruncated);
}

TEST(RunProcess, NoDescriptorOfTheAgentLeaks) {
  // One descriptor opened the close-on-exec way, one inherited-style without it.
  int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(cloexec, 0);
  ASSERT_GE(inheritable, 0);
  ProcessDesc asAgent = desc({"/bin/ls", "/proc/self/fd"});
  // A check that switches user is started another way, with a pipe of its own.
  ProcessDesc asNobody = asAgent;
  asNobody.creds = Credentials{65534, 65534};
  std::vector<ProcessDesc> kinds{asAgent};
  if (::geteuid() == 0) kinds.push_back(asNobody);
  for (const auto& d : kinds) {
    auto r = run(d);
    EXPECT_EQ(r.exitCode, 0) << errText(r);
    // 3 is ls's own handle on the directory it lists.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n") << (d.creds ? "as nobody" : "as the agent");
  }
  ::close(cloexec);
  ::close(inheritable);
}

TEST(RunProcess, AgentRaisesItsDescriptorLimitButChecksGetTheOriginal) {
  struct rlimit orig {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &orig), 0);
  if (orig.rlim_max <= 300) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  struct rlimit low = orig;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  raiseNoFileLimit();
  struct rlimit now {};
  ::getrlimit(RLIMIT_NOFILE, &now);
  auto r = run(shell("ulimit -n"));
  ::setrlimit(RLIMIT_NOFILE, &orig);

  EXPECT_EQ(now.rlim_cur, orig.rlim_max);
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  EXPECT_EQ(r.out, "256\n");
}

// Which signals need setting back is kept between starts; a disposition
// changed without saying so is seen within a second all the same.
TEST(RunProcess, AnUnannouncedIgnoredSignalIsResetWithinASecond) {
  auto before = run(desc({"/bin/true"}));  // the kept view is fresh now
  EXPECT_EQ(before.exitCode, 0) << errText(before);
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &old), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto r = run(desc({"/bin/grep", "-E", "^SigIgn:", "/proc/self/status"}));
  ::sigaction(SIGUSR1, &old, nullptr);
  signalDispositionsChanged();
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  EXPECT_EQ(r.out, "SigIgn:\t0000000000000000\n");
}

TEST(RunProcess, ChildStartsWithDefaultSignalsEvenWhenTheAgentChangedThem) {
  struct sigaction ign {
  }, oldUsr1{}, oldPipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR1, &ign, &oldUsr1);
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  signalDispositionsChanged();
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  auto r = run(desc({"/bin/grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"}));

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGUSR1, &oldUsr1, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  signalDispositionsChanged();
  EXPECT_EQ(r.exitCode, 0) << errText(r);
  EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(RunProcess, SwitchesToNobodyWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ProcessDesc d = shell("id -u; id -g; id -G");
  d.creds = Credentials{65534, 65534};
  auto r = run(d);
  EXPECT_EQ(r.exitCode, 0) << errText(r) << r.errOut;
  EXPECT_EQ(r.out, "65534\n65534\n65534\n");

  // The switch comes before the working directory: one only root may enter
  // is refused to the check.
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  ProcessDesc locked = desc({"/bin/true"});
  locked.creds = Credentials{65534, 65534};
  locked.workDir = dir.path();
  auto r2 = run(locked);
  EXPECT_FALSE(r2.started);
  EXPECT_EQ(errText(r2), "chdir " + dir.path() + ": permission denied");
}

TEST(RunProcess, UserSwitchRefusedWithoutPrivilege) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may switch";
  ProcessDesc d = desc({"/bin/true"});
  d.creds = Credentials{65534, 65534};
  auto r = run(d);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(errText(r), "setgroups: operation not permitted");
}

struct ChildProc {
  pid_t pid;
  uid_t uid;
  char state;
};

// This process's children as /proc shows them.
std::vector<ChildProc> children() {
  std::vector<ChildProc> out;
  std::string me = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream status(std::string("/proc/") + e->d_name + "/status");
    ChildProc c{std::atoi(e->d_name), static_cast<uid_t>(-1), '?'};
    bool mine = false;
    for (std::string line; std::getline(status, line);) {
      std::istringstream fields(line);
      std::string key;
      fields >> key;
      if (key == "State:") fields >> c.state;
      if (key == "PPid:") {
        std::string ppid;
        fields >> ppid;
        mine = ppid == me;
      }
      if (key == "Uid:") fields >> c.uid;
    }
    if (mine) out.push_back(c);
  }
  ::closedir(proc);
  return out;
}

int countChildren() { return static_cast<int>(children().size()); }

TEST(RunProcess, ManyRunsOnOneLoopLeaveNoZombiesOrDescriptors) {
  auto fdCount = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  ProcessDesc badDir = desc({"/bin/true"});
  badDir.workDir = "/nonexistent-ostrell-dir";
  std::vector<ProcessDesc> kinds{desc({"/bin/true"}), shell("echo x; exit 3"), shell("kill -KILL $$"), badDir,
                                 desc({"/nonexistent/x"})};
  // Started as a copy of the agent, with a pipe for a failure report.
  if (::geteuid() == 0) {
    for (auto d : {desc({"/bin/true"}), badDir}) {
      d.creds = Credentials{65534, 65534};
      kinds.push_back(d);
    }
  }

  asio::io_context ctx;
  // A first run makes the loop open its own descriptors (epoll and friends).
  asio::co_spawn(ctx, runProcess(ctx.get_executor(), kinds[0]), [](std::exception_ptr, ProcessResult) {});
  ctx.run_for(std::chrono::seconds(60));
  ctx.restart();
  auto fdsBefore = fdCount();
  int done = 0;
  constexpr int kRounds = 42;
  // Several at once on one loop, as runners of many checks would.
  for (int i = 0; i < kRounds; ++i) {
    asio::co_spawn(ctx, runProcess(ctx.get_executor(), kinds[i % kinds.size()]),
                   [&](std::exception_ptr, ProcessResult) { ++done; });
  }
  ctx.run_for(std::chrono::seconds(60));
  EXPECT_EQ(done, kRounds);
  EXPECT_EQ(countChildren(), 0);
  EXPECT_EQ(fdCount(), fdsBefore);
}

TEST(RunProcess, AbandonedRunKillsAndReapsTheChild) {
  bool finished = false;
  {
    asio::io_context ctx;
    ProcessDesc d = desc({"/bin/sleep", "30"});
    asio::co_spawn(ctx, runProcess(ctx.get_executor(), d), [&](std::exception_ptr, ProcessResult) { finished = true; });
    ctx.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countChildren(), 1);
  }
  EXPECT_FALSE(finished);
  EXPECT_EQ(countChildren(), 0);
}

// A child that even SIGKILL does not end at once (stuck in the kernel on a
// FUSE mount its user holds; here one the seam leaves alive) never holds
// the loop or a stop: an abandoned run lets go of it within a moment, and
// it is reaped in the background whenever it ends, leaving no zombie.
TEST(RunProcess, AChildThatDoesNotDieNeverHoldsTheAbandonedRun) {
  using Clock = std::chrono::steady_clock;
  childKillSkippedForTest = true;
  const auto start = Clock::now();
  {
    asio::io_context ctx;
    ProcessDesc d = desc({"/bin/sleep", "30"});
    asio::co_spawn(ctx, runProcess(ctx.get_executor(), d), [](std::exception_ptr, ProcessResult) {});
    ctx.run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(countChildren(), 1);
  }
  const auto held = Clock::now() - start;
  childKillSkippedForTest = false;
  EXPECT_LT(held, std::chrono::seconds(10)) << "the run waited for the child to end";
  std::vector<pid_t> left;
  for (const auto& c : children()) left.push_back(c.pid);
  ASSERT_EQ(left.size(), 1u);
  ::kill(left[0], SIGKILL);  // it ends at last
  for (auto until = Clock::now() + std::chrono::seconds(5); countChildren() > 0 && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(countChildren(), 0) << "the child that ended late was not reaped";
}

// A check's user owns the child from the user switch on and may stop it
// before it execs (here a process of that user does, while the child waits
// at the test seam). Only that run may wait for it: the loop goes on running
// other checks and timers, the run's timeout ends the stopped child, and
// the loop ends when its work is done.
TEST(RunProcess, CheckUserStoppingTheChildBeforeExecHoldsOnlyItsOwnRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a check as nobody";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv (util-linux)";
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  constexpr uid_t nobody = 65534;
  childPauseBeforeExec = 20s;

  asio::io_context ctx;
  ProcessDesc stopped = desc({"/bin/true"});
  stopped.creds = Credentials{nobody, nobody};
  RunLimits limits;
  limits.timeout = 5s;
  limits.killGrace = 200ms;
  limits.outputGrace = 200ms;
  std::atomic<bool> stoppedDone = false;
  ProcessResult stoppedResult;
  asio::co_spawn(ctx, runProcess(ctx.get_executor(), stopped, limits), [&](std::exception_ptr, ProcessResult r) {
    stoppedResult = std::move(r);
    stoppedDone = true;
  });
  auto work = asio::make_work_guard(ctx);
  std::thread loop([&] { ctx.run_for(60s); });

  // What the check's user would do: stop its process from a process of its own.
  std::optional<pid_t> target;
  for (auto until = Clock::now() + 10s; !target && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    for (const auto& c : children())
      if (c.uid == nobody && c.state != 'Z') target = c.pid;
  }
  bool isStopped = false;
  if (target) {
    std::string stop =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups kill -STOP " + std::to_string(*target);
    EXPECT_EQ(std::system(stop.c_str()), 0) << stop;
    for (auto until = Clock::now() + 5s; !isStopped && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      for (const auto& c : children()) isStopped |= c.pid == *target && c.state == 'T';
    }
  }
  EXPECT_TRUE(isStopped) << "the check's user could not stop the child";

  // Another check and a timer, started while that child is stopped.
  ProcessDesc other = desc({"/bin/echo", "other"});
  std::atomic<bool> otherDone = false, timerDone = false;
  std::string otherOut;
  asio::steady_timer timer(ctx, 50ms);
  asio::post(ctx, [&] {
    asio::co_spawn(ctx, runProcess(ctx.get_executor(), other), [&](std::exception_ptr, ProcessResult r) {
      otherOut = r.out;
      otherDone = true;
    });
    timer.async_wait([&](std::error_code) { timerDone = true; });
  });
  for (auto until = Clock::now() + 10s; !(otherDone && timerDone) && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(otherDone && timerDone) << "the loop froze while the check's user held the child";
  bool stoppedStillRunning = !stoppedDone;
  work.reset();

  // Unfreezes a loop that hangs on the child, so that a failure ends.
  for (auto until = Clock::now() + 10s; !stoppedDone && Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (!otherDone && target) ::kill(*target, SIGKILL);
  }
  loop.join();
  childPauseBeforeExec = 0s;

  EXPECT_EQ(otherOut, "other\n");
  EXPECT_TRUE(stoppedStillRunning) << "the run of the stopped child ended before its timeout";
  ASSERT_TRUE(stoppedDone);
  EXPECT_TRUE(stoppedResult.timedOut);
  EXPECT_EQ(stoppedResult.exitCode, -1) << errText(stoppedResult);
  EXPECT_EQ(countChildren(), 0);
}

}  // namespace
}  // namespace ostrell::exec

namespace ostrell::exec {
namespace {

// The uid /proc shows for `pid`, or -1.
long uidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Uid:", 0) == 0) return std::stol(line.substr(4));
  return -1;
}

// Between the user switch and exec the check's user owns a child that shares
// the agent's memory. Where that memory may be dumped (a crash handler's
// fs.suid_dumpable = 2; here the test marks it dumpable itself, as the
// user's, after the switch), a SIGQUIT from the user must write no core: the
// child dies without one. A check's own limit is given back at exec: a check
// that dumps core has its core as before.
TEST(SpawnChild, NoCoreOfTheChildBeforeExecButTheChecksOwnLimitAfter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a check as nobody";
  using namespace std::chrono_literals;
  constexpr uid_t nobody = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string cwd = dir.sub("cwd");
  ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);
  ASSERT_EQ(::chown(cwd.c_str(), nobody, nobody), 0);
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
  const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &unlimited), 0);
  const int dumpableBefore = ::prctl(PR_GET_DUMPABLE);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int io = ::fcntl(devNull, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(io, 3);

  struct Ran {
    int status = 0;
    std::string limits;
  };
  const auto run = [&](const std::vector<std::string>& argv, bool quitBeforeExec) {
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    char* envp[] = {nullptr};
    ChildSetup s;
    s.path = av[0];
    s.argv = av.data();
    s.envp = envp;
    s.workDir = cwd.c_str();
    s.switchUser = true;
    s.uid = s.gid = nobody;
    s.stdinFd = s.stdoutFd = s.stderrFd = io;
    childPauseBeforeExec = quitBeforeExec ? 10s : 0s;
    auto stack = BesideStack::take();
    ChildFailure failure;
    Ran r;
    if (!stack) return r;
    auto pid = spawnChild(s, failure, &*stack);
    childPauseBeforeExec = 0s;
    if (!pid) return r;
    if (quitBeforeExec) {
      for (auto until = std::chrono::steady_clock::now() + 5s;
           uidOf(*pid) != nobody && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);  // into the pause, past the switch
      ::prctl(PR_SET_DUMPABLE, 1);
      ::kill(*pid, SIGQUIT);
    }
    ::waitpid(*pid, &r.status, __WALL);
    return r;
  };

  const Ran quit = run({"/bin/true"}, true);
  EXPECT_TRUE(WIFSIGNALED(quit.status) && WTERMSIG(quit.status) == SIGQUIT) << quit.status;
  EXPECT_FALSE(WCOREDUMP(quit.status)) << "the child wrote a core of the agent's memory";

  // The check itself dumps core as it would have: the limit it inherits.
  const Ran own = run({"/bin/sh", "-c", "kill -QUIT $$"}, false);
  EXPECT_TRUE(WIFSIGNALED(own.status) && WTERMSIG(own.status) == SIGQUIT) << own.status;
  EXPECT_TRUE(WCOREDUMP(own.status)) << "the check's own core was lost";

  ::prctl(PR_SET_DUMPABLE, dumpableBefore);
  ::setrlimit(RLIMIT_CORE, &before);
  ::close(io);
  ::close(devNull);
}

}  // namespace
}  // namespace ostrell::exec
