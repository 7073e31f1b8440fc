// Answers a real Icinga 2 never gives, from a scripted HTTPS server: none of
// them is ever a delivery, and every wait on them ends.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>

#include "helpers.h"
#include "icinga/client.h"
#include "support/scoped_env.h"
#include "support/scripted_https_server.h"

namespace ostrell::icinga {
namespace {

using ostrell::testing::ScriptedHttpsServer;
using namespace std::chrono_literals;

// Plays one awkward answer at a time to the client and checks that it reports a failure within
// bounds. Each table row gets its own server, loop and client, and afterwards the request the
// server recorded is checked too; the second test destroys a client in the middle of a call. kName
// goes to both the server and the client's serverName, because the certificate check compares
// them.
constexpr const char* kName = "scripted-core";

ClientSettings settingsFor(const ScriptedHttpsServer& srv) {
  ClientSettings s;
  s.endpoints = {{"127.0.0.1", srv.port()}};
  s.serverName = kName;
  auto tls = std::make_shared<TlsSettings>();
  tls->caPem = srv.certPem();
  tls->user = "agent";
  tls->password = "secret";
  s.tls = tls;
  s.limits.connect = 2s;
  // Bounds the entire call and is shorter than the connect limit, so a stalled answer ends after
  // about 1.5 seconds.
  s.limits.whole = 1500ms;
  s.limits.maxBody = 4096;
  return s;
}

CheckResult result() { return {"h", "s", 0, "OK | a=1", "h", 1700000000, 1700000001, 60}; }

TEST(ScriptedAnswers, NoneIsEverADelivery) {
  using S = ScriptedHttpsServer;
  // Two rows come close to a delivery. The overlong answer has the right shape and code 200, and
  // the 4096-byte bound alone turns it down; the one cut in the body promises 100 bytes and sends
  // 23, code 200 among them.
  static const struct {
    const char* name;
    S::Step step;
    const char* text;  // found in the answer's text
  } cases[] = {
      {"a 200 that is not the API's", S::answer(200, "<html>Welcome</html>"),
       "an answer that is not the API's (200): \"<html>Welcome</html>\""},
      {"a 200 with another JSON", S::answer(200, R"({"ok":true})"), "an answer that is not the API's (200)"},
      {"a stalled answer", S::stall(), "Timeout was reached"},
      {"a connection cut in the head", S::cut("HTTP/1.1 200 OK\r\nContent-Len"), ""},
      {"a connection cut in the body",
       S::cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"results\":[{\"code\":200"), ""},
      {"an answer longer than the bound",
       S::answer(200, R"({"results":[{"code":200,"status":")" + std::string(5000, 'x') + R"("}]})"),
       "the answer is longer than 4096 bytes"},
      {"a server error", S::answer(500, "busy"), "the core failed the call (500): \"busy\""},
  };
  ostrell::testing::ScopedEnv noProxy("no_proxy", "127.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpsServer srv(kName, {c.step});
    asio::io_context io;
    Client client(io.get_executor(), settingsFor(srv));
    const auto start = std::chrono::steady_clock::now();
    Answer a = test::run(io, client.processCheckResult(result()));
    EXPECT_EQ(outcomeName(a.outcome), "failed") << a.text;
    EXPECT_NE(a.text.find(c.text), std::string::npos) << a.text;
    // Far above the 1.5 second limit, so a slow machine passes and a hang does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(client.http().inFlight(), 0u);
    srv.finish();
    // One request per row also shows that a failed call is not repeated; the assertion guards the
    // index below.
    ASSERT_EQ(srv.requests().size(), 1u);
    const std::string req = srv.requests()[0];
    EXPECT_EQ(req.rfind("POST /v1/actions/process-check-result HTTP/1.1\r\n", 0), 0u) << req;
    EXPECT_NE(req.find("\r\nHost: scripted-core:"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nAuthorization: Basic YWdlbnQ6c2VjcmV0\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nAccept: application/json\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\"service\":\"h!s\""), std::string::npos) << req;
  }
}

TEST(ScriptedAnswers, ACallDroppedInFlightLeavesNothingBehind) {
  ostrell::testing::ScopedEnv noProxy("no_proxy", "127.0.0.1");
  ScriptedHttpsServer srv(kName, {ScriptedHttpsServer::stall()});
  asio::io_context io;
  {
    // The inner block ends before io does, so the client is destroyed while its coroutine is still
    // suspended on the stalled server.
    Client client(io.get_executor(), settingsFor(srv));
    asio::co_spawn(io, client.processCheckResult(result()), [](std::exception_ptr, Answer) {});
    // The loop must run until the request has reached the server; otherwise the client would be
    // dropped before anything was in flight. Five seconds bound the wait.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (srv.requests().empty() && std::chrono::steady_clock::now() < end) io.run_one_for(50ms);
    ASSERT_EQ(srv.requests().size(), 1u);
    EXPECT_EQ(client.http().inFlight(), 1u);
  }
  // The client went with its call in flight; the loop's end frees the call.
  io.stop();
}

}  // namespace
}  // namespace ostrell::icinga
