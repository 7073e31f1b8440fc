/* The soak harness's check program. Every run bumps the check's counter
 * (under a lock, since a reload may start a new generation's run while the
 * old one is still reporting), notes the run's number and start time in the
 * shared log with its PID, and prints the number first, so that it survives a cut of the
 * output and every result can be accounted for.
 *
 * Usage: soak_check KIND DIR NAME [ARG]
 *   quick  exit with ARG (default 0)
 *   slow   sleep ARG seconds, then exit 0
 *   hang   leave a child in its process group and never end; ARG=1 ignores
 *          SIGTERM too, so only the SIGKILL that follows a timeout ends it
 *   big    write ARG bytes of output after the number (two-byte characters
 *          among them, so a cut must find a character boundary)
 *   bg     leave a child holding standard output open for ARG seconds, exit 0
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long bump(const char* dir, const char* name) {
  char path[4096];
  snprintf(path, sizeof path, "%s/count/%s", dir, name);
  int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return -1;
  char buf[32] = {0};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  long seq = (n > 0 ? strtol(buf, NULL, 10) : 0) + 1;
  int len = snprintf(buf, sizeof buf, "%ld\n", seq);
  if (pwrite(fd, buf, (size_t)len, 0) != len) return -1;
  /* The run's number and start, one append of one short line. */
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char line[512];
  int ll = snprintf(line, sizeof line, "%s %ld %lld.%03ld %ld\n", name, seq, (long long)ts.tv_sec, ts.tv_nsec / 1000000,
                    (long)getpid());
  snprintf(path, sizeof path, "%s/made.log", dir);
  int lf = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (lf >= 0) {
    if (write(lf, line, (size_t)ll) != ll) seq = -1;
    close(lf);
  }
  close(fd); /* releases the lock */
  return seq;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: soak_check KIND DIR NAME [ARG]\n");
    return 3;
  }
  const char* kind = argv[1];
  long arg = argc > 4 ? strtol(argv[4], NULL, 10) : 0;
  long seq = bump(argv[2], argv[3]);
  if (seq < 0) {
    printf("counter failed\n");
    return 3;
  }
  printf("seq=%ld %s", seq, kind);
  if (strcmp(kind, "quick") == 0) {
    printf("\n");
    return (int)arg;
  }
  if (strcmp(kind, "slow") == 0) {
    fflush(stdout);
    sleep((unsigned)arg);
    printf(" done\n");
    return 0;
  }
  if (strcmp(kind, "big") == 0) {
    putchar(' ');
    for (long i = 0; i < arg; i += 10) fputs("abcdefg\xc3\xa9 ", stdout);
    putchar('\n');
    return 1;
  }
  if (strcmp(kind, "hang") == 0) {
    printf("\n");
    fflush(stdout);
    if (arg == 1) signal(SIGTERM, SIG_IGN);
    if (fork() == 0)
      for (;;) pause();
    for (;;) pause();
  }
  if (strcmp(kind, "bg") == 0) {
    printf("\n");
    fflush(stdout);
    if (fork() == 0) {
      sleep((unsigned)arg);
      _exit(0);
    }
    return 0;
  }
  printf(" unknown kind\n");
  return 3;
}
