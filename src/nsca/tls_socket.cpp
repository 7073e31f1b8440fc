#include "nsca/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <cstdint>

// See client.cpp: g++ 12 pairs asio's frame allocation with the sized
// delete and warns, wrongly, at the end of these coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::nsca {

using asio::ip::tcp;

namespace {

// OpenSSL's socket BIO sends with write(), so a record sent to a peer that
// has reset the connection (a fatal alert after the server stopped, say)
// raises SIGPIPE, whose default ends the agent. This BIO is the socket BIO
// with send(MSG_NOSIGNAL): the write fails with EPIPE and the session fails
// like any other. The process keeps SIGPIPE's default disposition, which is
// what checks start with. The descriptor belongs to the asio socket.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(::BIO_get_data(b))); }

int sockWrite(BIO* b, const char* buf, int len) {
  const ssize_t n = ::send(fdOf(b), buf, static_cast<size_t>(len), MSG_NOSIGNAL);
  ::BIO_clear_retry_flags(b);
  if (n < 0 && ::BIO_sock_should_retry(-1)) ::BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int sockRead(BIO* b, char* buf, int len) {
  if (buf == nullptr) return 0;
  const ssize_t n = ::recv(fdOf(b), buf, static_cast<size_t>(len), 0);
  ::BIO_clear_retry_flags(b);
  if (n < 0 && ::BIO_sock_should_retry(-1)) ::BIO_set_retry_read(b);
  // OpenSSL asks BIO_CTRL_EOF to tell a peer's end without close
  // notification from a failed read.
  if (n == 0) ::BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

long sockCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_C_GET_FD:
      if (ptr != nullptr) *static_cast<int*>(ptr) = fdOf(b);
      return fdOf(b);
    case BIO_CTRL_EOF:
      return ::BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      return 0;
  }
}

int sockCreate(BIO* b) {
  ::BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* noSigpipeSocket() {
  static BIO_METHOD* const m = [] {
    const int type = ::BIO_get_new_index();
    if (type == -1) return static_cast<BIO_METHOD*>(nullptr);
    BIO_METHOD* meth = ::BIO_meth_new(type | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket, no SIGPIPE");
    if (meth == nullptr) return meth;
    ::BIO_meth_set_write(meth, sockWrite);
    ::BIO_meth_set_read(meth, sockRead);
    ::BIO_meth_set_ctrl(meth, sockCtrl);
    ::BIO_meth_set_create(meth, sockCreate);
    return meth;
  }();
  return m;
}

// A BIO on `fd` that never raises SIGPIPE; null when OpenSSL is out of memory.
BIO* newSocketBio(int fd) {
  const BIO_METHOD* m = noSigpipeSocket();
  if (m == nullptr) return nullptr;
  BIO* b = ::BIO_new(m);
  if (b != nullptr) ::BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  return b;
}

}  // namespace

TlsSocket::TlsSocket(const asio::any_io_executor& ex, SSL_CTX* ctx) : sock_(ex), ssl_(::SSL_new(ctx)) {
  if (!ssl_) return;
  // Connections wait for replies most of their life: no buffers meanwhile.
  ::SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  // Whole socket reads instead of a record header and then its body.
  ::SSL_set_read_ahead(ssl_, 1);
}

TlsSocket::~TlsSocket() {
  if (ssl_) ::SSL_free(ssl_);
}

// Calls `op` until OpenSSL is done, waiting for the socket whenever OpenSSL
// wants to read or write and cannot.
template <class Op>
asio::awaitable<std::error_code> TlsSocket::drive(Op op, int& result) {
  for (;;) {
    ::ERR_clear_error();
    errno = 0;
    result = op();
    const int sslErr = ::SSL_get_error(ssl_, result);
    std::error_code ec;
    switch (sslErr) {
      case SSL_ERROR_NONE:
        co_return ec;
      case SSL_ERROR_WANT_READ:
        co_await sock_.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        continue;
      case SSL_ERROR_WANT_WRITE:
        co_await sock_.async_wait(tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return ec;
        continue;
      case SSL_ERROR_ZERO_RETURN:
        co_return asio::error::eof;
      case SSL_ERROR_SYSCALL: {
        const int sysErr = errno;
        if (const unsigned long e = ::ERR_get_error())
          co_return std::error_code(static_cast<int>(e), asio::error::get_ssl_category());
        if (sysErr != 0) co_return std::error_code(sysErr, asio::error::get_system_category());
        co_return asio::ssl::error::stream_truncated;
      }
      case SSL_ERROR_SSL: {
        const unsigned long e = ::ERR_get_error();
        if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) co_return asio::ssl::error::stream_truncated;
        co_return std::error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
      default:
        co_return asio::ssl::error::unexpected_result;
    }
  }
}

asio::awaitable<std::error_code> TlsSocket::handshake() {
  BIO* bio = newSocketBio(sock_.native_handle());
  if (bio == nullptr) co_return std::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  ::SSL_set_bio(ssl_, bio, bio);  // one reference, taken by the connection
  int r = 0;
  co_return co_await drive([this] { return ::SSL_connect(ssl_); }, r);
}

asio::awaitable<std::error_code> TlsSocket::write(std::string_view data) {
  // Without partial writes OpenSSL takes all of it or nothing, and a retry
  // must offer the same bytes.
  while (!data.empty()) {
    const int len = static_cast<int>(std::min<size_t>(data.size(), INT_MAX));
    int r = 0;
    if (auto ec = co_await drive([&] { return ::SSL_write(ssl_, data.data(), len); }, r)) co_return ec;
    data.remove_prefix(static_cast<size_t>(r));
  }
  co_return std::error_code();
}

asio::awaitable<std::error_code> TlsSocket::readSome(char* buf, size_t size, size_t& n) {
  n = 0;
  const int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
  int r = 0;
  std::error_code ec = co_await drive([&] { return ::SSL_read(ssl_, buf, len); }, r);
  if (!ec && r > 0) n = static_cast<size_t>(r);
  co_return ec;
}

asio::awaitable<std::error_code> TlsSocket::shutdown() {
  int r = 0;
  // 0: ours is sent and the peer's has not come, which is all we wait for.
  co_return co_await drive(
      [this] {
        const int done = ::SSL_shutdown(ssl_);
        return done == 0 ? 1 : done;
      },
      r);
}

}  // namespace ostrell::nsca

#pragma GCC diagnostic pop
