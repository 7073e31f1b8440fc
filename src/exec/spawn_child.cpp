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
// The child shares the agent's memory and runs on a stack of its own until it
// execs, while the calling thread is suspended (CLONE_VFORK). So it makes raw
// system calls only, touches no allocator or lock, and is not instrumented by
// the sanitizers (their runtime state belongs to the parent).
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
  ChildFailure* failure;
};

[[noreturn]] OSTRELL_CHILD_CODE void childFail(ChildFailure* f, ChildStep step, int err) {
  f->step = step;
  f->err = err;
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
    childFail(a->failure, ChildStep::signals, errno);

  // A group of its own, so that a timeout ends the check together with
  // everything it started, and a terminal's signals meant for the agent's
  // group never reach it.
  if (::syscall(SYS_setpgid, 0, 0) != 0) childFail(a->failure, ChildStep::setpgid, errno);

  // The parent keeps these three above 2, so no dup overwrites another.
  if (::syscall(SYS_dup3, s.stdinFd, 0, 0) < 0) childFail(a->failure, ChildStep::stdio, errno);
  if (::syscall(SYS_dup3, s.stdoutFd, 1, 0) < 0) childFail(a->failure, ChildStep::stdio, errno);
  if (::syscall(SYS_dup3, s.stderrFd, 2, 0) < 0) childFail(a->failure, ChildStep::stdio, errno);
  // Descriptors the agent inherited without close-on-exec stop here too.
  // Kernels before 5.9 lack close_range; our own descriptors are close-on-exec anyway.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);

  // A failure leaves the check with the agent's higher limit, which is harmless.
  if (s.restoreNoFile) ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &s.noFile, nullptr);

  if (s.switchUser) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0) childFail(a->failure, ChildStep::setgroups, errno);
    if (::syscall(SYS_setgid, s.gid) != 0) childFail(a->failure, ChildStep::setgid, errno);
    if (::syscall(SYS_setuid, s.uid) != 0) childFail(a->failure, ChildStep::setuid, errno);
  }
  if (s.workDir != nullptr && ::syscall(SYS_chdir, s.workDir) != 0) childFail(a->failure, ChildStep::chdir, errno);
  ::syscall(SYS_execve, s.path, s.argv, s.envp);
  childFail(a->failure, ChildStep::exec, errno);
}

}  // namespace

namespace {

// The child's stack, mapped once per spawning thread and kept: mapping and
// unmapping it for every start cost a TLB flush on every core the agent ran
// on (munmap of memory a child on another core had used). CLONE_VFORK keeps
// the thread suspended while the child runs on it, so one stack per thread
// serves every start.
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

  ChildArgs args{&setup, &failure};
  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(childMain, stackTop, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(err);
  return pid;
}

}  // namespace ostrell::exec
