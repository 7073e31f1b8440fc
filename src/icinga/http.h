#pragma once
// An HTTPS client on the agent's loop: libcurl's multi-socket interface, its
// sockets waited on by the loop's reactor and its timeouts on one loop timer,
// so a request costs no thread and the loop never blocks on the network.
// Connections stay open between requests in libcurl's cache (at most
// `HttpLimits::perHost` to one endpoint) and are reused by later requests.
//
// What each request trusts is its own (`TlsSettings`): the CA given, never
// the system store unless asked; the name to verify; a client certificate
// and key or a user and password. Proxies come from `https_proxy` and
// `no_proxy` as libcurl reads them (nothing here sets a proxy). Every wait is
// bounded: the connection (`connect`), the whole request (`whole`), the
// answer's size (`maxBody`).
//
// The client owns the multi handle, the easy handle of each request in
// flight and the loop's watch of each socket; libcurl owns the sockets.
// A request's coroutine may be dropped at any point: its handle leaves the
// multi handle with it. The client outlives the calls it runs, as an asio
// object outlives its operations. Loop thread only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace ostrell::icinga {

inline constexpr std::string_view kHttpTag = "icinga.http";

struct HttpLimits {
  std::chrono::milliseconds connect{10'000};  // TCP and TLS handshake
  std::chrono::milliseconds whole{30'000};    // from the start of a request to the last byte of its answer
  size_t maxBody = 1 << 20;                   // a longer answer fails the request
  long perHost = 4;                           // kept-open connections to one endpoint
};

// What a request trusts and how it proves who it is. Shared by the requests
// of one destination; the secrets are never logged.
struct TlsSettings {
  std::string caPem;      // the CA that signed the core's certificate
  bool systemCA = false;  // the system's trust store besides caPem
  std::string certPem;    // a client certificate (chain), with keyPem
  std::string keyPem;
  std::string user;  // else basic authentication, with password
  std::string password;
};

struct HttpRequest {
  std::string method = "POST";  // "POST", "PUT", "GET"
  std::string host;             // dialled
  uint16_t port = 0;
  // The name the server's certificate must carry; empty: `host`. The
  // request goes to this name while its connection goes to host:port.
  std::string serverName;
  std::string path;  // "/v1/actions/process-check-result"
  std::string body;  // JSON; empty: none
  std::shared_ptr<const TlsSettings> tls;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// A request that got no answer: the error's code is libcurl's, its text
// names the endpoint and libcurl's own words ("https://m1:5665: Timeout
// was reached: Operation timed out after 30001 milliseconds ...").
class HttpClient {
 public:
  HttpClient(asio::any_io_executor ex, HttpLimits limits = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  asio::awaitable<Result<HttpResponse>> send(HttpRequest req);

  // Requests in flight and sockets watched, for tests.
  size_t inFlight() const;
  size_t socketsWatched() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Whether an error from send() is libcurl's `code`, for callers that tell
// kinds apart (a timeout, a certificate the CA did not sign).
bool isCurlError(const Error& e, int code);

}  // namespace ostrell::icinga
