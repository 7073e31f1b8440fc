#pragma once
// Icinga 2's API for one destination: its endpoints (the masters of a
// zone, tried in order), what its requests trust and prove, and the calls
// the agent makes: a passive check result and the creation of a missing
// object. Each call is one value back (`Answer`), never an exception.
//
// The client stays on the endpoint that answers; a call whose road fails
// (`Outcome::Failed`) is tried on each other endpoint in turn, once, before
// its answer is the last endpoint's failure. Owned by its destination, with
// its HTTP client and the connections kept open in it. Loop thread only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "icinga/answer.h"
#include "icinga/check_result.h"
#include "icinga/http.h"

namespace ostrell::icinga {

struct Endpoint {
  std::string host;
  uint16_t port = 0;
  std::string text() const;  // "https://host:port"
};

struct ClientSettings {
  std::vector<Endpoint> endpoints;
  // The name the core's certificate carries when it is not the host
  // dialled (an Icinga node name); empty: each endpoint's host.
  std::string serverName;
  std::shared_ptr<const TlsSettings> tls;
  HttpLimits limits;
};

class Client {
 public:
  Client(asio::any_io_executor ex, ClientSettings s);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POST /v1/actions/process-check-result.
  // Coroutines: the arguments are taken by value, so a call may outlive
  // what the caller passed.
  asio::awaitable<Answer> processCheckResult(CheckResult r);
  // The same call with its body made already (`wireText(checkResultBody())`):
  // a result kept in the spool goes out as it was made.
  asio::awaitable<Answer> processCheckResultBody(std::string body);
  // PUT /v1/objects/services/HOST!NAME (or /v1/objects/hosts/HOST for a
  // result without a service) from `templates`, with `attrs`. An object
  // that exists already counts as made.
  asio::awaitable<Answer> create(CheckResult r, std::vector<std::string> templates, nlohmann::json attrs);

  // The endpoint in use: its place in the list.
  size_t at() const { return at_; }
  const Endpoint& current() const { return s_.endpoints[at_]; }
  HttpClient& http() { return http_; }

 private:
  enum class Call { CheckResult, Create };
  asio::awaitable<Answer> call(std::string method, std::string path, std::string body, Call kind);

  ClientSettings s_;
  HttpClient http_;
  size_t at_ = 0;
};

// An object name for a URL's path: every byte but the unreserved ones and
// '!' percent-encoded.
std::string pathEscape(std::string_view name);

}  // namespace ostrell::icinga
