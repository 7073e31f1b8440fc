/*
 * Sends check results and object creations to the first endpoint that gives a usable answer. The
 * public calls differ in method, path, body and kind; call() does the sending for them and picks
 * the answer's reader by kind. `at_` carries over from one call to the next, so a later call
 * starts at the endpoint that last answered.
 */
#include "icinga/client.h"

#include <fmt/format.h>

#include <cctype>

namespace ostrell::icinga {

std::string Endpoint::text() const {
  return host.find(':') != std::string::npos ? fmt::format("https://[{}]:{}", host, port)
                                             : fmt::format("https://{}:{}", host, port);
}

std::string pathEscape(std::string_view name) {
  std::string out;
  for (char ch : name) {
    // std::isalnum is undefined for negative values, which a plain char may hold; a two-byte "ü"
    // becomes %C3%BC.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '!')
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

Client::Client(asio::any_io_executor ex, ClientSettings s) : s_(std::move(s)), http_(std::move(ex), s_.limits) {}

asio::awaitable<Answer> Client::processCheckResult(CheckResult r) {
  co_return co_await call("POST", "/v1/actions/process-check-result", wireText(checkResultBody(r)), Call::CheckResult);
}

asio::awaitable<Answer> Client::processCheckResultBody(std::string body) {
  co_return co_await call("POST", "/v1/actions/process-check-result", std::move(body), Call::CheckResult);
}

asio::awaitable<Answer> Client::create(CheckResult r, std::vector<std::string> templates, nlohmann::json attrs) {
  const std::string path = r.service.empty() ? "/v1/objects/hosts/" + pathEscape(r.host)
                                             : "/v1/objects/services/" + pathEscape(objectName(r));
  co_return co_await call("PUT", path, wireText(createBody(templates, attrs)), Call::Create);
}

asio::awaitable<Answer> Client::call(std::string method, std::string path, std::string body, Call kind) {
  Answer a;
  if (s_.endpoints.empty()) {
    a.text = "no endpoint";
    co_return a;
  }
  for (size_t tried = 0; tried < s_.endpoints.size(); ++tried) {
    // Wraps round the list: of three endpoints, `at_` 2 and `tried` 1 give endpoint 0.
    const size_t i = (at_ + tried) % s_.endpoints.size();
    const Endpoint& ep = s_.endpoints[i];
    // Path and body are copied, not moved, because the next endpoint may need them again.
    HttpRequest req{method, ep.host, ep.port, s_.serverName, path, body, s_.tls};
    Result<HttpResponse> got = co_await http_.send(std::move(req));
    if (!got)
      a = failedAnswer(got.error());
    else
      a = kind == Call::CheckResult ? readCheckResultAnswer(got->status, got->body)
                                    : readCreateAnswer(got->status, got->body);
    a.endpoint = ep.text();
    // A refusal or an invalid call ends the loop too, since the core has spoken. When all fail,
    // `at_` stays where it was.
    if (a.outcome != Outcome::Failed) {
      at_ = i;
      co_return a;
    }
  }
  co_return a;
}

}  // namespace ostrell::icinga
