// The Icinga 2 sender's road on answers from a scripted HTTPS server: what
// a real core never gives (a 200 that is not the API's, a stalled answer,
// a cut) is never a delivery but a failed road, which the router queues;
// and CreateMissing's creation is made once per object, its result sent
// again once, however the core answers.

#include "deliver/api_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>

#include "support/scoped_env.h"
#include "support/scripted_https_server.h"

namespace ostrell::deliver {
namespace {

using ostrell::testing::ScriptedHttpsServer;
using S = ScriptedHttpsServer;
using namespace std::chrono_literals;

// Given both to the scripted server and to the client as serverName, so the two sides agree on a
// name although the connection goes to 127.0.0.1.
constexpr const char* kName = "scripted-core";
const std::string kNoObject = R"({"error":404,"status":"No objects found."})";
const std::string kDelivered = R"({"results":[{"code":200,"status":"Successfully processed check result."}]})";
const std::string kCreated = R"({"results":[{"code":200,"status":"Object was created"}]})";

// Needs a server that already exists, since the port and the certificate to trust are taken from
// it; settings made for one server do not fit another.
icinga::ClientSettings settingsFor(const ScriptedHttpsServer& srv) {
  icinga::ClientSettings s;
  s.endpoints = {{"127.0.0.1", srv.port()}};
  s.serverName = kName;
  auto tls = std::make_shared<icinga::TlsSettings>();
  tls->caPem = srv.certPem();
  tls->user = "agent";
  tls->password = "secret";
  s.tls = tls;
  s.limits.connect = 2s;
  // Ends the stalled answer by the sender's own limit, well before sendOn runs out of turns.
  s.limits.whole = 1500ms;
  return s;
}

// Runs the coroutine on the calling thread, one handler at a time, for at most 200 turns of up to
// 100 ms, so about 20 s. restart() is needed for a second send on the same context: once it has
// run out of work it counts as stopped, and run_one_for would return at once.
Delivery sendOn(asio::io_context& io, ApiSender& sender, std::string line) {
  auto fut = asio::co_spawn(io, sender.send(std::move(line)), asio::use_future);
  io.restart();
  for (int i = 0; i < 200 && fut.wait_for(0s) != std::future_status::ready; ++i) io.run_one_for(100ms);
  return fut.get();
}

const std::string kLine =
    apiLine(1700000001, R"({"exit_status":0,"plugin_output":"OK","service":"h!s","type":"Service"})");

// The key "h!s" must match the service named in kLine, or the sender would find no attributes for
// the object it is to create.
std::shared_ptr<Creation> creation() {
  auto c = std::make_shared<Creation>();
  c->templates = {"site-generic"};
  c->attrs["h!s"] = {{"check_command", "dummy"}};
  return c;
}

TEST(ApiSender, AnswersTheCoreNeverGivesAreAFailedRoad) {
  // The cut answer promises 100 bytes and ends after 23, just past a "code":200. Neither that
  // fragment nor the 200 in the status line may count as a delivery.
  const struct {
    const char* name;
    S::Step step;
  } cases[] = {
      {"a 200 that is not the API's", S::answer(200, "<html>Welcome</html>")},
      {"a stalled answer", S::stall()},
      {"a connection cut in the body",
       S::cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"results\":[{\"code\":200")},
  };
  // Keeps a proxy set in the environment from being used for the loopback address.
  ostrell::testing::ScopedEnv noProxy("no_proxy", "127.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpsServer srv(kName, {c.step});
    asio::io_context io;
    log::Logger logger{true};
    ApiSender sender(io.get_executor(), Dest{"https://127.0.0.1", 0, "agent"}, settingsFor(srv), logger);
    const Delivery d = sendOn(io, sender, kLine);
    EXPECT_EQ(fateText(d.fate), "failed");
    ASSERT_TRUE(d.err);
    EXPECT_FALSE(d.err->text().empty());
    srv.finish();
  }
}

// A 404 for the result leads to a PUT, and a successful PUT to one more send. With 404, 200, 404
// the second send settles the fate as rejected after three requests. A PUT answered 403 or 503
// ends the attempt after two, as refused or failed, without sending the result again.
TEST(ApiSender, CreateMissingCreatesOnceAndSendsAgainOnce) {
  const struct {
    const char* name;
    std::vector<S::Step> steps;
    const char* fate;
    const char* err;  // part of the text; "" for none
    size_t requests;  // the calls made
  } cases[] = {
      {"created, then taken",
       {S::answer(404, kNoObject), S::answer(200, kCreated), S::answer(200, kDelivered)},
       "delivered",
       "",
       3},
      {"created, still unknown",
       {S::answer(404, kNoObject), S::answer(200, kCreated), S::answer(404, kNoObject)},
       "rejected",
       "rejected: the service was created but the core still has no such service",
       3},
      {"the creation refused",
       {S::answer(404, kNoObject), S::answer(403, R"({"error":403,"status":"No permission."})")},
       "refused",
       "could not create the service from template site-generic: the API user may not do this (403)",
       2},
      {"the creation's road failed", {S::answer(404, kNoObject), S::answer(503, "starting")}, "failed", "(503)", 2},
  };
  ostrell::testing::ScopedEnv noProxy("no_proxy", "127.0.0.1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpsServer srv(kName, c.steps);
    asio::io_context io;
    log::Logger logger{true};
    // Each row has its own sender, because a sender remembers the objects it has made and would
    // skip the PUT for "h!s" in a later row.
    ApiSender sender(io.get_executor(), Dest{"https://127.0.0.1", 0, "agent"}, settingsFor(srv), logger);
    sender.creating(creation());
    const Delivery d = sendOn(io, sender, kLine);
    EXPECT_EQ(fateText(d.fate), c.fate) << (d.err ? d.err->text() : "");
    if (*c.err) {
      ASSERT_TRUE(d.err);
      EXPECT_THAT(d.err->text(), ::testing::HasSubstr(c.err));
    }
    srv.finish();
    // Stops the test on a wrong count, so that the index below is within range.
    ASSERT_EQ(srv.requests().size(), c.requests);
    if (c.requests >= 2) {
      // Request 0 is the result itself and request 1 the creation. rfind with position 0 matches
      // at the very start, which checks method, path and version together.
      EXPECT_EQ(srv.requests()[1].rfind("PUT /v1/objects/services/h!s HTTP/1.1\r\n", 0), 0u) << srv.requests()[1];
      EXPECT_NE(srv.requests()[1].find(R"({"attrs":{"check_command":"dummy"},"templates":["site-generic"]})"),
                std::string::npos)
          << srv.requests()[1];
    }
  }
}

// An object made and still unknown is not made again: the next result is
// rejected on the core's first answer.
TEST(ApiSender, AnObjectMadeIsNeverMadeAgain) {
  ostrell::testing::ScopedEnv noProxy("no_proxy", "127.0.0.1");
  // The first result uses three answers (404, created, 404) and the second uses the last 404. A
  // repeated PUT would break the count of four.
  ScriptedHttpsServer srv(kName, {S::answer(404, kNoObject), S::answer(200, kCreated), S::answer(404, kNoObject),
                                  S::answer(404, kNoObject)});
  asio::io_context io;
  log::Logger logger{true};
  // Both results go through this one sender, as the memory of what was made lives in it.
  ApiSender sender(io.get_executor(), Dest{"https://127.0.0.1", 0, "agent"}, settingsFor(srv), logger);
  sender.creating(creation());
  EXPECT_EQ(fateText(sendOn(io, sender, kLine).fate), "rejected");
  const Delivery d = sendOn(io, sender, kLine);
  EXPECT_EQ(fateText(d.fate), "rejected");
  ASSERT_TRUE(d.err);
  // The second result meets a plain 404, yet its error still tells that the service was created
  // earlier.
  EXPECT_THAT(d.err->text(), ::testing::HasSubstr("was created but"));
  srv.finish();
  EXPECT_EQ(srv.requests().size(), 4u);
}

// The name is split at the first "!", so "h!a!b" gives host "h" and service "a!b". A host body
// leaves the service empty and sets the host flag.
TEST(ApiSender, NamedIn) {
  const struct {
    const char* body;
    const char* host;
    const char* service;
    bool isHost;
  } cases[] = {
      {R"({"service":"h!s","type":"Service"})", "h", "s", false},
      {R"({"service":"h!a!b","type":"Service"})", "h", "a!b", false},
      {R"({"host":"h","type":"Host"})", "h", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto n = namedIn(c.body);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->object.host, c.host);
    EXPECT_EQ(n->object.service, c.service);
    EXPECT_EQ(n->host, c.isHost);
  }
  // Covers empty text, JSON that is not an object, a service without "!", a service that is not a
  // string, and JSON cut short; each gives no name.
  for (const char* bad : {"", "[1]", R"({"service":"no-bang"})", R"({"service":1})", "{"}) EXPECT_FALSE(namedIn(bad));
}

}  // namespace
}  // namespace ostrell::deliver
