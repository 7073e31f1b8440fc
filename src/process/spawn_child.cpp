#include "process/spawn_child.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <utility>
#include <vector>

// Why a clone of our own instead of posix_spawn: the user switch must happen
// in the child, and glibc's setuid family signals every thread of the
// process, which a child sharing our memory must never do. One child routine
// for every start also tells the parent which step failed (chdir, setuid,
// exec), which posix_spawn's bare errno cannot.
//
// Every child shares the agent's memory (CLONE_VM) and runs on a stack of its
// own until it execs. A child that keeps the agent's user is waited for
// (CLONE_VFORK). A child that switches user belongs to that user from the
// switch on, and the user may stop it before it execs, so the calling thread
// never waits for it: it runs beside the agent, on a stack that is its alone
// until it is reaped, reading what the parent keeps for it until then. So
// the child makes raw system calls only, through its own instructions that
// leave errno alone (it shares the calling thread's TLS, and the thread runs
// on), touches no allocator or lock, and is not instrumented by the
// sanitizers (their runtime state belongs to the parent).
#define OSTRELL_CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_undefined, noinline))

// clone3 with a function to run on the child's stack, as glibc's clone()
// does for clone: the child returns from the system call on its new stack,
// so it may touch nothing of the caller's frame; it calls fn(arg) and exits
// with its result. Returns the child's ID or -errno in the parent. glibc
// 2.36 exports no clone3.
extern "C" long ostrell_clone3(void* args, unsigned long size, int (*fn)(void*), void* arg);
#if defined(__x86_64__)
asm(R"(
  .text
  .globl ostrell_clone3
  .hidden ostrell_clone3
  .type ostrell_clone3, @function
ostrell_clone3:
  .cfi_startproc
  mov %rdx, %r8
  mov %rcx, %r9
  mov $435, %eax
  syscall
  test %rax, %rax
  jnz 1f
  xor %ebp, %ebp
  and $-16, %rsp
  mov %r9, %rdi
  call *%r8
  mov %eax, %edi
  mov $60, %eax
  syscall
  hlt
1:
  ret
  .cfi_endproc
  .size ostrell_clone3, .-ostrell_clone3
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .globl ostrell_clone3
  .hidden ostrell_clone3
  .type ostrell_clone3, %function
ostrell_clone3:
  .cfi_startproc
  mov x10, x2
  mov x11, x3
  mov x8, #435
  svc #0
  cbz x0, 1f
  ret
1:
  mov x29, #0
  mov x30, #0
  mov x0, x11
  blr x10
  mov x8, #93
  svc #0
  brk #0
  .cfi_endproc
  .size ostrell_clone3, .-ostrell_clone3
)");
#endif

namespace ostrell::exec {

namespace {

// The kernel's struct clone_args, as far as CLONE_INTO_CGROUP (Linux 5.7).
struct CloneArgs {
  uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize, cgroup;
};
constexpr uint64_t kCloneIntoCgroup = 0x200000000ULL;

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

// A system call that returns -errno on failure and never writes errno.
__attribute__((always_inline, no_sanitize_address, no_sanitize_undefined)) inline long rawCall(long nr, long a = 0,
                                                                                               long b = 0, long c = 0,
                                                                                               long d = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 asm("x8") = nr;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "the child's system calls are written for x86-64 and arm64"
#endif
}

template <class T>
long arg(T* p) {
  return reinterpret_cast<long>(p);
}

struct ChildArgs {
  const ChildSetup* setup;
  ChildFailure* failure;
  uint64_t reset;  // bit sig-1: a signal whose disposition is not the default
  struct {
    long sec, nsec;
  } pause;
};

[[noreturn]] OSTRELL_CHILD_CODE void childFail(const ChildArgs* a, ChildStep step, long rc) {
  a->failure->step = step;
  a->failure->err = static_cast<int>(-rc);
  for (;;) rawCall(SYS_exit, 127);
}

OSTRELL_CHILD_CODE int childMain(void* p) {
  auto* a = static_cast<ChildArgs*>(p);
  const ChildSetup& s = *a->setup;
  long rc;

  // Dispositions first: the parent blocked every signal around the clone, so
  // none of its handlers can run here; unblocking comes after the reset. Only
  // the signals the agent handles or ignores need it: exec resets handlers
  // anyway, and the rest are at their default already.
  // A child that switches user belongs to that user until it execs, and
  // shares the agent's memory, keys included: a signal that dumps core
  // (SIGQUIT, SIGSEGV) would write all of it to a core file owned by root
  // where fs.suid_dumpable is 2. So no core until exec: a soft limit of 1
  // stops both a core file (the kernel wants at least a page) and a
  // core_pattern pipe (which ignores 0 but takes 1 as "never dump"), and
  // unlike the memory's dumpable flag it is this process's alone. Set while
  // every signal is still blocked; the check gets its limit back at exec.
  struct {
    unsigned long long cur, max;
  } core{}, noCore{};
  bool coreLowered = false;
  if (s.switchUser && rawCall(SYS_prlimit64, 0, RLIMIT_CORE, 0, arg(&core)) == 0) {
    noCore = {1, core.max > 1 ? core.max : 1};  // root may raise the hard limit; the restore lowers it again
    coreLowered = rawCall(SYS_prlimit64, 0, RLIMIT_CORE, arg(&noCore), 0) == 0;
  }

  KernelSigaction dfl{};
  for (int sig = 1; sig <= kLastSignal; ++sig)
    if ((a->reset >> (sig - 1)) & 1) rawCall(SYS_rt_sigaction, sig, arg(&dfl), 0, sizeof(unsigned long));
  unsigned long empty = 0;
  if ((rc = rawCall(SYS_rt_sigprocmask, SIG_SETMASK, arg(&empty), 0, sizeof empty)) != 0)
    childFail(a, ChildStep::signals, rc);

  // A group of its own, so that a timeout ends the check together with
  // everything it started, and a terminal's signals meant for the agent's
  // group never reach it.
  if ((rc = rawCall(SYS_setpgid, 0, 0)) != 0) childFail(a, ChildStep::setpgid, rc);

  // The parent keeps these three above 2, so no dup overwrites another.
  if ((rc = rawCall(SYS_dup3, s.stdinFd, 0, 0)) < 0) childFail(a, ChildStep::stdio, rc);
  if ((rc = rawCall(SYS_dup3, s.stdoutFd, 1, 0)) < 0) childFail(a, ChildStep::stdio, rc);
  if ((rc = rawCall(SYS_dup3, s.stderrFd, 2, 0)) < 0) childFail(a, ChildStep::stdio, rc);
  // Descriptors the agent inherited without close-on-exec stop here too.
  // Kernels before 5.9 lack close_range; our own descriptors are close-on-exec anyway.
  rawCall(SYS_close_range, 3, static_cast<long>(~0U), 0);

  // A failure leaves the check with the agent's higher limit, which is harmless.
  if (s.restoreNoFile) rawCall(SYS_prlimit64, 0, RLIMIT_NOFILE, arg(&s.noFile), 0);

  if (s.switchUser) {
    if ((rc = rawCall(SYS_setgroups, 0, 0)) != 0) childFail(a, ChildStep::setgroups, rc);
    if ((rc = rawCall(SYS_setgid, s.gid)) != 0) childFail(a, ChildStep::setgid, rc);
    if ((rc = rawCall(SYS_setuid, s.uid)) != 0) childFail(a, ChildStep::setuid, rc);
  }
  if (s.workDir != nullptr && (rc = rawCall(SYS_chdir, arg(s.workDir))) != 0) childFail(a, ChildStep::chdir, rc);
  if (s.switchUser && (a->pause.sec != 0 || a->pause.nsec != 0)) rawCall(SYS_nanosleep, arg(&a->pause), 0);
  // The check's own limit, as late as can be: its core dumps behave as they
  // always did. Lowering a limit needs no privilege. A failure leaves the
  // check without core dumps, which is harmless.
  if (coreLowered) rawCall(SYS_prlimit64, 0, RLIMIT_CORE, arg(&core), 0);
  rc = rawCall(SYS_execve, arg(s.path), arg(s.argv), arg(s.envp));
  childFail(a, ChildStep::exec, rc);
}

// The signals whose disposition is not the default, looked at again when the
// agent says it changed one and at least once a second: a scan costs a system
// call per signal, which is what it saves each start.
std::atomic<uint64_t> dispositionsEpoch{0};
struct Dispositions {
  uint64_t mask = 0;
  uint64_t epoch = ~uint64_t{0};
  std::chrono::steady_clock::time_point at{};
};
thread_local Dispositions dispositions;

uint64_t signalsToReset() {
  const auto now = std::chrono::steady_clock::now();
  const uint64_t epoch = dispositionsEpoch.load(std::memory_order_acquire);
  if (dispositions.epoch == epoch && now - dispositions.at < std::chrono::seconds(1)) return dispositions.mask;
  uint64_t mask = 0;
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // The kernel's view, which includes the C library's own signals.
    KernelSigaction cur{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &cur, sizeof(unsigned long)) != 0 ||
        cur.handler != reinterpret_cast<void (*)(int)>(SIG_DFL))
      mask |= uint64_t{1} << (sig - 1);
  }
  dispositions = {mask, epoch, now};
  return mask;
}

// A child stack with a guard page under it: an overflow faults instead of
// writing over a neighbouring mapping of the agent. Null with errno set.
void* mapStack(size_t& size) {
  long page = ::sysconf(_SC_PAGESIZE);
  size = kStackSize + static_cast<size_t>(page);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  ::mprotect(map, static_cast<size_t>(page), PROT_NONE);
  return map;
}

// Stacks are mapped once and kept, never unmapped per start: unmapping
// memory a child on another core has used costs a TLB flush on every core the
// agent runs on. CLONE_VFORK keeps the thread suspended while its child runs,
// so one stack per thread serves every start that waits. A child that runs
// beside us holds a stack from the pool until it is reaped; the pool grows to
// the most such children at once.
struct StackPool {
  size_t size = 0;
  void* vforkStack = nullptr;
  std::vector<void*> spare;
  ~StackPool() {
    if (vforkStack != nullptr) ::munmap(vforkStack, size);
    for (void* s : spare) ::munmap(s, size);
  }
};

thread_local StackPool stackPool;

}  // namespace

BesideStack::BesideStack(BesideStack&& o) noexcept : map_(std::exchange(o.map_, nullptr)), size_(o.size_) {}

BesideStack& BesideStack::operator=(BesideStack&& o) noexcept {
  if (this != &o) {
    release();
    map_ = std::exchange(o.map_, nullptr);
    size_ = o.size_;
  }
  return *this;
}

void BesideStack::release() {
  if (map_ == nullptr) return;
  // The pool of the thread that lets go: a stack may return to another
  // thread's pool than the one it came from.
  try {
    stackPool.spare.push_back(map_);
    stackPool.size = size_;
  } catch (const std::bad_alloc&) {
    ::munmap(map_, size_);
  }
  map_ = nullptr;
}

std::optional<BesideStack> BesideStack::take() {
  BesideStack s;
  if (!stackPool.spare.empty()) {
    s.map_ = stackPool.spare.back();
    stackPool.spare.pop_back();
    s.size_ = stackPool.size;
    return s;
  }
  s.map_ = mapStack(s.size_);
  if (s.map_ == nullptr) return std::nullopt;
  return s;
}

std::expected<pid_t, int> spawnChild(const ChildSetup& setup, ChildFailure& failure, BesideStack* beside) {
  const auto pause = childPauseBeforeExec;
  const ChildArgs args{&setup,
                       &failure,
                       signalsToReset(),
                       {static_cast<long>(pause.count() / 1000), static_cast<long>(pause.count() % 1000 * 1000000)}};
  char* stackTop;
  char* stackBase;
  const ChildArgs* childArgs = &args;
  int flags = CLONE_VM | SIGCHLD;
  if (beside != nullptr) {
    // The child reads its arguments after this call has returned: they live
    // at the top of its own stack, below them the stack it runs on.
    char* top = static_cast<char*>(beside->map_) + beside->size_;
    constexpr size_t room = 64;  // keeps the stack's top 16-byte aligned
    static_assert(sizeof(ChildArgs) <= room);
    auto* placed = new (top - room) ChildArgs(args);
    childArgs = placed;
    stackTop = reinterpret_cast<char*>(placed);
    stackBase = static_cast<char*>(beside->map_);
  } else {
    if (stackPool.vforkStack == nullptr) {
      stackPool.vforkStack = mapStack(stackPool.size);
      if (stackPool.vforkStack == nullptr) return std::unexpected(errno);
    }
    stackTop = static_cast<char*>(stackPool.vforkStack) + stackPool.size;
    stackBase = static_cast<char*>(stackPool.vforkStack);
    flags |= CLONE_VFORK;
  }

  sigset_t all, old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid;
  int err = 0;
  if (setup.cgroupFd >= 0) {
    CloneArgs ca{};
    ca.flags = static_cast<uint64_t>(flags & ~0xff) | kCloneIntoCgroup;
    ca.exitSignal = SIGCHLD;
    ca.stack = reinterpret_cast<uint64_t>(stackBase);
    ca.stackSize = static_cast<uint64_t>(stackTop - stackBase);
    ca.cgroup = static_cast<uint64_t>(setup.cgroupFd);
    long rc = ostrell_clone3(&ca, sizeof ca, childMain, const_cast<ChildArgs*>(childArgs));
    pid = rc < 0 ? -1 : static_cast<pid_t>(rc);
    if (rc < 0) err = static_cast<int>(-rc);
  } else {
    pid = ::clone(childMain, stackTop, flags, const_cast<ChildArgs*>(childArgs));
    err = errno;
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(err);
  // A child beside us: make its group here too (as shells do), so that a
  // timeout reaches the group even before the child has made it. Once the
  // child has exec'd this fails harmlessly.
  if (beside != nullptr) ::setpgid(pid, pid);
  return pid;
}

void signalDispositionsChanged() { dispositionsEpoch.fetch_add(1, std::memory_order_release); }

}  // namespace ostrell::exec
