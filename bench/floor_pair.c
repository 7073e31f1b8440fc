/* floor_pair.c - the floor's two programs as one: bare C and OpenSSL doing
 * the work of one result the way an agent does it, one spawn and then one
 * session, instead of each alone in a loop of its own.
 *
 * Per result: posix_spawn of the program with its standard output on a pipe,
 * read to the end, wait; then one TLS 1.2 PSK session (connect, handshake,
 * MOIN, PUSH of one result line, QUIT, close_notify, close) with an SSL_CTX
 * built once. The CPU of this process (CLOCK_PROCESS_CPUTIME_ID) is taken
 * per result; the median and mean are printed for three modes in turn:
 *   spawn    the spawn alone, in a tight loop
 *   session  the session alone, in a tight loop
 *   pair     spawn then session, in a tight loop
 *   spaced   spawn then session, with a pause between results (-s ms), as
 *            an agent whose checks fall due one by one works
 * Usage: floor_pair -p PORT -K PSK [-i IDENTITY] [-n results] [-s ms] [-e program]
 * Build: cc -O2 -o floor_pair floor_pair.c -lssl -lcrypto
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;
static const char *identity = "b", *password = "", *prog = "/bin/true";

static unsigned int pskCb(SSL *s, const char *hint, char *id, unsigned int idlen, unsigned char *psk,
                          unsigned int psklen) {
  (void)s;
  (void)hint;
  size_t il = strlen(identity), pl = strlen(password);
  if (il + 1 > idlen || pl > psklen) return 0;
  memcpy(id, identity, il + 1);
  memcpy(psk, password, pl);
  return (unsigned int)pl;
}

static double now(clockid_t c) {
  struct timespec ts;
  clock_gettime(c, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static int cmp(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return (x > y) - (x < y);
}

static int spawnOne(void) {
  char *argv[] = {(char *)prog, NULL};
  int p[2];
  char buf[4096];
  pid_t pid;
  posix_spawn_file_actions_t fa;
  if (pipe2(p, O_CLOEXEC)) return -1;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  int rc = posix_spawn(&pid, prog, &fa, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  if (rc) {
    close(p[0]);
    return -1;
  }
  while (read(p[0], buf, sizeof buf) > 0) {
  }
  close(p[0]);
  int st;
  return waitpid(pid, &st, 0) == pid ? 0 : -1;
}

static int sendStr(SSL *s, const char *b, int n) { return SSL_write(s, b, n) == n ? 0 : -1; }

static int expect(SSL *s, const char *want) {
  char line[1100];
  int n = 0;
  while (n < (int)sizeof line - 1) {
    int r = SSL_read(s, line + n, 1);
    if (r <= 0) return -1;
    if (line[n++] == '\n') break;
  }
  line[n] = 0;
  return strncmp(line, want, 4) ? -1 : 0;
}

static int sessionOne(SSL_CTX *ctx, const struct sockaddr_in *sa, long seq) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), rc = -1;
  if (fd < 0) return -1;
  if (connect(fd, (const struct sockaddr *)sa, sizeof *sa)) {
    close(fd);
    return -1;
  }
  SSL *s = SSL_new(ctx);
  SSL_set_fd(s, fd);
  if (SSL_connect(s) != 1) goto out;
  unsigned char u[16];
  char buf[600], res[512];
  RAND_bytes(u, sizeof u);
  int n = snprintf(buf, sizeof buf, "MOIN 1 %02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\r\n",
                   u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  if (sendStr(s, buf, n) || expect(s, "MOIN")) goto out;
  int rl = snprintf(res, sizeof res, "[%ld] PROCESS_SERVICE_CHECK_RESULT;pairhost;svc%ld;0;OK\n", (long)time(NULL),
                    seq % 50);
  n = snprintf(buf, sizeof buf, "PUSH %d\r\n", rl);
  if (sendStr(s, buf, n) || expect(s, "OKAY") || sendStr(s, res, rl) || expect(s, "OKAY")) goto out;
  if (sendStr(s, "QUIT\r\n", 6) || expect(s, "OKAY")) goto out;
  if (SSL_shutdown(s) == 0) {
    char c;
    while (SSL_read(s, &c, 1) > 0) {
    }
  }
  rc = 0;
out:
  SSL_free(s);
  close(fd);
  return rc;
}

int main(int argc, char **argv) {
  int port = 0, o;
  long n = 300, spaceMs = 10;
  while ((o = getopt(argc, argv, "p:K:i:n:s:e:")) != -1) switch (o) {
      case 'p': port = atoi(optarg); break;
      case 'K': password = optarg; break;
      case 'i': identity = optarg; break;
      case 'n': n = atol(optarg); break;
      case 's': spaceMs = atol(optarg); break;
      case 'e': prog = optarg; break;
      default:
        fprintf(stderr, "usage: %s -p PORT -K PSK [-i IDENTITY] [-n results] [-s ms] [-e program]\n", argv[0]);
        return 2;
    }
  if (!port || n < 1 || n > 1000000) return 2;
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(port)};
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_psk_client_callback(ctx, pskCb);
  SSL_CTX_set_cipher_list(ctx, "PSK-AES128-CBC-SHA");
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  double *cpu = malloc(n * sizeof(double));
  static const char *modes[] = {"spawn", "session", "pair", "spaced"};
  for (int m = 0; m < 4; m++) {
    double sum = 0;
    for (long i = 0; i < n; i++) {
      if (m == 3) {
        struct timespec ts = {spaceMs / 1000, (spaceMs % 1000) * 1000000L};
        nanosleep(&ts, NULL);
      }
      double c0 = now(CLOCK_PROCESS_CPUTIME_ID);
      if ((m != 1 && spawnOne()) || (m != 0 && sessionOne(ctx, &sa, i))) {
        fprintf(stderr, "%s %ld failed\n", modes[m], i);
        return 1;
      }
      cpu[i] = now(CLOCK_PROCESS_CPUTIME_ID) - c0;
      sum += cpu[i];
    }
    qsort(cpu, n, sizeof *cpu, cmp);
    printf("%-8s median_us %.0f mean_us %.0f\n", modes[m], cpu[n / 2] * 1e6, sum / n * 1e6);
  }
  SSL_CTX_free(ctx);
  free(cpu);
  return 0;
}
