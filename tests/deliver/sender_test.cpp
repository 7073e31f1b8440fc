// The sender of a destination against Debian's nsca-ng: a session per line,
// kept-open sessions, and sessions the server ends between lines.
#include "deliver/sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log/capture_target.h"
#include "support/captured_log.h"
#include "support/nsca_ng_server.h"
#include "support/scripted_tls_server.h"

namespace ostrell::deliver {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::NscaNgServer;

std::string line(int n) {
  return "[1700000000] PROCESS_SERVICE_CHECK_RESULT;node-a1;svc-" + std::to_string(n) + ";0;ok " + std::to_string(n) +
         "\n";
}
std::string seen(int n) {
  std::string l = line(n);
  l.pop_back();
  return l;
}

// How many times the server's protocol log (logLevel 4) shows `what` from
// the client: "MOIN" counts sessions, "QUIT" sessions ended in order.
size_t count(const NscaNgServer& srv, const std::string& what) {
  const std::string log = srv.serverLog();
  const std::string needle = "C: " + what;
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

// Waits on the loop; the tests' pauses between lines.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Fixture {
  std::unique_ptr<NscaNgServer> srv;
  asio::io_context io;
  log::Logger logger{true};
  log::CaptureTarget* cap = testing::captureLog(logger);
  std::unique_ptr<Sender> sender;

  explicit Fixture(std::chrono::milliseconds keepAlive, NscaNgServer::Options o = {}, size_t sessions = 1)
      : srv(NscaNgServer::start(o)) {
    if (!srv) return;
    Settings s;
    s.keepAlive = keepAlive;
    s.sessions = sessions;
    s.client.connectLimit = 3s;
    s.client.replyLimit = 3s;
    sender = std::make_unique<Sender>(io.get_executor(), Dest{"127.0.0.1", srv->port(), "agent"},
                                      SessionKey{srv->psk, false}, s, logger);
  }

  // Runs the loop until `fut` is ready, bounded in time; a kept-open
  // session's own waits go on in later runs.
  template <class T>
  void runUntil(std::future<T>& fut, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_one_for(100ms);
    }
  }

  // Runs `a` on the loop to its end, bounded in time.
  template <class T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = 20s) {
    auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
    runUntil(fut, limit);
    EXPECT_EQ(fut.wait_for(0s), std::future_status::ready) << "still running after " << limit.count() << " s";
    return fut.get();
  }

  // Sends lines first..last one after another; the outcomes in order.
  asio::awaitable<std::vector<Fate>> sendEach(int first, int last, std::chrono::milliseconds gap = 0ms) {
    std::vector<Fate> out;
    for (int i = first; i <= last; ++i) {
      if (gap.count() > 0 && i > first) co_await pause(gap);
      Delivery s = co_await sender->send(line(i));
      EXPECT_FALSE(s.err) << i << ": " << s.err->text();
      out.push_back(s.fate);
    }
    co_return out;
  }

  std::vector<std::string> expectLines(int first, int last) {
    std::vector<std::string> want;
    for (int i = first; i <= last; ++i) want.push_back(seen(i));
    return want;
  }
};

TEST(Sender, KeepAliveOffOpensASessionPerLine) {
  Fixture f(0ms);
  ASSERT_TRUE(f.srv);
  auto out = f.run(f.sendEach(1, 3));
  EXPECT_EQ(out, std::vector<Fate>(3, Fate::Delivered));
  ASSERT_TRUE(f.srv->waitForLines(3, 5s)) << f.srv->serverLog();
  EXPECT_EQ(f.srv->lines(), f.expectLines(1, 3));
  EXPECT_EQ(count(*f.srv, "MOIN"), 3u) << f.srv->serverLog();
  EXPECT_EQ(count(*f.srv, "QUIT"), 3u) << f.srv->serverLog();
}

TEST(Sender, KeepAliveCarriesLinesOnOneSessionAndQuitsWhenIdle) {
  Fixture f(1s);
  ASSERT_TRUE(f.srv);
  auto out = f.run(f.sendEach(1, 5, 50ms));
  EXPECT_EQ(out, std::vector<Fate>(5, Fate::Delivered));
  ASSERT_TRUE(f.srv->waitForLines(5, 5s)) << f.srv->serverLog();
  EXPECT_EQ(f.srv->lines(), f.expectLines(1, 5));
  EXPECT_EQ(count(*f.srv, "MOIN"), 1u) << f.srv->serverLog();
  EXPECT_EQ(count(*f.srv, "PUSH"), 5u) << f.srv->serverLog();
  // Still open straight after the last line; ended with QUIT once idle.
  EXPECT_EQ(count(*f.srv, "QUIT"), 0u) << f.srv->serverLog();
  f.run(pause(2500ms));
  EXPECT_EQ(count(*f.srv, "QUIT"), 1u) << f.srv->serverLog();
  // The next line opens a session of its own.
  EXPECT_EQ(f.run(f.sendEach(6, 6)), std::vector<Fate>{Fate::Delivered});
  f.run(f.sender->close());
  EXPECT_EQ(count(*f.srv, "MOIN"), 2u) << f.srv->serverLog();
  EXPECT_EQ(count(*f.srv, "QUIT"), 2u) << f.srv->serverLog();
}

// Lines handed over while the sessions are busy wait in the sender: on one
// session they go out in the order they came; on several, each key's lines
// keep their order and no more sessions open than allowed.
TEST(Sender, LinesSentWhileBusyKeepTheirOrder) {
  static const struct {
    const char* name;
    size_t sessions;
    int keys;
  } cases[] = {{"one session", 1, 1}, {"three sessions, five keys", 3, 5}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f(5s, {}, tc.sessions);
    ASSERT_TRUE(f.srv);
    constexpr int kLines = 30;
    std::vector<std::future<Delivery>> sent;
    for (int i = 0; i < kLines; ++i)
      sent.push_back(
          asio::co_spawn(f.io, f.sender->send(line(i), "key-" + std::to_string(i % tc.keys)), asio::use_future));
    for (auto& fut : sent) f.runUntil(fut, 20s);
    for (int i = 0; i < kLines; ++i) {
      ASSERT_EQ(sent[i].wait_for(0s), std::future_status::ready) << i;
      Delivery s = sent[i].get();
      EXPECT_EQ(s.fate, Fate::Delivered) << i << ": " << (s.err ? s.err->text() : "");
    }
    f.run(f.sender->close());
    ASSERT_TRUE(f.srv->waitForLines(kLines, 5s)) << f.srv->serverLog();
    // Each key's lines, in the order the server took them.
    std::vector<std::vector<std::string>> got(tc.keys), want(tc.keys);
    for (int i = 0; i < kLines; ++i) want[i % tc.keys].push_back(seen(i));
    for (const auto& l : f.srv->lines())
      for (int i = 0; i < kLines; ++i)
        if (l == seen(i)) got[i % tc.keys].push_back(l);
    EXPECT_EQ(got, want);
    EXPECT_EQ(count(*f.srv, "MOIN"), tc.sessions) << f.srv->serverLog();
    EXPECT_EQ(count(*f.srv, "QUIT"), tc.sessions) << f.srv->serverLog();
  }
}

// A host's few results a minute now and then come two at once. With an open
// session and one line in flight, the next line waits for that exchange
// rather than open a further session (which would end idle and be opened
// again for the next pair: a fleet's server would pay a handshake every few
// results). Only lines queued behind it open further sessions.
TEST(Sender, ALineWaitsBehindOneInFlightRatherThanOpenASession) {
  Fixture f(5s, {}, 4);
  ASSERT_TRUE(f.srv);
  ASSERT_EQ(f.run(f.sendEach(0, 0)), std::vector<Fate>{Fate::Delivered});  // the session is open
  auto together = [&](int first, int last) {
    std::vector<std::future<Delivery>> sent;
    for (int i = first; i <= last; ++i)
      sent.push_back(asio::co_spawn(f.io, f.sender->send(line(i), "key-" + std::to_string(i)), asio::use_future));
    for (auto& fut : sent) f.runUntil(fut, 20s);
    for (auto& fut : sent) {
      ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
      EXPECT_EQ(fut.get().fate, Fate::Delivered);
    }
  };
  together(1, 2);
  EXPECT_EQ(count(*f.srv, "MOIN"), 1u) << f.srv->serverLog();
  // A burst still spreads over further kept sessions, up to the four allowed.
  together(3, 14);
  f.run(f.sender->close());
  ASSERT_TRUE(f.srv->waitForLines(15, 5s)) << f.srv->serverLog();
  EXPECT_GT(count(*f.srv, "MOIN"), 1u) << f.srv->serverLog();
  EXPECT_LE(count(*f.srv, "MOIN"), 4u) << f.srv->serverLog();
}

// A burst: once a line of a key with nothing in flight would wait behind
// `overflowAt` lines, it goes on a further session at once, which then
// carries the burst's next overflowing lines as well, while a key's later
// lines still wait for its earlier ones.
TEST(Sender, ABurstOverflowsToFurtherSessionsThatCarryItsNextLines) {
  NscaNgServer::Options o;
  Fixture f(5s, o, 1);
  ASSERT_TRUE(f.srv);
  Settings s;
  s.keepAlive = 5s;
  s.sessions = 1;
  s.overflowAt = 2;
  s.overflowByCount = true;
  s.client.connectLimit = 3s;
  s.client.replyLimit = 3s;
  f.sender = std::make_unique<Sender>(f.io.get_executor(), Dest{"127.0.0.1", f.srv->port(), "agent"},
                                      SessionKey{f.srv->psk, false}, s, f.logger);
  constexpr int kLines = 8;
  std::vector<std::future<Delivery>> sent;
  // Lines 0..5 of keys of their own, then 6 and 7 of key-0, whose line waits.
  for (int i = 0; i < kLines; ++i)
    sent.push_back(
        asio::co_spawn(f.io, f.sender->send(line(i), "key-" + std::to_string(i < 6 ? i : 0)), asio::use_future));
  for (auto& fut : sent) f.runUntil(fut, 20s);
  for (int i = 0; i < kLines; ++i) {
    ASSERT_EQ(sent[i].wait_for(0s), std::future_status::ready) << i;
    EXPECT_EQ(sent[i].get().fate, Fate::Delivered) << i;
  }
  f.run(f.sender->close());
  ASSERT_TRUE(f.srv->waitForLines(kLines, 5s)) << f.srv->serverLog();
  // Lines 0, 1 and key-0's 6 and 7 on the kept session; 2 and 3 on a
  // further one, 4 and 5 on another, since two waiting is the limit.
  EXPECT_EQ(count(*f.srv, "MOIN"), 3u) << f.srv->serverLog();
  EXPECT_EQ(count(*f.srv, "QUIT"), 3u) << f.srv->serverLog();
  std::vector<std::string> key0;
  for (const auto& l : f.srv->lines())
    if (l == seen(0) || l == seen(6) || l == seen(7)) key0.push_back(l);
  EXPECT_EQ(key0, (std::vector<std::string>{seen(0), seen(6), seen(7)}));
}

// A refusal concerns its line alone: the kept-open session carries on.
TEST(Sender, ARefusedLineLeavesTheSessionOpen) {
  NscaNgServer::Options o;
  NscaNgServer::Identity only;
  only.name = "*";
  only.services = {"svc-[02]@.*"};
  only.commands = {};
  o.identities.push_back(only);
  Fixture f(5s, o);
  ASSERT_TRUE(f.srv);
  auto three = [&]() -> asio::awaitable<std::vector<Delivery>> {
    std::vector<Delivery> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await f.sender->send(line(i)));
    co_return out;
  };
  std::vector<Delivery> out = f.run(three());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].fate, Fate::Delivered);
  EXPECT_EQ(out[1].fate, Fate::Refused);
  ASSERT_TRUE(out[1].err);
  EXPECT_EQ(out[1].err->msg, "You're not authorized");
  EXPECT_EQ(out[2].fate, Fate::Delivered);
  f.run(f.sender->close());
  ASSERT_TRUE(f.srv->waitForLines(2, 5s)) << f.srv->serverLog();
  EXPECT_EQ(f.srv->lines(), (std::vector<std::string>{seen(0), seen(2)}));
  EXPECT_EQ(count(*f.srv, "MOIN"), 1u) << f.srv->serverLog();
}

// The server ends a kept-open session between two lines (its idle limit, or
// a restart on the same port): the next line goes out on a fresh session.
TEST(Sender, ASessionTheServerEndedBetweenLinesIsReplacedByAFreshOne) {
  enum class End { IdleLimit, Restart };
  static const struct {
    const char* name;
    End how;
  } cases[] = {{"the server's idle limit", End::IdleLimit}, {"a server restart", End::Restart}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    NscaNgServer::Options o;
    if (tc.how == End::IdleLimit) o.idleTimeout = 0.3;
    Fixture f(10s, o);
    ASSERT_TRUE(f.srv);
    EXPECT_EQ(f.run(f.sendEach(1, 1)), std::vector<Fate>{Fate::Delivered});
    ASSERT_TRUE(f.srv->waitForLines(1, 5s)) << f.srv->serverLog();
    size_t moins = count(*f.srv, "MOIN");
    if (tc.how == End::IdleLimit) {
      f.run(pause(1200ms));
    } else {
      // The same port and key, as a server back after a restart.
      const uint16_t port = f.srv->port();
      f.srv->stop();
      o.port = port;
      o.identities = {{"*", f.srv->psk}};
      f.srv = NscaNgServer::start(o);
      ASSERT_TRUE(f.srv);
      moins = 0;
    }
    Delivery s = f.run(f.sender->send(line(2)));
    EXPECT_EQ(s.fate, Fate::Delivered) << (s.err ? s.err->text() : "");
    f.run(f.sender->close());
    EXPECT_TRUE(f.srv->waitForLines(tc.how == End::IdleLimit ? 2 : 1, 5s)) << f.srv->serverLog();
    std::vector<std::string> after = f.srv->lines();
    EXPECT_TRUE(!after.empty() && after.back() == seen(2)) << f.srv->serverLog();
    EXPECT_EQ(count(*f.srv, "MOIN"), moins + 1) << f.srv->serverLog();
  }
}

// A kept-open session the server dropped only when the next PUSH came (so
// the look before use saw nothing) fails that exchange; the line goes once
// more on a fresh session, and since it arrives, nothing is logged as an
// error. A failure on the fresh session stays an error.
TEST(Sender, ASessionDroppedAtTheNextPushSendsAgainAndLogsNoError) {
  using S = ostrell::testing::ScriptedTlsServer;
  static const struct {
    const char* name;
    std::vector<S::Step> fresh;
    Fate want;
  } cases[] = {
      {"the fresh session delivers",
       {S::reply("MOIN 1\r\n"), S::reply("OKAY\r\n"), S::reply("OKAY\r\n"), S::reply("OKAY\r\n")},
       Fate::Delivered},
      {"the fresh session fails too", {S::reply("MOIN 1\r\n"), S::close()}, Fate::Failed},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    S::Options o;
    o.steps = {S::reply("MOIN 1\r\n"), S::reply("OKAY\r\n"), S::reply("OKAY\r\n"), S::close()};
    o.nextSessions = {tc.fresh};
    S srv(std::move(o));
    asio::io_context io;
    log::Logger logger{true};
    log::CaptureTarget* cap = testing::captureLog(logger);
    Settings st;
    st.keepAlive = 10s;
    st.sessions = 1;
    st.client.connectLimit = 3s;
    st.client.replyLimit = 3s;
    Sender sender(io.get_executor(), Dest{"127.0.0.1", srv.port(), "ostrell-test"},
                  SessionKey{"scripted-secret", false}, st, logger);
    auto both = [&]() -> asio::awaitable<std::vector<Delivery>> {
      std::vector<Delivery> out;
      out.push_back(co_await sender.send(line(1)));
      out.push_back(co_await sender.send(line(2)));
      co_await sender.close();
      co_return out;
    };
    auto fut = asio::co_spawn(io, both(), asio::use_future);
    for (int i = 0; i < 200 && fut.wait_for(0s) != std::future_status::ready; ++i) {
      if (io.stopped()) io.restart();
      io.run_one_for(100ms);
    }
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
    std::vector<Delivery> sent = fut.get();
    srv.finish();
    EXPECT_EQ(srv.failure(), "");
    EXPECT_EQ(sent[0].fate, Fate::Delivered);
    EXPECT_EQ(sent[1].fate, tc.want);
    EXPECT_TRUE(cap->has(log::Severity::Debug, "failed its first exchange after a pause; sending again"));
    size_t errors = 0;
    for (const auto& l : cap->lines()) errors += l.sev == log::Severity::Error;
    EXPECT_EQ(errors, tc.want == Fate::Delivered ? 0u : 1u);
    // The dropped session never took the line itself: it went once, on the
    // fresh session, after two PUSHes for it.
    std::vector<std::string> got = srv.received();
    EXPECT_EQ(std::count(got.begin(), got.end(), line(2)), tc.want == Fate::Delivered ? 1 : 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "PUSH " + std::to_string(line(2).size()) + "\r\n"), 3);
  }
}

// Without a server every waiting line fails, each with the session's error.
TEST(Sender, NoServerFailsEveryWaitingLine) {
  Fixture f(5s);
  ASSERT_TRUE(f.srv);
  f.srv->stop();
  std::vector<std::future<Delivery>> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(asio::co_spawn(f.io, f.sender->send(line(i)), asio::use_future));
  for (auto& fut : sent) f.runUntil(fut, 20s);
  for (auto& fut : sent) {
    ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
    Delivery s = fut.get();
    EXPECT_EQ(s.fate, Fate::Failed);
    ASSERT_TRUE(s.err);
    EXPECT_NE(s.err->msg.find("connect"), std::string::npos) << s.err->msg;
  }
}

// Two servers on one port, 127.0.0.1 first: the sender moves to the second
// at once when the first is gone (the line goes there, no back-off), stays
// there, and returns to the first once it answers again, within returnEvery.
// One warning for the switch, one info line for the return.
TEST(Sender, FailoverMovesOnAtOnceStaysAndReturnsToTheFirst) {
  for (auto keepAlive : {0ms, 5000ms}) {
    SCOPED_TRACE("KeepAlive " + std::to_string(keepAlive.count()) + " ms");
    NscaNgServer::Options one;
    one.identities = {{"*", "failover-key"}};
    auto first = NscaNgServer::start(one);
    ASSERT_TRUE(first);
    NscaNgServer::Options o = one;
    o.port = first->port();
    o.address = "127.0.0.2";
    auto second = NscaNgServer::start(o);
    ASSERT_TRUE(second);
    asio::io_context io;
    log::Logger logger{true};
    log::CaptureTarget* cap = testing::captureLog(logger);
    Settings st;
    st.keepAlive = keepAlive;
    st.returnEvery = 1500ms;
    st.client.connectLimit = 3s;
    st.client.replyLimit = 3s;
    Sender sender(io.get_executor(), Dest{"127.0.0.1,127.0.0.2", first->port(), "agent"}, SessionKey{first->psk, false},
                  st, logger);
    auto send = [&](int n) {
      auto fut = asio::co_spawn(io, sender.send(line(n), "svc"), asio::use_future);
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (fut.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) io.restart();
        io.run_one_for(100ms);
      }
      EXPECT_EQ(fut.wait_for(0s), std::future_status::ready);
      return fut.get();
    };
    auto warnings = [&] {
      size_t n = 0;
      for (const auto& l : cap->lines())
        if (l.sev == log::Severity::Warning && l.text.find("failed for agent@127.0.0.1,127.0.0.2") != std::string::npos)
          ++n;
      return n;
    };

    EXPECT_EQ(sender.server(), "127.0.0.1");
    EXPECT_EQ(send(1).fate, Fate::Delivered);
    ASSERT_TRUE(first->waitForLines(1, 5s)) << first->serverLog();
    first->stop();
    Delivery moved = send(2);
    EXPECT_EQ(moved.fate, Fate::Delivered) << (moved.err ? moved.err->text() : "");
    EXPECT_EQ(sender.server(), "127.0.0.2");
    EXPECT_EQ(send(3).fate, Fate::Delivered);
    ASSERT_TRUE(second->waitForLines(2, 5s)) << second->serverLog();
    EXPECT_EQ(second->lines(), (std::vector<std::string>{seen(2), seen(3)}));
    EXPECT_EQ(warnings(), 1u);

    NscaNgServer::Options back = one;
    back.port = first->port();
    first.reset();
    auto again = NscaNgServer::start(back);
    ASSERT_TRUE(again);
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(send(4).fate, Fate::Delivered);
    EXPECT_TRUE(again->waitForLines(1, 5s)) << again->serverLog();
    EXPECT_EQ(again->lines(), std::vector<std::string>{seen(4)});
    EXPECT_TRUE(cap->has(log::Severity::Info, "127.0.0.1 answers again"));
    EXPECT_EQ(warnings(), 1u);
    EXPECT_EQ(sender.server(), "127.0.0.1");

    auto closed = asio::co_spawn(io, sender.close(), asio::use_future);
    for (int i = 0; i < 100 && closed.wait_for(0s) != std::future_status::ready; ++i) {
      if (io.stopped()) io.restart();
      io.run_one_for(100ms);
    }
  }
}

}  // namespace
}  // namespace ostrell::deliver
