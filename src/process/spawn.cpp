#include "process/spawn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/loop.h"
#include "base/task.h"
#include "base/unique_fd.h"
#include "process/cgroup_ops.h"
#include "process/cgroup_run.h"
#include "process/spawn_child.h"
#include "process/spawn_group.h"

// g++ 12 at -O2 inlines asio's awaitable frame allocation (its own aligned
// operator new, with a recycling cache) and then pairs it with the frame's
// sized operator delete, and reports -Wmismatched-new-delete at the end of a
// coroutine here. The pair is asio's own and matches; the warning is a false
// positive of this compiler, silenced for this file's coroutines only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::exec {

namespace {

using asio::experimental::awaitable_operators::operator&&;
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A descriptor the child moves onto 0, 1 or 2 must not already sit there,
// or placing one stream would overwrite another (the agent may run with a
// standard stream closed).
Result<> liftAboveStdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(errnoError("fcntl", "", errno));
  fd.reset(moved);
  return {};
}

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Each name once, its last occurrence winning, in list order.
std::vector<const std::string*> dedupEnv(const std::vector<std::string>& env) {
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < env.size(); ++i) last[envName(env[i])] = i;
  std::vector<const std::string*> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i) {
    if (last[envName(env[i])] == i) out.push_back(&env[i]);
  }
  return out;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// How long ending a child waits for it to go after SIGKILL. One stuck in
// the kernel (a working directory on a FUSE mount its user holds) is reaped
// by a thread of its own whenever it ends, so that neither the loop nor a
// stop waits on it.
constexpr auto kReapBound = std::chrono::milliseconds(200);

// Whether `pid`, already killed, ended within kReapBound; reaps it if so.
bool reapedWithin(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.valid()) {
    pollfd p{pidfd.get(), POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + kReapBound;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (n > 0 || left.count() <= 0 || (n < 0 && errno != EINTR)) break;
    }
  }
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // ECHILD: no child of ours by that ID any more; nothing to wait for.
  return (rc == 0 && info.si_pid == pid) || (rc < 0 && errno == ECHILD);
}

// Reaps `pid` whenever it ends, on a thread of its own that keeps the stack
// the child ran on until then (a child killed in the kernel never runs its
// own code again, but its stack is not lent out before it is gone).
void reapInBackground(pid_t pid, std::optional<BesideStack> stack) {
  try {
    std::thread([pid, stack = std::move(stack)]() mutable {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
      }
      stack.reset();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child stays a zombie of the agent, and its
    // stack is left mapped rather than lent out.
    new std::optional<BesideStack>(std::move(stack));
  }
}

// Waits for the child we started. If the frame goes away before the child was
// reaped (the loop stopped, the wait was cancelled), the child is killed and
// reaped so that it never lingers as a zombie; one that does not go at once
// is left to reapInBackground.
struct ChildReaper {
  pid_t pid = -1;
  int cgroup = -1;                              // the run's cgroup: everything in it goes with the child
  std::optional<BesideStack>* stack = nullptr;  // a child beside us runs on it until reaped
  ~ChildReaper() { killAndReap(); }
  void killAndReap() {
    if (pid <= 0) return;
    if (!childKillSkippedForTest) {
      // The child leads its own group; what it started goes with it.
      signalGroup(pid, SIGKILL);
      ::kill(pid, SIGKILL);  // in case it failed before it made its group
      if (cgroup >= 0) {
        EndedTally ignored;
        killCgroup(cgroup, ignored, true);
      }
    }
    if (!reapedWithin(pid)) {
      std::optional<BesideStack> kept;
      if (stack != nullptr) kept = std::exchange(*stack, std::nullopt);
      reapInBackground(pid, std::move(kept));
    }
    pid = -1;
  }
  // Returns the wait status; blocks only when the child has not ended.
  Result<siginfo_t> reap() {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      int err = errno;
      if (err == ECHILD) pid = -1;
      return fail(errnoError("wait", "", err));
    }
    pid = -1;
    return info;
  }
};

std::string signalText(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (d == nullptr) return fmt::format("signal {}", sig);
  std::string s = d;
  if (s.size() > 1 && std::isupper(static_cast<unsigned char>(s[0])) && !std::isupper(static_cast<unsigned char>(s[1])))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error startError(const ChildFailure& f, const ProcessDesc& d) {
  switch (f.step) {
    case ChildStep::setpgid:
      return errnoError("setpgid", "", f.err);
    case ChildStep::setgroups:
      return errnoError("setgroups", "", f.err);
    case ChildStep::setgid:
      return errnoError("setgid", std::to_string(d.creds ? d.creds->gid : 0), f.err);
    case ChildStep::setuid:
      return errnoError("setuid", std::to_string(d.creds ? d.creds->uid : 0), f.err);
    case ChildStep::chdir:
      return errnoError("chdir", d.workDir.value_or(""), f.err);
    default:
      return errnoError("fork/exec", d.path, f.err);
  }
}

using Clock = std::chrono::steady_clock;

// How often a run's cgroup is looked at again, 10 ms apart, while the
// processes ended in it leave.
constexpr int kLeafRemoveTries = 20;

// What the coroutines of one run have seen. The limit keeper sleeps on
// `wake`; every event wakes it so the keeper looks again.
struct Watch {
  explicit Watch(const asio::any_io_executor& ex) : wake(ex) {}
  Wakeup wake;
  int openPipes = 2;   // output pipes not yet at end of file
  bool ended = false;  // the wait for the check's own process is over
  void changed() { wake.notify(); }
};

// Keeps at most kMaxCapture bytes of the stream; the rest is read and dropped
// so that a talkative check never blocks on a full pipe. Reads go straight
// into the kept text, which grows with what arrives: a run waiting on its
// check holds a kilobyte per stream, not a read buffer of its own (with
// hundreds of runs in flight, such buffers would be most of the agent's peak).
// What is dropped is read into one scratch buffer that every run shares.
asio::awaitable<void> drain(asio::posix::stream_descriptor& sd, std::string& out, bool& truncated, Watch& w) {
  static thread_local std::array<char, 16384> dropped;
  for (;;) {
    const size_t have = out.size();
    const size_t room = kMaxCapture - have;
    std::error_code ec;
    size_t n = 0;
    if (room > 0) {
      const size_t chunk = std::min(room, std::clamp<size_t>(out.capacity() - have, 1024, 65536));
      out.resize(have + chunk);
      std::tie(ec, n) = co_await sd.async_read_some(asio::buffer(out.data() + have, chunk), kAsTuple);
      out.resize(have + n);
    } else {
      std::tie(ec, n) = co_await sd.async_read_some(asio::buffer(dropped), kAsTuple);
      if (n > 0) truncated = true;
    }
    if (ec) break;
  }
  out.shrink_to_fit();
  --w.openPipes;
  w.changed();
}

asio::awaitable<void> awaitExit(asio::posix::stream_descriptor& pidfd, std::error_code& result, Watch& w) {
  auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, kAsTuple);
  result = ec;
  w.ended = true;
  w.changed();
}

// Sleeps until `done()` holds (true) or `deadline` passes (false); no
// deadline: until `done()` holds.
template <class Done>
asio::awaitable<bool> until(Watch& w, std::optional<Clock::time_point> deadline, Done done) {
  while (!done()) {
    if (deadline && Clock::now() >= *deadline) co_return false;
    co_await w.wake.wait(deadline.value_or(Clock::time_point::max()));  // an event or the deadline: look again
  }
  co_return true;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(kAsTuple);
  (void)ec;
}

// Enforces the limits of one run on the group led by `pid` (and on the
// run's own cgroup, when it has one: never on another run's of the check),
// then stops the reading: output still held open by a straggler is not
// waited for. Runs beside the drains and the exit wait; the group's leader
// is not reaped yet, so its ID cannot name another group meanwhile.
asio::awaitable<void> keepLimits(Watch& w, pid_t pid, const RunLimits& lim, asio::posix::stream_descriptor& outSd,
                                 asio::posix::stream_descriptor& errSd, asio::posix::stream_descriptor& pidfd,
                                 ProcessResult& r) {
  auto ended = [&] { return w.ended; };
  auto allDone = [&] { return w.ended && w.openPipes == 0; };
  // Whether anything but the (maybe dead, unreaped) leader is left.
  auto othersLeft = [&] { return lim.cgroup >= 0 ? !cgroupProcs(lim.cgroup).empty() : groupHasOthers(pid, pid); };
  std::optional<Clock::time_point> limit;
  if (lim.timeout) limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(*lim.timeout);

  if (co_await until(w, limit, ended)) {
    co_await until(w, Clock::now() + lim.outputGrace, allDone);
    // What the run left behind in its cgroup goes now, unless the check
    // keeps it on purpose.
    if (lim.cgroup >= 0 && !lim.keepProcesses && !cgroupProcs(lim.cgroup).empty()) {
      EndedTally left;
      killCgroup(lim.cgroup, left, true);
      left.ids.erase(pid);
      r.leftoversEnded = left.count();
    }
  } else {
    r.timedOut = true;
    EndedTally tally;
    // The cgroup first: a process that the group's signal has ended is no
    // longer listed there, and could not be counted.
    if (lim.cgroup >= 0) signalCgroup(lim.cgroup, SIGTERM, tally);
    signalGroup(pid, SIGTERM);
    auto killAt = Clock::now() + lim.killGrace;
    // Whatever closed its output and lingers still gets the rest of the grace.
    if (co_await until(w, killAt, allDone)) {
      for (int i = 0; i < 1000 && Clock::now() < killAt && othersLeft(); ++i)
        co_await pause(std::chrono::milliseconds(100));
    }
    if (lim.cgroup >= 0) killCgroup(lim.cgroup, tally, true);
    signalGroup(pid, SIGKILL);
    r.timeoutEnded = tally.count();
    co_await until(w, Clock::now() + lim.outputGrace, allDone);
  }
  std::error_code ec;
  outSd.cancel(ec);
  errSd.cancel(ec);
  // Only a process that even SIGKILL has not ended (stuck in the kernel)
  // is still awaited here; it is reaped in the background.
  if (!w.ended) pidfd.cancel(ec);
}

// Reaps a child that outlived its run's limits, whenever it ends at last.
// Its stack stays its own until then; the rest it read goes with the run, as
// a child that SIGKILL is waiting for never returns to its own code.
asio::awaitable<void> reapLater(pid_t pid, int pidfdNum, [[maybe_unused]] std::optional<BesideStack> stack) {
  asio::posix::stream_descriptor pidfd(co_await asio::this_coro::executor, pidfdNum);
  auto [ec] = co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read, kAsTuple);
  (void)ec;
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
}

// Every check's standard input: /dev/null, opened once for the life of the
// agent (close-on-exec, above the standard descriptors) instead of once per
// start. A failed open is tried again at the next start.
Result<int> sharedDevNull() {
  static std::atomic<int> shared{-1};
  int fd = shared.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  UniqueFd opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!opened.valid()) return fail(errnoError("open", "/dev/null", errno));
  if (auto lifted = liftAboveStdio(opened); !lifted) return fail(lifted.error());
  int expected = -1;
  if (shared.compare_exchange_strong(expected, opened.get(), std::memory_order_acq_rel)) return opened.release();
  return expected;  // another thread was first; ours closes
}

ProcessResult startFailure(Error e) {
  ProcessResult r;
  r.err = std::move(e);
  return r;
}

// The argument and environment vectors of exec, pointing into the
// description (which outlives the run).
struct ExecVectors {
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Result<ExecVectors> execVectors(const ProcessDesc& d) {
  if (hasNul(d.path)) return fail(errnoError("fork/exec", d.path, EINVAL));
  if (d.workDir && hasNul(*d.workDir)) return fail(errnoError("chdir", *d.workDir, EINVAL));
  ExecVectors v;
  v.argv.reserve(d.argv.size() + 1);
  for (const auto& a : d.argv) {
    if (hasNul(a)) return fail("exec: argument contains NUL");
    v.argv.push_back(const_cast<char*>(a.c_str()));
  }
  v.argv.push_back(nullptr);
  auto envEntries = dedupEnv(d.env);
  v.envp.reserve(envEntries.size() + 1);
  for (const auto* e : envEntries) {
    if (hasNul(*e)) return fail("exec: environment variable contains NUL");
    v.envp.push_back(const_cast<char*>(e->c_str()));
  }
  v.envp.push_back(nullptr);
  return v;
}

// The two output pipes of a run; the write ends sit above the standard
// descriptors, so the child can move them onto 1 and 2.
struct OutputPipes {
  UniqueFd outR, outW, errR, errW;
};

Result<OutputPipes> outputPipes() {
  OutputPipes p;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(errnoError("pipe", "", errno));
  p.outR.reset(outPipe[0]);
  p.outW.reset(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(errnoError("pipe", "", errno));
  p.errR.reset(errPipe[0]);
  p.errW.reset(errPipe[1]);
  for (UniqueFd* fd : {&p.outW, &p.errW}) {
    if (auto lifted = liftAboveStdio(*fd); !lifted) return fail(lifted.error());
  }
  return p;
}

// The exit code and error of a reaped child.
void takeWaitStatus(const siginfo_t& info, ProcessResult& r) {
  switch (info.si_code) {
    case CLD_EXITED:
      r.exitCode = info.si_status;
      if (r.exitCode != 0) r.err = Error(fmt::format("exit status {}", r.exitCode));
      break;
    case CLD_KILLED:
      r.err = Error("signal: " + signalText(info.si_status));
      break;
    case CLD_DUMPED:
      r.err = Error("signal: " + signalText(info.si_status) + " (core dumped)");
      break;
    default:
      r.err = Error(fmt::format("wait: unexpected child state {}", info.si_code));
      break;
  }
}

}  // namespace

namespace {
// Set once at start-up, before the loop runs; read-only afterwards.
bool noFileRaised = false;
struct rlimit noFileBefore {};
}  // namespace

void raiseNoFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  struct rlimit raised = lim;
  raised.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  noFileBefore = lim;
  noFileRaised = true;
}

asio::awaitable<ProcessResult> runProcess(asio::any_io_executor ex, const ProcessDesc& d, RunLimits limits) {
  if (d.startErr) co_return startFailure(*d.startErr);
  auto vectors = execVectors(d);
  if (!vectors) co_return startFailure(std::move(vectors.error()));
  auto devNull = sharedDevNull();
  if (!devNull) co_return startFailure(std::move(devNull.error()));
  auto pipes = outputPipes();
  if (!pipes) co_return startFailure(std::move(pipes.error()));
  // A child that switches user runs beside us on a stack of its own, and
  // reads `vectors` and `setup` and writes `failure` until it is reaped
  // (spawn_child.cpp): the reaper below is declared after all of them, so it
  // ends the child before they go.
  std::optional<BesideStack> beside;
  if (d.creds) {
    beside = BesideStack::take();
    if (!beside) co_return startFailure(errnoError("mmap", "child stack", errno));
  }

  ChildSetup setup;
  setup.path = d.path.c_str();
  setup.argv = vectors->argv.data();
  setup.envp = vectors->envp.data();
  setup.workDir = d.workDir ? d.workDir->c_str() : nullptr;
  setup.switchUser = d.creds.has_value();
  if (d.creds) {
    setup.uid = d.creds->uid;
    setup.gid = d.creds->gid;
  }
  setup.stdinFd = *devNull;
  setup.stdoutFd = pipes->outW.get();
  setup.stderrFd = pipes->errW.get();
  setup.restoreNoFile = noFileRaised;
  setup.noFile = {noFileBefore.rlim_cur, noFileBefore.rlim_max};

  // The run gets a cgroup of its own below its check's, made just before the
  // spawn: from here on `limits.cgroup` is the run's, and what ends the run's
  // processes never reaches another run of the check.
  const int checkCgroup = limits.cgroup;
  std::optional<RunCgroup> runCgroup;
  if (checkCgroup >= 0) {
    auto made = RunCgroup::make(checkCgroup);
    if (!made) co_return startFailure(Error("cannot make the run's cgroup: " + made.error().text()));
    runCgroup.emplace(std::move(*made));
    limits.cgroup = runCgroup->fd();
  }
  setup.cgroupFd = limits.cgroup;

  // The counters before the run; a kill counted after it is the run's.
  // The memory limit's kills are read from the run's cgroup: memory.events
  // counts an OOM kill where the killed process was, and upwards, whatever
  // cgroup's limit was hit, so the leaf's counts are exactly this run's (and
  // of cgroups a plugin made below it, which memory.events.local would
  // miss). A refused fork is counted where the limit is since Linux 6.12 (on
  // the check's cgroup, shared by its runs in progress) and in the forking
  // process's cgroup before: the run's and the check's counts are added.
  std::optional<uint64_t> oomBefore, pidsBefore;
  auto pidsMax = [&]() -> std::optional<uint64_t> {
    auto own = cgroupCounter(limits.cgroup, "pids.events", "max");
    auto check = cgroupCounter(checkCgroup, "pids.events", "max");
    if (!own && !check) return std::nullopt;
    return own.value_or(0) + check.value_or(0);
  };
  if (limits.cgroup >= 0 && limits.watchMemory) oomBefore = cgroupCounter(limits.cgroup, "memory.events", "oom_kill");
  if (limits.cgroup >= 0 && limits.watchPids) pidsBefore = pidsMax();

  ChildFailure failure;
  auto pid = spawnChild(setup, failure, beside ? &*beside : nullptr);
  if (!pid) co_return startFailure(errnoError("fork/exec", d.path, pid.error()));
  ChildReaper child{*pid, limits.cgroup, &beside};
  pipes->outW.reset();
  pipes->errW.reset();

  if (!beside && failure.step != ChildStep::none) {
    // The child has already ended: the parent resumes only after exec or exit.
    (void)child.reap();
    co_return startFailure(startError(failure, d));
  }

  ProcessResult r;
  r.started = true;
  int pidfdNum = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
  if (pidfdNum < 0) {
    int err = errno;
    child.killAndReap();
    co_return startFailure(errnoError("pidfd_open", "", err));
  }

  std::error_code waitEc;
  {
    Watch w(ex);
    asio::posix::stream_descriptor pidfd(ex, pidfdNum);
    asio::posix::stream_descriptor outSd(ex, pipes->outR.release());
    asio::posix::stream_descriptor errSd(ex, pipes->errR.release());
    co_await (drain(outSd, r.out, r.outTruncated, w) && drain(errSd, r.errOut, r.errTruncated, w) &&
              awaitExit(pidfd, waitEc, w) && keepLimits(w, child.pid, limits, outSd, errSd, pidfd, r));
    if (oomBefore)
      r.memoryKills = cgroupCounter(limits.cgroup, "memory.events", "oom_kill").value_or(*oomBefore) - *oomBefore;
    if (pidsBefore) r.pidsRefused = std::max(pidsMax().value_or(*pidsBefore), *pidsBefore) - *pidsBefore;
    if (waitEc == asio::error::operation_aborted) {
      // Reaping reports nothing: the run's result is out already.
      const pid_t late = std::exchange(child.pid, -1);
      spawnTask(ex, fmt::format("reaping of process {}", late), {},
                reapLater(late, pidfd.release(), std::move(beside)));
      r.exitCode = -1;
      r.err = Error("signal: killed");
      co_return r;
    }
  }
  // Without a readable pidfd the child may still run; waiting for it must
  // not block the loop, so it is ended, and reaped in the background if it
  // does not go at once.
  if (waitEc) {
    child.killAndReap();
    r.exitCode = -1;
    r.err = Error("wait: " + waitEc.message());
    co_return r;
  }
  auto info = child.reap();
  if (!info) {
    r.err = std::move(info.error());
    co_return r;
  }
  // What the run left and had ended may take a moment to leave its cgroup;
  // a leaf still busy after that is removed by a later sweep.
  if (runCgroup && !runCgroup->remove() && !limits.keepProcesses) {
    for (int i = 0; i < kLeafRemoveTries && !runCgroup->remove(); ++i) co_await pause(std::chrono::milliseconds(10));
  }
  // A child beside us has written its failure by the time it is reaped; one
  // held stopped before exec and ended by the timeout has written none.
  if (beside && failure.step != ChildStep::none) co_return startFailure(startError(failure, d));
  takeWaitStatus(*info, r);
  if (waitEc && !r.err) r.err = Error("wait: " + waitEc.message());
  co_return r;
}

}  // namespace ostrell::exec

#pragma GCC diagnostic pop
