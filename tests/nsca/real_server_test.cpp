// Sessions against Debian's nsca-ng.
#include <gtest/gtest.h>

#include "helpers.h"
#include "log/capture_target.h"
#include "support/captured_log.h"
#include "support/nsca_ng_server.h"

namespace ostrell::nsca {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::NscaNgServer;
using test::connect;
using test::quick;
using test::run;

// Runs the client through sessions against a live nsca-ng server and compares what the server
// recorded with the exact text expected. Every test starts its own server and takes the port and
// key from it, so no state passes from one test to another. A session goes connect, PushLine, then
// in some tests Quit. An acknowledged push may not be readable in lines() yet, so a test that
// expects results calls waitForLines first.
struct Captured {
  log::Logger logger{true};
  // Members are initialised in declaration order, so logger has to stay above cap, whose
  // initialiser uses it.
  log::CaptureTarget* cap = testing::captureLog(logger);
};

TEST(RealServer, ServiceResultWorkedExample) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  asio::io_context io;
  // Declared before the client, so the logger is destroyed after it; the client still logs through
  // it in PushLine and Quit.
  Captured log;
  auto c = connect(io, "127.0.0.1", srv->port(), "any-id", srv->psk, quick(), &log.logger);
  ASSERT_TRUE(c) << c.error().msg;
  Result<> ack =
      run(io, (*c)->PushLine(test::svcLine("disk-root", GetSvcStateCode(1),
                                           "DISK WARNING - free space: / 812 MB (9%)\n\tinode use 71%\r\n")));
  ASSERT_TRUE(ack) << ack.error().msg;
  Result<> q = run(io, (*c)->Quit());
  EXPECT_TRUE(q);
  ASSERT_TRUE(srv->waitForLines(1, 5s)) << srv->serverLog();
  // The line feed and tab inside the output arrive as the two-character escapes \n and \t, which
  // keeps one result on one line, while the CR LF at its end is dropped. The clock is the helper's
  // default, as the call passes none.
  EXPECT_EQ(srv->lines()[0],
            "[1700000000] PROCESS_SERVICE_CHECK_RESULT;node-a1;disk-root;1;"
            "DISK WARNING - free space: / 812 MB (9%)\\n\\tinode use 71%");
  std::string id = (*c)->sessIdText();
  EXPECT_TRUE(
      log.cap->has(log::Severity::Debug, "send_nsca.Client.PushLine: Sending PUSH for '" + id + "': [1700000000]"));
  EXPECT_TRUE(log.cap->has(log::Severity::Debug,
                           "send_nsca.Client.PushLine: Successfully sent a PUSH for '" + id + "'. OK: true"));
  EXPECT_TRUE(
      log.cap->has(log::Severity::Debug, "send_nsca.Client.Quit: Successfully sent QUIT for '" + id + "'. OK: true"));
  // The server saw our greeting with this session's identifier.
  EXPECT_NE(srv->serverLog().find(id), std::string::npos) << srv->serverLog();
}

TEST(RealServer, HostResultWorkedExample) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  asio::io_context io;
  auto c = connect(io, "127.0.0.1", srv->port(), "any-id", srv->psk);
  ASSERT_TRUE(c) << c.error().msg;
  Result<> ack = run(io, (*c)->PushLine(test::hostLine("gateway-02", GetHostStateCode(2),
                                                       "PING CRITICAL - Packet loss = 100%", 1700000060)));
  ASSERT_TRUE(ack) << ack.error().msg;
  EXPECT_TRUE(run(io, (*c)->Quit()));
  ASSERT_TRUE(srv->waitForLines(1, 5s)) << srv->serverLog();
  // The host form has no service field: host, state and output follow the command name. The clock
  // is the one passed above.
  EXPECT_EQ(srv->lines()[0], "[1700000060] PROCESS_HOST_CHECK_RESULT;gateway-02;2;PING CRITICAL - Packet loss = 100%");
}

TEST(RealServer, WrongKeyOrIdentityFailsTheHandshake) {
  NscaNgServer::Options opts;
  NscaNgServer::Identity only;
  // With this as the only identity configured, any other name is unknown to the server.
  only.name = "checker";
  opts.identities.push_back(only);
  auto srv = NscaNgServer::start(opts);
  ASSERT_TRUE(srv);
  // The handshake's error names the likely cause in the agent's own terms.
  static const struct {
    const char* name;
    std::string id;
    // Each case gets one thing wrong: the first a known identity with a bad key, the second the
    // right key under an unknown name. That ties each hint to its own cause.
    bool rightKey;
    std::string hint;
  } cases[] = {
      {"wrong key", "checker", false,
       " (the server did not take the key: PSK must be the server's password for identity 'checker')"},
      {"unknown identity", "stranger", true,
       " (the server knows no identity 'stranger': AuthID, or NscaNgID when AuthID is unset, must be one of the "
       "server's authorized identities)"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto cl = connect(io, "127.0.0.1", srv->port(), c.id, c.rightKey ? srv->psk : "wrong-key");
    ASSERT_FALSE(cl) << c.name;
    // Only the start and the end of the message are pinned; the text between them may vary.
    EXPECT_NE(cl.error().msg.find("nsca: TLS handshake with 127.0.0.1:" + std::to_string(srv->port())),
              std::string::npos)
        << c.name << ": " << cl.error().msg;
    EXPECT_TRUE(cl.error().msg.ends_with(c.hint)) << c.name << ": " << cl.error().msg;
  }
  EXPECT_TRUE(srv->lines().empty());
}

TEST(RealServer, UnauthorizedHostOrServiceIsRejected) {
  NscaNgServer::Options opts;
  NscaNgServer::Identity limited;
  limited.name = "web";
  limited.hosts = {"www.*"};
  limited.services = {"http@www.*"};
  limited.commands = {};
  opts.identities.push_back(limited);
  auto srv = NscaNgServer::start(opts);
  ASSERT_TRUE(srv);

  static const struct {
    const char* name;
    bool host;
    std::string target;
  } cases[] = {{"host not allowed", true, "db-01"}, {"service not allowed", false, "disk"}};
  for (const auto& tc : cases) {
    // A new connection for each case, so one refusal cannot influence the next.
    asio::io_context io;
    auto c = connect(io, "127.0.0.1", srv->port(), "web", srv->psk);
    ASSERT_TRUE(c) << c.error().msg;
    // The host case fails on its name, db-01. The service case uses the host www-1, which fits the
    // host part of the pattern, so disk alone causes the refusal.
    Result<> ack = run(io, (*c)->PushLine(tc.host ? test::hostLine(tc.target, 0, "up")
                                                  : test::svcLine(tc.target, 0, "ok", 1700000000, "www-1")));
    ASSERT_FALSE(ack) << tc.name;
    EXPECT_EQ(ack.error().tag, kNscaTag) << tc.name;
    EXPECT_EQ(ack.error().code, Refused) << tc.name;  // a FAIL for the result itself
    EXPECT_EQ(ack.error().msg, "You're not authorized") << tc.name;
  }
  // An allowed one still passes on the same server.
  asio::io_context io;
  auto c = connect(io, "127.0.0.1", srv->port(), "web", srv->psk);
  ASSERT_TRUE(c);
  Result<> ack = run(io, (*c)->PushLine(test::svcLine("http", 0, "ok", 1700000000, "www-1")));
  EXPECT_TRUE(ack) << ack.error().msg;
  ASSERT_TRUE(srv->waitForLines(1, 5s)) << srv->serverLog();
  // Exactly one line also shows that neither refused result was recorded.
  EXPECT_EQ(srv->lines().size(), 1u);
}

// Several results in one session, and a refused one in the middle of them
// that does not end it.
TEST(RealServer, OneSessionCarriesSeveralLinesPastARefusal) {
  NscaNgServer::Options opts;
  NscaNgServer::Identity web;
  web.name = "web";
  web.hosts = {"www.*"};
  web.services = {".*@www.*"};
  web.commands = {};
  opts.identities.push_back(web);
  auto srv = NscaNgServer::start(opts);
  ASSERT_TRUE(srv);
  asio::io_context io;
  auto c = connect(io, "127.0.0.1", srv->port(), "web", srv->psk);
  ASSERT_TRUE(c) << c.error().msg;
  static const struct {
    const char* line;
    bool refused;
  } cases[] = {
      {"[1700000000] PROCESS_HOST_CHECK_RESULT;www-1;0;up\n", false},
      {"[1700000001] PROCESS_HOST_CHECK_RESULT;db-01;0;up\n", true},
      {"[1700000002] PROCESS_SERVICE_CHECK_RESULT;www-1;http;0;ok\n", false},
  };
  for (const auto& tc : cases) {
    Result<> a = run(io, (*c)->PushLine(tc.line));
    EXPECT_EQ(!a, tc.refused) << tc.line;
    // The error is read only after a failed push, and it has to be a refusal of the result, not a
    // failed session.
    EXPECT_EQ(!a && isRefusal(a.error()), tc.refused) << tc.line;
  }
  EXPECT_TRUE(run(io, (*c)->Quit()));
  ASSERT_TRUE(srv->waitForLines(2, 5s)) << srv->serverLog();
  // The clocks tell the lines apart: 1700000001, the refused one, is missing, and the other two
  // keep their order.
  EXPECT_EQ(srv->lines(), (std::vector<std::string>{"[1700000000] PROCESS_HOST_CHECK_RESULT;www-1;0;up",
                                                    "[1700000002] PROCESS_SERVICE_CHECK_RESULT;www-1;http;0;ok"}));
}

TEST(RealServer, KeylogLineIsLoggedWhenAsked) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  for (bool keylog : {false, true}) {
    asio::io_context io;
    // A new capture in each round, so the count below sees this connection's lines only.
    Captured log;
    auto c = connect(io, "127.0.0.1", srv->port(), "id", srv->psk, quick(), &log.logger, keylog);
    ASSERT_TRUE(c) << c.error().msg;
    std::string want = "KEYLOG_" + (*c)->sessIdText() + ": CLIENT_RANDOM ";
    EXPECT_EQ(log.cap->has(log::Severity::Debug, want), keylog);
    if (keylog) {
      auto lines = log.cap->lines();
      // Nothing has been pushed yet, so the key log line is the only one the connection has
      // logged.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].text.back(), '\n');
      // After the prefix come the 32-byte client random as 64 hex digits, a space, the 48-byte
      // master secret as 96 hex digits and a line feed, 162 characters in all.
      EXPECT_EQ(lines[0].text.size(), want.size() + 64 + 1 + 96 + 1);
    }
  }
}

}  // namespace
}  // namespace ostrell::nsca
