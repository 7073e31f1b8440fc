/*
 * Makes a fresh P-256 key and self-signed certificate, then plays scripted steps to TLS clients on
 * loopback, one step per complete request. The constructor finishes all set-up before it starts
 * the thread, which from then on only reads the script and the SSL_CTX. The position in the script
 * carries over between connections, so a client that reconnects gets the next step. finish() sets
 * a flag that the thread's waits look at every 50 ms, then joins it.
 */
#include "scripted_https_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace ostrell::testing {
namespace {

// Counted once from the start of serve(), so all connections share it.
constexpr auto kServeLimit = std::chrono::seconds(30);

// Polls in slices of 50 ms so that a change of stop is noticed soon. A hangup or socket error also
// counts as readable; the read that follows then reports it.
bool waitReadable(int fd, const std::atomic<bool>& stop, std::chrono::steady_clock::time_point deadline) {
  while (!stop && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) return true;
  }
  return false;
}

// x serves as issuer and subject because the certificate signs itself. X509_add_ext stores a copy,
// so e is freed here.
void addExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
  }
}

}  // namespace

// Content-Length counts bytes: answer(200, "{}") announces 2.
ScriptedHttpsServer::Step ScriptedHttpsServer::answer(int status, std::string body) {
  return reply("HTTP/1.1 " + std::to_string(status) +
               " Scripted\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
}

ScriptedHttpsServer::ScriptedHttpsServer(std::string name, std::vector<Step> steps) : steps_(std::move(steps)) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), std::rand() & 0x7fffffff);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  // The issuer name is a copy, so the subject must be complete by now.
  X509_set_issuer_name(x, n);
  addExt(x, NID_basic_constraints, "critical,CA:TRUE");
  addExt(x, NID_subject_alt_name, ("DNS:" + name).c_str());
  // The signature covers everything set above; a later change to the certificate would invalidate
  // it.
  X509_sign(x, key, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  // The BIO owns the memory behind data, so the PEM text is copied before the BIO goes.
  certPem_.assign(data, static_cast<size_t>(len));
  BIO_free(b);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The SSL_CTX holds references of its own to both, so ours can be dropped.
  X509_free(x);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  // The zeroed address asks for port 0; getsockname tells which port the kernel chose. On failure
  // no thread starts and port_ stays 0.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    ADD_FAILURE() << "scripted HTTPS server: cannot listen";
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

ScriptedHttpsServer::~ScriptedHttpsServer() {
  // The thread must be joined first: it uses the listening socket and the SSL_CTX until it ends.
  finish();
  if (listenFd_ >= 0) ::close(listenFd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void ScriptedHttpsServer::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> ScriptedHttpsServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void ScriptedHttpsServer::serve() {
  const auto deadline = std::chrono::steady_clock::now() + kServeLimit;
  size_t next = 0;
  while (!stop_ && waitReadable(listenFd_, stop_, deadline)) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    // A failed handshake counts as a connection but uses up no step.
    bool open = SSL_accept(ssl) == 1;
    std::string in;
    while (open && !stop_) {
      // One request: the head, then Content-Length bytes of body.
      size_t headEnd;
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos && open) {
        // Bytes already decrypted sit inside the SSL object, where poll() on the socket cannot see
        // them, so they are asked for first.
        if (SSL_pending(ssl) == 0 && !waitReadable(fd, stop_, deadline)) {
          open = false;
          break;
        }
        char buf[4096];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
          open = false;
        else
          in.append(buf, static_cast<size_t>(n));
      }
      if (!open) break;
      size_t want = 0;
      // Only a header inside this request's head counts; without one the body is taken as empty.
      // The 16 skips the length of "Content-Length: ".
      if (size_t cl = in.find("Content-Length: "); cl != std::string::npos && cl < headEnd)
        want = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
      // The 4 is the blank line's "\r\n\r\n": a head ending at 100 with a body of 87 needs 191
      // bytes.
      while (in.size() < headEnd + 4 + want && open) {
        if (SSL_pending(ssl) == 0 && !waitReadable(fd, stop_, deadline)) {
          open = false;
          break;
        }
        char buf[4096];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
          open = false;
        else
          in.append(buf, static_cast<size_t>(n));
      }
      if (!open) break;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(in.substr(0, headEnd + 4 + want));
      }
      // Bytes beyond this request stay in the buffer as the start of the next one.
      in.erase(0, headEnd + 4 + want);
      // Once the script has run out, a request is still recorded, then the connection closes
      // without an answer.
      const Step step = next < steps_.size() ? steps_[next++] : Step{Step::Cut, {}};
      if (step.kind == Step::Stall) {
        // Read on, answer never, until the client goes or the test ends.
        char buf[4096];
        while (!stop_ && waitReadable(fd, stop_, deadline) && SSL_read(ssl, buf, sizeof buf) > 0) {
        }
        open = false;
        break;
      }
      if (!step.bytes.empty()) SSL_write(ssl, step.bytes.data(), static_cast<int>(step.bytes.size()));
      if (step.kind == Step::Cut) {
        open = false;
        break;
      }
    }
    // No SSL_shutdown comes before this, so the client sees the connection end without a
    // close_notify.
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
  }
}

}  // namespace ostrell::testing
