/*
 * Plays a script to TLS-PSK clients on loopback, and separately captures the client hello from a
 * plain TCP connection. For the script, serve() runs on its own thread, accepts the sessions one
 * after the other and hands each to serveOne(), which does the handshake and takes one step per
 * chunk read. Results pass to the test's thread under mu_. A failed handshake or write ends the
 * serving, while a session that the client or a Close step ends leads on to the next.
 */
#include "scripted_tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace ostrell::testing {
namespace {

// One limit for the whole of serve(), shared by all its sessions.
constexpr auto serveLimit = std::chrono::seconds(20);

// Listens on the loopback address at a port the kernel picks, since the zeroed address holds port
// 0. Returns -1 on failure and leaves *port alone.
int listenOn(bool ipv6, uint16_t* port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(*a);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Waits until fd is readable, the deadline passes or stop is set.
bool waitReadable(int fd, const std::atomic<bool>& stop, std::chrono::steady_clock::time_point deadline) {
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

// Borrowed pointers for the PSK callback. The object lives on serveOne()'s stack and must outlast
// the handshake.
struct PskData {
  const ScriptedTlsServer::Options* opts;
  std::string* identitySeen;
  std::mutex* mu;
};

// The index is drawn once per process, because setter and callback must use the same one and each
// SSL_get_ex_new_index call yields another.
int pskIndex() {
  static const int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

// Returns the key's length; 0 tells OpenSSL that there is no key, and the handshake fails. The
// identity is noted before the check, so a test can also see one that was refused.
unsigned int serverPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPsk) {
  auto* d = static_cast<PskData*>(SSL_get_ex_data(ssl, pskIndex()));
  {
    std::lock_guard lk(*d->mu);
    *d->identitySeen = identity ? identity : "";
  }
  if (!identity || d->opts->identity != identity || d->opts->psk.size() > maxPsk) return 0;
  std::memcpy(psk, d->opts->psk.data(), d->opts->psk.size());
  return static_cast<unsigned int>(d->opts->psk.size());
}

// Reports the oldest queued error and empties the thread's queue, so nothing of it shows up in a
// later message.
std::string sslError() {
  char buf[256];
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  ERR_error_string_n(e, buf, sizeof(buf));
  return buf;
}

}  // namespace

ScriptedTlsServer::ScriptedTlsServer(Options opts) : opts_(std::move(opts)) {
  if (opts_.stallAfterHandshake && opts_.steps.empty()) opts_.steps.push_back(stall());
  listenFd_ = listenOn(false, &port_);
  if (listenFd_ < 0) {
    // Needs no lock, as the thread does not exist yet.
    failure_ = "cannot listen on 127.0.0.1";
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedTlsServer::~ScriptedTlsServer() { finish(); }

void ScriptedTlsServer::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // Closed only after the join, since the thread polls and accepts on this descriptor; -1 keeps a
  // second call from closing it again.
  if (listenFd_ >= 0) ::close(listenFd_), listenFd_ = -1;
}

void ScriptedTlsServer::serve() {
  // A write to a client that has gone fails with EPIPE instead of ending the
  // test program: SIGPIPE goes to the writing thread, and this one blocks it.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  auto fail = [this](std::string why) {
    std::lock_guard lk(mu_);
    failure_ = std::move(why);
  };
  auto deadline = std::chrono::steady_clock::now() + serveLimit;
  // Two lists in nextSessions mean three connections: k = 0 plays steps, k = 2 plays
  // nextSessions[1].
  for (size_t k = 0; k <= opts_.nextSessions.size(); ++k) {
    // The wait also ends when finish() sets stop_, so stopping before every session has come
    // leaves this failure text too.
    if (!waitReadable(listenFd_, stop_, deadline)) return fail("no client connected");
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return fail("accept failed");
    if (!serveOne(fd, k == 0 ? opts_.steps : opts_.nextSessions[k - 1], deadline, fail)) return;
  }
}

bool ScriptedTlsServer::serveOne(int fd, const std::vector<Step>& steps, std::chrono::steady_clock::time_point deadline,
                                 const std::function<void(std::string)>& fail) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // The PSK cipher suites and the identity hint used below belong to TLS 1.2 and earlier; TLS 1.3
  // negotiates PSKs differently.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, "PSK");
  SSL_CTX_set_psk_server_callback(ctx, serverPsk);
  if (!opts_.hint.empty()) SSL_CTX_use_psk_identity_hint(ctx, opts_.hint.c_str());
  SSL* ssl = SSL_new(ctx);
  PskData data{&opts_, &identitySeen_, &mu_};
  // The callback receives only the SSL object, so its data has to be attached before SSL_accept.
  SSL_set_ex_data(ssl, pskIndex(), &data);
  SSL_set_fd(ssl, fd);

  // SSL_set_fd leaves the descriptor ours to close, so each way out from here on goes through
  // this.
  auto cleanup = [&](bool ok) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return ok;
  };
  if (SSL_accept(ssl) != 1) {
    fail("handshake: " + sslError());
    return cleanup(false);
  }
  handshakeDone_ = true;

  size_t step = 0;
  // 16384 bytes is the most plaintext a TLS record carries, so one read takes a whole record. That
  // keeps one chunk per record and leaves no decrypted rest that the poll on the socket would
  // miss.
  char buf[16384];
  while (waitReadable(fd, stop_, deadline)) {
    int n = SSL_read(ssl, buf, sizeof(buf));
    if (n <= 0) break;  // the client went away
    {
      std::lock_guard lk(mu_);
      received_.emplace_back(buf, static_cast<size_t>(n));
    }
    // The script is used up: the chunk has been recorded and gets no answer.
    if (step >= steps.size()) continue;
    const Step& s = steps[step];
    if (s.kind == Step::Stall) continue;  // stays on this step: never answers again
    ++step;
    // The chunk that triggers a Close is already in received_, and the session still counts as a
    // success.
    if (s.kind == Step::Close) break;
    // An empty reply writes nothing, but its later records are still sent.
    if (!s.bytes.empty() && SSL_write(ssl, s.bytes.data(), static_cast<int>(s.bytes.size())) <= 0) {
      fail("write: " + sslError());
      return cleanup(false);
    }
    for (const std::string& more : s.later) {
      // Apart in time, so the client's reads see the records one at a time.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (SSL_write(ssl, more.data(), static_cast<int>(more.size())) <= 0) {
        fail("write: " + sslError());
        return cleanup(false);
      }
    }
  }
  return cleanup(true);
}

std::vector<std::string> ScriptedTlsServer::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::string ScriptedTlsServer::identitySeen() const {
  std::lock_guard lk(mu_);
  return identitySeen_;
}

std::string ScriptedTlsServer::failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

// The kernel completes connections into the listen backlog, so a client may connect before
// waitHello() is called.
HelloCatcher::HelloCatcher(bool ipv6) { listenFd_ = listenOn(ipv6, &port_); }

HelloCatcher::~HelloCatcher() {
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string HelloCatcher::waitHello(std::chrono::milliseconds limit) {
  std::atomic<bool> never{false};
  // One limit covers both the wait for a client and the reading of its record.
  auto deadline = std::chrono::steady_clock::now() + limit;
  if (listenFd_ < 0 || !waitReadable(listenFd_, never, deadline)) return {};
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return {};
  std::string data;
  char buf[4096];
  // Record header (5 bytes) and the whole record it announces.
  while (std::chrono::steady_clock::now() < deadline) {
    if (data.size() >= 5) {
      // The length is big-endian: bytes 0x02 0x00 give 512, so 517 with the header. The casts keep
      // bytes from 0x80 up from turning negative.
      size_t want = 5 + (static_cast<unsigned char>(data[3]) << 8 | static_cast<unsigned char>(data[4]));
      if (data.size() >= want) break;
    }
    if (!waitReadable(fd, never, deadline)) break;
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // 22 is the TLS handshake content type, and 9 bytes are the record header plus the 4-byte
  // handshake header. A record cut short by the deadline is still returned if it has that much.
  if (data.size() < 9 || data[0] != 22) return {};
  return data.substr(5);
}

}  // namespace ostrell::testing
