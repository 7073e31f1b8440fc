#include "nsca/tls_socket.h"

#include <openssl/err.h>

#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>

// See client.cpp: g++ 12 pairs asio's frame allocation with the sized
// delete and warns, wrongly, at the end of these coroutines.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrell::nsca {

using asio::ip::tcp;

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
  if (::SSL_set_fd(ssl_, sock_.native_handle()) != 1)
    co_return std::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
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
