#pragma once
// One TLS connection straight on a non-blocking socket: OpenSSL reads and
// writes the descriptor itself (through a socket BIO that sends with
// MSG_NOSIGNAL, so a reset connection fails a write instead of raising
// SIGPIPE), and the loop is asked only to wait until the socket is ready for
// what OpenSSL wants next. asio's own TLS stream copies
// every record through a pair of memory buffers and four record-sized
// buffers of its own per connection; for a session of five short exchanges
// that machinery cost more than the cryptography.
//
// Errors read as asio's TLS stream words them: an end without the peer's
// close notification is asio::ssl::error::stream_truncated, a clean end
// asio::error::eof, an OpenSSL failure its error in asio's SSL category.
// Loop thread only.

#include <openssl/ssl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace ostrell::nsca {

class TlsSocket {
 public:
  // A connection for `ctx`; native_handle() is null when OpenSSL could not
  // make one (it is out of memory).
  TlsSocket(const asio::any_io_executor& ex, SSL_CTX* ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  asio::ip::tcp::socket& socket() { return sock_; }
  SSL* native_handle() { return ssl_; }

  // Each op below ends when OpenSSL is done or fails; socket().cancel()
  // ends a wait with operation_aborted.
  // The client handshake, on the connected socket.
  asio::awaitable<std::error_code> handshake();
  // All of `data`.
  asio::awaitable<std::error_code> write(std::string_view data);
  // Up to `size` bytes into `buf`; `n` is how many came.
  asio::awaitable<std::error_code> readSome(char* buf, size_t size, size_t& n);
  // Sends our close notification; never waits for the peer's.
  asio::awaitable<std::error_code> shutdown();

 private:
  template <class Op>
  asio::awaitable<std::error_code> drive(Op op, int& result);

  asio::ip::tcp::socket sock_;
  SSL* ssl_;
};

}  // namespace ostrell::nsca
