/* The fleet's check program: what bench/soak/soak_check.c does for `quick`
 * (bump the check's counter under a lock, note the run's number, start and
 * PID in made.log, print "seq=N quick"), without the C library.
 *
 * A thousand simulated hosts on one small machine run some 630 checks a
 * second. glibc's start-up (the dynamic loader, then the CPU feature probes,
 * each a trap to the hypervisor on a virtual machine) costs 1.3 to 2 ms a
 * run there, so the checks alone would take most of the machine and the
 * agents and servers, which are what the fleet measures, would queue behind
 * them. Built static with no start files, a run costs little more than the
 * exec itself. Each host pays for its own checks in a real fleet.
 *
 * Usage: fleet_check quick DIR NAME   (x86-64 and AArch64; elsewhere the
 * harness builds soak_check instead)
 */
#if !defined(__x86_64__) && !defined(__aarch64__)
#error "fleet_check speaks the x86-64 and AArch64 system calls only"
#endif

typedef long i64;
typedef unsigned long u64;

#if defined(__x86_64__)
enum {
  SYS_write = 1,
  SYS_close = 3,
  SYS_pread = 17,
  SYS_pwrite = 18,
  SYS_getpid = 39,
  SYS_flock = 73,
  SYS_clock_gettime = 228,
  SYS_exit_group = 231,
  SYS_openat = 257
};
static i64 sys4(i64 n, i64 a, i64 b, i64 c, i64 d) {
  i64 r;
  register i64 r10 __asm__("r10") = d;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}
/* The kernel leaves argc, then argv, at the stack pointer. */
__asm__(".text\n.globl _start\n_start:\n xor %rbp, %rbp\n mov %rsp, %rdi\n and $-16, %rsp\n call cstart\n hlt\n");
#else
enum {
  SYS_write = 64,
  SYS_close = 57,
  SYS_pread = 67,
  SYS_pwrite = 68,
  SYS_getpid = 172,
  SYS_flock = 32,
  SYS_clock_gettime = 113,
  SYS_exit_group = 94,
  SYS_openat = 56
};
static i64 sys4(i64 n, i64 a, i64 b, i64 c, i64 d) {
  register i64 x8 __asm__("x8") = n;
  register i64 x0 __asm__("x0") = a;
  register i64 x1 __asm__("x1") = b;
  register i64 x2 __asm__("x2") = c;
  register i64 x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
__asm__(".text\n.globl _start\n_start:\n mov x0, sp\n bl cstart\n");
#endif

enum {
  AT_FDCWD = -100,
  O_WRONLY = 01,
  O_RDWR = 02,
  O_CREAT = 0100,
  O_APPEND = 02000,
  O_CLOEXEC = 02000000,
#if defined(__x86_64__)
  O_NOFOLLOW = 0400000,
#else
  O_NOFOLLOW = 0100000,
#endif
  LOCK_EX = 2,
  CLOCK_REALTIME = 0
};

struct ts {
  i64 sec, nsec;
};

static u64 len(const char* s) {
  u64 n = 0;
  while (s[n]) n++;
  return n;
}

/* Appends s to b at *at, never past cap. */
static void put(char* b, u64* at, u64 cap, const char* s) {
  while (*s && *at < cap) b[(*at)++] = *s++;
}

static void putNum(char* b, u64* at, u64 cap, u64 v, int width) {
  char d[24];
  int n = 0;
  do {
    d[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n < width) d[n++] = '0';
  while (n && *at < cap) b[(*at)++] = d[--n];
}

static __attribute__((noreturn)) void quit(int code) {
  sys4(SYS_exit_group, code, 0, 0, 0);
  for (;;) {
  }
}

static void say(const char* s) { sys4(SYS_write, 1, (i64)s, (i64)len(s), 0); }

static i64 bump(const char* dir, const char* name) {
  char path[4096];
  u64 at = 0;
  put(path, &at, sizeof path - 1, dir);
  put(path, &at, sizeof path - 1, "/count/");
  put(path, &at, sizeof path - 1, name);
  path[at] = 0;
  i64 fd = sys4(SYS_openat, AT_FDCWD, (i64)path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || sys4(SYS_flock, fd, LOCK_EX, 0, 0) != 0) return -1;
  char buf[32];
  i64 n = sys4(SYS_pread, fd, (i64)buf, sizeof buf - 1, 0);
  i64 seq = 0;
  for (i64 i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; i++) seq = seq * 10 + (buf[i] - '0');
  seq++;
  at = 0;
  putNum(buf, &at, sizeof buf - 1, (u64)seq, 1);
  buf[at++] = '\n';
  if (sys4(SYS_pwrite, fd, (i64)buf, (i64)at, 0) != (i64)at) return -1;
  struct ts now;
  sys4(SYS_clock_gettime, CLOCK_REALTIME, (i64)&now, 0, 0);
  char line[512];
  at = 0;
  put(line, &at, sizeof line - 1, name);
  put(line, &at, sizeof line - 1, " ");
  putNum(line, &at, sizeof line - 1, (u64)seq, 1);
  put(line, &at, sizeof line - 1, " ");
  putNum(line, &at, sizeof line - 1, (u64)now.sec, 1);
  put(line, &at, sizeof line - 1, ".");
  putNum(line, &at, sizeof line - 1, (u64)(now.nsec / 1000000), 3);
  put(line, &at, sizeof line - 1, " ");
  putNum(line, &at, sizeof line - 1, (u64)sys4(SYS_getpid, 0, 0, 0, 0), 1);
  line[at++] = '\n';
  u64 p = 0;
  put(path, &p, sizeof path - 1, dir);
  put(path, &p, sizeof path - 1, "/made.log");
  path[p] = 0;
  i64 lf = sys4(SYS_openat, AT_FDCWD, (i64)path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (lf >= 0) {
    if (sys4(SYS_write, lf, (i64)line, (i64)at, 0) != (i64)at) seq = -1;
    sys4(SYS_close, lf, 0, 0, 0);
  }
  sys4(SYS_close, fd, 0, 0, 0); /* releases the lock */
  return seq;
}

__attribute__((used)) void cstart(i64* sp) {
  i64 argc = sp[0];
  char** argv = (char**)(sp + 1);
  if (argc < 4) {
    sys4(SYS_write, 2, (i64) "usage: fleet_check quick DIR NAME\n", 34, 0);
    quit(3);
  }
  i64 seq = bump(argv[2], argv[3]);
  if (seq < 0) {
    say("counter failed\n");
    quit(3);
  }
  char out[48];
  u64 at = 0;
  put(out, &at, sizeof out - 1, "seq=");
  putNum(out, &at, sizeof out - 1, (u64)seq, 1);
  put(out, &at, sizeof out - 1, " quick\n");
  out[at] = 0;
  say(out);
  quit(0);
}
