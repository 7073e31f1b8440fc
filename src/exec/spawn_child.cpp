#include "exec/spawn_child.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// Why a clone of our own instead of posix_spawn: the user switch must happen
// in the child, and glibc's setuid family signals every thread of the
// process, which a child sharing our memory must never do. One child routine
// for every start also tells the parent which step failed (chdir, setuid,
// exec), which posix_spawn's bare errno cannot.
//
// A child that keeps the agent's user shares the agent's memory and runs on
// a stack of its own until it execs, while the calling thread is suspended
// (CLONE_VFORK). A child that switches user belongs to that user from the
// switch on, and the user may stop it before it execs: the loop must never
// wait for it, and a child sharing our memory may not run beside us (it
// would write errno into the calling thread's TLS and read argv, the
// environment and its stack while the parent frees and reuses them). So that
// child is a copy of the agent (no CLONE_VM, no CLONE_VFORK), which costs a
// copy of the page tables per start, and it reports a failure over a
// close-on-exec pipe. Either child makes raw system calls only (the copy of
// a threaded process may find any lock held), touches no allocator or lock,
// and is not instrumented by the sanitizers (their runtime state belongs to
// the parent).
#define OSTRELL_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_undefined, noinline))

namespace ostrell::exec {

namespace {

// The kernel's struct sigaction (x86-64 and arm64 layout); only SIG_DFL is
// ever installed, so no restorer is needed.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
constexpr int kLastSignal = 64;
constexpr size_t kStackSize = 64 * 1024;

struct ChildArgs {
  const ChildSetup* setup;
  int reportFd;
  ChildFailure* failure;
  struct {
    long sec, nsec;
  } pause;
};

[[noreturn]] OSTRELL_CHILD_CODE void childFail(const ChildArgs* a, ChildStep step, int err) {
  ChildFailure* f = a->failure;
  f->step = step;
  f->err = err;
  // One record far below PIPE_BUF into an empty pipe: written whole or not
  // at all, and never blocks.
  if (a->reportFd >= 0) ::syscall(SYS_write, a->reportFd, f, sizeof *f);
  for (;;) ::syscall(SYS_exit, 127);
}

OSTRELL_CHILD_CODE int childMain(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  const ChildSetup& s = *a->setup;

  // Dispositions first: the parent blocked every signal around the clone, so
  // none of its handlers can run here; unblocking comes after the reset.
  KernelSigaction dfl{};
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof(unsigned long));
  }
  unsigned long empty = 0;
  if (::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty) != 0)
    childFail(a, ChildStep::signals, errno);

  // A group of its own, so that a timeout ends the check together with
  // everything it started, and a terminal's signals meant for the agent's
  // group never reach it.
  if (::syscall(SYS_setpgid, 0, 0) != 0) childFail(a, ChildStep::setpgid, errno);

  // The parent keeps these three above 2, so no dup overwrites another.
  if (::syscall(SYS_dup3, s.stdinFd, 0, 0) < 0) childFail(a, ChildStep::stdio, errno);
  if (::syscall(SYS_dup3, s.stdoutFd, 1, 0) < 0) childFail(a, ChildStep::stdio, errno);
  if (::syscall(SYS_dup3, s.stderrFd, 2, 0) < 0) childFail(a, ChildStep::stdio, errno);
  // Descriptors the agent inherited without close-on-exec stop here too, but
  // the report pipe stays open until exec closes it. Kernels before 5.9 lack
  // close_range; our own descriptors are close-on-exec anyway.
  if (a->reportFd > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(a->reportFd - 1), 0U);
  ::syscall(SYS_close_range, a->reportFd >= 3 ? static_cast<unsigned>(a->reportFd + 1) : 3U, ~0U, 0U);

  // A failure leaves the check with the agent's higher limit, which is harmless.
  if (s.restoreNoFile) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &s.noFile, nullptr);

  if (s.switchUser) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) childFail(a, ChildStep::setgroups, errno);
    if (::syscall(SYS_setgid, s.gid) != 0) childFail(a, ChildStep::setgid, errno);
    if (::syscall(SYS_setuid, s.uid) != 0) childFail(a, ChildStep::setuid, errno);
  }
  if (s.workDir != nullptr && ::syscall(SYS_chdir, s.workDir) != 0) childFail(a, ChildStep::chdir, errno);
  if (s.switchUser && (a->pause.sec != 0 || a->pause.nsec != 0)) ::syscall(SYS_nanosleep, &a->pause, nullptr);
  ::syscall(SYS_execve, s.path, s.argv, s.envp);
  childFail(a, ChildStep::exec, errno);
}

}  // namespace

namespace {

// The child's stack, mapped once per spawning thread and kept: mapping and
// unmapping it for every start cost a TLB flush on every core the agent ran
// on (munmap of memory a child on another core had used). CLONE_VFORK keeps
// the thread suspended while the child runs on it, and a child that is a copy
// runs on its own copy of it, so one stack per thread serves every start.
class ChildStack {
 public:
  ~ChildStack() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  // The top of the stack, or null with errno set.
  char* top() {
    if (map_ == nullptr) {
      long page = ::sysconf(_SC_PAGESIZE);
      size_t size = kStackSize + static_cast<size_t>(page);
      void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (map == MAP_FAILED) return nullptr;
      // A guard page under the stack: an overflow faults instead of writing
      // over a neighbouring mapping of the agent.
      ::mprotect(map, static_cast<size_t>(page), PROT_NONE);
      map_ = map;
      size_ = size;
    }
    return static_cast<char*>(map_) + size_;
  }

 private:
  void* map_ = nullptr;
  size_t size_ = 0;
};

thread_local ChildStack childStack;

}  // namespace

std::expected<pid_t, int> spawnChild(const ChildSetup& setup, ChildFailure& failure) {
  char* stackTop = childStack.top();
  if (stackTop == nullptr) return std::unexpected(errno);

  const auto pause = childPauseBeforeExec;
  const bool copy = setup.reportFd >= 0;
  ChildArgs args{&setup,
                 setup.reportFd,
                 &failure,
                 {static_cast<long>(pause.count() / 1000), static_cast<long>(pause.count() % 1000 * 1000000)}};
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(childMain, stackTop, copy ? SIGCHLD : CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(err);
  // The copy runs beside us: make its group here too (as shells do), so that
  // a timeout reaches the group even before the child has made it. Once the
  // child has exec'd this fails harmlessly.
  if (copy) ::setpgid(pid, pid);
  return pid;
}

}  // namespace ostrell::exec
