// Sessions against a scripted TLS-PSK server: every reply form, the limits
// and the misbehaviours a real server does not produce on demand.
#include <gtest/gtest.h>

#include "helpers.h"
#include "log/capture_target.h"
#include "nsca/client.h"
#include "nsca/text.h"
#include "support/captured_log.h"
#include "support/scripted_tls_server.h"

namespace ostrell::nsca {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::HelloCatcher;
using ostrell::testing::ScriptedTlsServer;
using test::quick;
using test::run;

using Steps = std::vector<ScriptedTlsServer::Step>;
ScriptedTlsServer::Step R(std::string s) { return ScriptedTlsServer::reply(std::move(s)); }

struct Session {
  ScriptedTlsServer srv;
  asio::io_context io;
  log::Logger logger{true};
  log::CaptureTarget* cap;
  Result<std::unique_ptr<Client>> client;

  explicit Session(ScriptedTlsServer::Options o, ClientOptions copts = quick()) : srv(std::move(o)) {
    cap = testing::captureLog(logger);
    client = test::connect(io, "127.0.0.1", srv.port(), "ostrell-test", "scripted-secret", std::move(copts), &logger);
  }
  Client& c() { return **client; }
  // A host result on a fresh session, as the agent sends one.
  Result<> push(int64_t clock = 1700000000) {
    return run(io, c().PushLine(test::hostLine("gateway-02", 2, "PING CRITICAL - Packet loss = 100%", clock)));
  }
};

ScriptedTlsServer::Options script(Steps steps) {
  ScriptedTlsServer::Options o;
  o.steps = std::move(steps);
  return o;
}

TEST(Session, WireBytesOfAWholeSession) {
  Session s(script({R("MOIN 1\r\n"), R("OKAY\r\n"), R("OKAY\r\n"), R("OKAY\r\n")}));
  ASSERT_TRUE(s.client) << s.client.error().msg;
  Result<> a = s.push(1700000060);
  EXPECT_TRUE(a);
  Result<> q = run(s.io, s.c().Quit());
  EXPECT_TRUE(q);
  s.srv.finish();
  std::string id = s.c().sessIdText();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  std::vector<std::string> want = {
      "MOIN 1 " + id + "\r\n", "PUSH 87\r\n",
      "[1700000060] PROCESS_HOST_CHECK_RESULT;gateway-02;2;PING CRITICAL - Packet loss = 100%\n", "QUIT\r\n"};
  EXPECT_EQ(s.srv.received(), want);
  EXPECT_EQ(want[0].size(), 45u);
  EXPECT_EQ(s.srv.identitySeen(), "ostrell-test");
}

TEST(Session, ServerRejectionAtEachStep) {
  for (std::string prefix : {"FAIL ", "BAIL "}) {
    for (size_t step = 0; step < 4; ++step) {
      SCOPED_TRACE(prefix + "at step " + std::to_string(step));
      Steps steps = {R("MOIN 1\r\n"), R("OKAY\r\n"), R("OKAY\r\n"), R("OKAY\r\n")};
      steps[step] = R(prefix + "no thanks\r\n");
      Session s(script(steps));
      ASSERT_TRUE(s.client) << s.client.error().msg;
      Result<> a = s.push();
      errType kind = prefix == "FAIL " ? ServerError : ServerFatal;
      if (step < 3) {
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().msg, "no thanks");
        EXPECT_EQ(a.error().tag, kNscaTag);
        // A FAIL to the push line or the line refuses the result; to the greeting, the session.
        EXPECT_EQ(a.error().code, kind == ServerError && step > 0 ? Refused : kind);
        EXPECT_TRUE(s.cap->has(
            log::Severity::Error,
            "send_nsca.Client.PushLine: Received error when sending PUSH for '" + s.c().sessIdText() + "': no thanks"));
        s.srv.finish();
        EXPECT_EQ(s.srv.received().size(), step + 1);  // nothing more was sent after the refusal
        continue;
      }
      EXPECT_TRUE(a);
      Result<> q = run(s.io, s.c().Quit());
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().msg, "no thanks");
      EXPECT_EQ(q.error().code, kind);
      std::string id = s.c().sessIdText();
      EXPECT_TRUE(
          s.cap->has(log::Severity::Error,
                     "send_nsca.Client.Quit: Received error when parsing QUIT response for '" + id + "': no thanks"));
      EXPECT_TRUE(s.cap->has(log::Severity::Debug,
                             "send_nsca.Client.Quit: Successfully sent QUIT for '" + id + "'. OK: false"));
    }
  }
}

TEST(Session, PushLineGreetsOnceForSeveralLines) {
  Session s(script({R("MOIN 1\r\n"), R("OKAY\r\n"), R("OKAY\r\n"), R("OKAY\r\n"), R("OKAY\r\n"), R("OKAY\r\n")}));
  ASSERT_TRUE(s.client) << s.client.error().msg;
  std::string l1 = "[1700000000] PROCESS_HOST_CHECK_RESULT;a;0;up\n";
  std::string l2 = "[1700000001] PROCESS_SERVICE_CHECK_RESULT;a;disk;1;warn\n";
  for (const auto& l : {l1, l2}) {
    Result<> a = run(s.io, s.c().PushLine(l));
    EXPECT_TRUE(a);
  }
  EXPECT_TRUE(run(s.io, s.c().Quit()));
  s.srv.finish();
  std::string id = s.c().sessIdText();
  EXPECT_EQ(s.srv.received(),
            (std::vector<std::string>{"MOIN 1 " + id + "\r\n", "PUSH 46\r\n", l1, "PUSH 56\r\n", l2, "QUIT\r\n"}));
  EXPECT_TRUE(s.cap->has(log::Severity::Debug, "send_nsca.Client.PushLine: Sending PUSH for '" + id + "': " + l1));
  EXPECT_TRUE(s.cap->has(log::Severity::Debug,
                         "send_nsca.Client.PushLine: Successfully sent a PUSH for '" + id + "'. OK: true"));
}

// Only a FAIL for the result itself (its push line or its line) says the
// result is at fault; a BAIL, or a FAIL to the greeting, concern the session.
TEST(Session, PushLineTellsARefusedResultFromAFailedSession) {
  static const struct {
    std::string reply;
    size_t step;
    bool refused;
  } cases[] = {
      {"FAIL no thanks\r\n", 0, false}, {"FAIL no thanks\r\n", 1, true},  {"FAIL no thanks\r\n", 2, true},
      {"BAIL no thanks\r\n", 0, false}, {"BAIL no thanks\r\n", 1, false}, {"BAIL no thanks\r\n", 2, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply + " at step " + std::to_string(tc.step));
    Steps steps = {R("MOIN 1\r\n"), R("OKAY\r\n"), R("OKAY\r\n")};
    steps[tc.step] = R(tc.reply);
    Session s(script(steps));
    ASSERT_TRUE(s.client) << s.client.error().msg;
    Result<> a = run(s.io, s.c().PushLine("[1] PROCESS_HOST_CHECK_RESULT;a;0;up\n"));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().msg, "no thanks");
    EXPECT_EQ(isRefusal(a.error()), tc.refused);
    EXPECT_TRUE(s.cap->has(log::Severity::Error, "send_nsca.Client.PushLine: Received error when sending PUSH for '" +
                                                     s.c().sessIdText() + "': no thanks"));
  }
}

// The greeting must be answered exactly MOIN 1, the push line and the line
// with OKAY; FAIL with a text is a refusal of the result. Any other reply,
// or one without a line end within kMaxReplyLen, fails the session: the
// result is not delivered, nor refused, and nothing more is sent.
TEST(Session, RepliesOutOfTheProtocolFailTheSession) {
  const std::string fits = "FAIL " + std::string(kMaxReplyLen - 7, 'x');  // with CR LF, just at the bound
  const struct {
    const char* name;
    Steps steps;
    std::string wantMsg;  // "@" stands for the server's address
    bool refused;
    size_t sent;
  } cases[] = {
      {"another version greets", {R("MOIN 2\r\n")}, "nsca: unexpected reply to MOIN from @: \"MOIN 2\"", false, 1},
      {"no greeting", {R("HELLO\r\n")}, "nsca: unexpected reply to MOIN from @: \"HELLO\"", false, 1},
      {"padded greeting", {R(" MOIN 1\r\n")}, "nsca: unexpected reply to MOIN from @: \" MOIN 1\"", false, 1},
      {"bare FAIL to the push line",
       {R("MOIN 1\r\n"), R("FAIL\r\n")},
       "nsca: unexpected reply to PUSH from @: \"FAIL\"",
       false,
       2},
      {"garbage to the push line",
       {R("MOIN 1\r\n"), R("WHAT\x01\r\n")},
       "nsca: unexpected reply to PUSH from @: \"WHAT\\x01\"",
       false,
       2},
      {"garbage after the line",
       {R("MOIN 1\r\n"), R("OKAY\r\n"), R("MAYBE\r\n")},
       "nsca: unexpected reply to the result line from @: \"MAYBE\"",
       false,
       3},
      {"an empty reply to the line",
       {R("MOIN 1\r\n"), R("OKAY\r\n"), R("\r\nOKAY\r\n")},
       "nsca: unexpected reply to the result line from @: \"\"",
       false,
       3},
      {"a refusal's text trimmed", {R("MOIN 1\r\n"), R("FAIL  not yours \t\r\n")}, "not yours", true, 2},
      {"a refusal just at the bound", {R("MOIN 1\r\n"), R(fits + "\r\n")}, fits.substr(5), true, 2},
      {"a reply one byte past the bound",
       {R("MOIN 1\r\n"), R(fits + "x\r\n")},
       "nsca: reply from @ has no line end within 1024 bytes; it begins \"FAIL " + std::string(59, 'x') + "\"",
       false,
       2},
      {"a reply with no line end",
       {R(std::string(3000, 'M'))},
       "nsca: reply from @ has no line end within 1024 bytes; it begins \"" + std::string(64, 'M') + "\"",
       false,
       1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Session s(script(tc.steps));
    ASSERT_TRUE(s.client) << s.client.error().msg;
    Result<> a = run(s.io, s.c().PushLine("[1] PROCESS_HOST_CHECK_RESULT;a;0;up\n"));
    ASSERT_FALSE(a);
    std::string want = tc.wantMsg;
    if (size_t at = want.find('@'); at != std::string::npos)
      want.replace(at, 1, "127.0.0.1:" + std::to_string(s.srv.port()));
    EXPECT_EQ(a.error().msg, want);
    EXPECT_EQ(isRefusal(a.error()), tc.refused);
    EXPECT_TRUE(s.cap->has(log::Severity::Error, "send_nsca.Client.PushLine: Received error when sending PUSH for '" +
                                                     s.c().sessIdText() + "': " + want));
    s.srv.finish();
    EXPECT_EQ(s.srv.received().size(), tc.sent);  // nothing after the bad reply, the line never after a bad push reply
  }
}

// Replies cut into several TLS records are read whole, and the exchanges
// after them stay in step.
TEST(Session, RepliesSplitAcrossRecordsAreReadWhole) {
  using Srv = ScriptedTlsServer;
  Session s(script({Srv::records("MO", {"IN 1\r", "\n"}), Srv::records("OK", {"AY\r\n"}), R("OKAY\r\n"),
                    Srv::records("O", {"K", "A", "Y", "\r\n"}), Srv::records("OKAY", {"\r\n"}), R("OKAY\r\n")}));
  ASSERT_TRUE(s.client) << s.client.error().msg;
  std::string l1 = "[1700000000] PROCESS_HOST_CHECK_RESULT;a;0;up\n";
  std::string l2 = "[1700000001] PROCESS_SERVICE_CHECK_RESULT;a;disk;1;warn\n";
  for (const auto& l : {l1, l2}) {
    Result<> a = run(s.io, s.c().PushLine(l));
    EXPECT_TRUE(a) << a.error().msg;
  }
  Result<> q = run(s.io, s.c().Quit());
  EXPECT_TRUE(q) << q.error().msg;
  s.srv.finish();
  EXPECT_EQ(s.srv.failure(), "");
  std::string id = s.c().sessIdText();
  EXPECT_EQ(s.srv.received(),
            (std::vector<std::string>{"MOIN 1 " + id + "\r\n", "PUSH 46\r\n", l1, "PUSH 56\r\n", l2, "QUIT\r\n"}));
}

TEST(Session, StalledServerTimesOut) {
  ScriptedTlsServer::Options o;
  o.stallAfterHandshake = true;
  ClientOptions copts = quick();
  copts.replyLimit = 300ms;
  Session s(o, copts);
  ASSERT_TRUE(s.client) << s.client.error().msg;
  auto t0 = std::chrono::steady_clock::now();
  Result<> a = s.push();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().msg, "nsca: timed out waiting for reply from 127.0.0.1:" + std::to_string(s.srv.port()));
  EXPECT_LT(took, 10s);  // bounded, not a speed claim
}

// A push asked `againIfUnsent` (a kept session after a pause) tells a
// session that failed before the server took its push line, which the
// caller sends again, from one that failed later, when the server may have
// the line, and from a refusal. Only the last two are the line's fate and
// logged as errors.
TEST(Session, APushSentAgainIfUnsentTellsWhetherTheServerTookIt) {
  static const struct {
    const char* name;
    Steps after;  // the replies to the second line's push line and line
    bool unsent;
    bool refused;
  } cases[] = {
      {"closed before the push line's reply", {ScriptedTlsServer::close()}, true, false},
      {"BAIL to the push line", {R("BAIL going down\r\n")}, true, false},
      {"FAIL to the push line", {R("FAIL not yours\r\n")}, false, true},
      {"closed after the push line's OKAY", {R("OKAY\r\n"), ScriptedTlsServer::close()}, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Steps steps = {R("MOIN 1\r\n"), R("OKAY\r\n"), R("OKAY\r\n")};
    steps.insert(steps.end(), tc.after.begin(), tc.after.end());
    Session s(script(steps));
    ASSERT_TRUE(s.client) << s.client.error().msg;
    ASSERT_TRUE(s.push());
    Result<> a = run(s.io, s.c().PushLine(test::hostLine("gateway-02", 0, "up"), true));
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().tag == kUnsentTag, tc.unsent) << a.error().msg;
    EXPECT_EQ(isRefusal(a.error()), tc.refused) << a.error().msg;
    const std::string logged = "send_nsca.Client.PushLine: Received error when sending PUSH for '" +
                               s.c().sessIdText() + "': " + a.error().msg;
    EXPECT_TRUE(s.cap->has(tc.unsent ? log::Severity::Debug : log::Severity::Error, logged));
    EXPECT_EQ(s.cap->has(log::Severity::Error, logged), !tc.unsent);
  }
}

// A QUIT answered with neither OKAY nor FAIL nor BAIL ends the session
// unacknowledged: its own kind of error, and no error line.
TEST(Session, QuitAnsweredOtherwiseIsUnacknowledged) {
  Session s(script({R("MAYBE\r\n")}));
  ASSERT_TRUE(s.client) << s.client.error().msg;
  Result<> q = run(s.io, s.c().Quit());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().tag, kUnacknowledgedTag);
  EXPECT_EQ(q.error().msg,
            "nsca: unexpected reply to QUIT from 127.0.0.1:" + std::to_string(s.srv.port()) + ": \"MAYBE\"");
  EXPECT_TRUE(s.cap->has(log::Severity::Debug,
                         "send_nsca.Client.Quit: Successfully sent QUIT for '" + s.c().sessIdText() + "'. OK: false"));
  EXPECT_FALSE(s.cap->has(log::Severity::Error, "send_nsca.Client.Quit"));
}

TEST(Session, HandshakeWithSilentServerTimesOut) {
  HelloCatcher silent;  // accepts TCP through its backlog, never answers
  ASSERT_TRUE(silent.ok());
  asio::io_context io;
  ClientOptions copts = quick();
  copts.connectLimit = 300ms;
  auto c = test::connect(io, "127.0.0.1", silent.port(), "id", "key", copts);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg,
            "nsca: timed out in the TLS handshake with 127.0.0.1:" + std::to_string(silent.port()) + " (limit 300 ms)");
}

TEST(Session, ServerClosesMidPush) {
  Session s(script({R("MOIN 1\r\n"), ScriptedTlsServer::close()}));
  ASSERT_TRUE(s.client) << s.client.error().msg;
  Result<> a = s.push();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().msg.starts_with("nsca: reading reply from 127.0.0.1:")) << a.error().msg;
}

TEST(Session, IdentityHintIsRefused) {
  ScriptedTlsServer::Options o;
  o.hint = "please use this";
  Session s(o);
  ASSERT_FALSE(s.client);
  EXPECT_EQ(s.client.error().msg,
            "nsca: TLS handshake with 127.0.0.1:" + std::to_string(s.srv.port()) +
                ": the server sent a PSK identity hint (server key exchange), which is not allowed");
  s.srv.finish();
  EXPECT_FALSE(s.srv.handshakeDone());
}

TEST(Session, QuitTwiceIsExpiredAndAPushAfterQuitFails) {
  Session s(script({R("OKAY\r\n")}));
  ASSERT_TRUE(s.client) << s.client.error().msg;
  Result<> q1 = run(s.io, s.c().Quit());
  EXPECT_TRUE(q1);
  Result<> q2 = run(s.io, s.c().Quit());
  ASSERT_FALSE(q2);
  EXPECT_TRUE(q2.error().is(ErrExpired()));
  EXPECT_TRUE(s.cap->has(log::Severity::Error, "send_nsca.Client.Quit: Received error when sending QUIT for '" +
                                                   s.c().sessIdText() + "': " + ErrExpired().msg));
  Result<> line = run(s.io, s.c().PushLine("[1700000000] PROCESS_HOST_CHECK_RESULT;h;0;up\n"));
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(ErrExpired()));
  s.srv.finish();
  EXPECT_EQ(s.srv.received(), std::vector<std::string>{"QUIT\r\n"});
}

TEST(Session, ConnectErrors) {
  uint16_t port = 0;
  {
    HelloCatcher closedSoon;  // a port that was ours a moment ago, closed again
    port = closedSoon.port();
  }
  static const struct {
    std::string server;
    std::string wantPrefix;
  } cases[] = {
      {"::1", "dial tcp: address ::1:"},
      {"127.0.0.1", "dial tcp 127.0.0.1:"},
  };
  for (const auto& tc : cases) {
    asio::io_context io;
    auto c = test::connect(io, tc.server, port, "id", "key");
    ASSERT_FALSE(c) << tc.server;
    EXPECT_TRUE(c.error().msg.starts_with(tc.wantPrefix)) << c.error().msg;
  }
}

}  // namespace
}  // namespace ostrell::nsca
