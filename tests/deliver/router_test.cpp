// The router: a check's line never overtakes that check's line still on its
// way, even when the two come from different runners (a reload between them).
#include "deliver/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

#include "log/capture_target.h"
#include "support/captured_log.h"
#include "support/scripted_tls_server.h"
#include "support/temp_dir.h"

namespace ostrell::deliver {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::ScriptedTlsServer;

std::string svcLine(int n) { return fmt::format("[1700000000] PROCESS_SERVICE_CHECK_RESULT;node;svc;0;count={}\n", n); }

// The first line's session stalls (no answer to its push) until its reply
// limit; the second line of the same check, handed over meanwhile, waits for
// that outcome instead of going ahead, and so queues behind it in the spool.
TEST(Router, ALineWaitsForItsChecksLineOnItsWayAndQueuesBehindIt) {
  ScriptedTlsServer::Options so;
  so.steps = {ScriptedTlsServer::reply("MOIN 1\r\n"), ScriptedTlsServer::stall()};
  ScriptedTlsServer srv(so);
  asio::io_context io;
  log::Logger logger{true};
  testing::captureLog(logger);
  testing::TempDir dir;
  SpoolTuning t;
  t.now = [] { return int64_t{1700000010}; };
  SpoolSettings ss;
  ss.dir = dir.sub("spool");
  auto sp = Spool::open(io.get_executor(), ss, logger, t);
  ASSERT_TRUE(sp);
  Settings s;
  s.client.connectLimit = 1500ms;
  s.client.replyLimit = 1500ms;
  ReplayTuning rt;
  rt.backoffMin = 60s;  // no replay within the test
  rt.jitter = false;
  rt.retryOnNewAfter = 0ms;
  Router router(io.get_executor(), logger, s, rt);
  router.useSpool(sp);
  const Dest d{"127.0.0.1", srv.port(), "ostrell-test"};
  const SessionKey c{"scripted-secret", false};

  auto first = asio::co_spawn(io, router.deliver(d, c, svcLine(1), "svc"), asio::use_future);
  // Until the first session has sent its push and waits for the answer.
  for (int i = 0; i < 100 && srv.received().size() < 2; ++i) io.run_one_for(50ms);
  ASSERT_EQ(srv.received().size(), 2u);
  auto second = asio::co_spawn(io, router.deliver(d, c, svcLine(2), "svc"), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (second.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    io.run_one_for(50ms);
  }
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  Delivery r1 = first.get(), r2 = second.get();
  EXPECT_EQ(r1.fate, Fate::Queued);
  ASSERT_TRUE(r1.err);  // the stalled reply's limit
  EXPECT_TRUE(r1.sessionFailed());
  EXPECT_FALSE(r1.untried);
  EXPECT_EQ(r2.fate, Fate::QueuedBehind);
  EXPECT_EQ(r2.behind, 1);
  EXPECT_TRUE(r2.untried);
  EXPECT_FALSE(r2.err);
  EXPECT_FALSE(r2.sessionFailed());
  EXPECT_EQ(sp->queued(d), 2);
  router.stopReplay();
  srv.finish();
}

// What `ostrell status` and the health result make of each fate and its
// grounds: a line queued behind others counts as queued, and only a session
// tried and failed counts against the destination.
TEST(Delivery, FatesReadAsTheOperatorSeesThem) {
  struct {
    Fate fate;
    bool untried;
    const char* text;
    bool sessionFailed;
  } cases[] = {
      {Fate::Delivered, false, "delivered", false},
      {Fate::Refused, false, "refused", false},
      {Fate::Queued, false, "queued", true},
      {Fate::QueuedBehind, true, "queued", false},
      {Fate::Lost, false, "lost", true},
      {Fate::Lost, true, "lost", false},
  };
  for (const auto& c : cases) {
    Delivery d;
    d.fate = c.fate;
    d.untried = c.untried;
    EXPECT_EQ(fateText(c.fate), c.text) << c.text;
    EXPECT_EQ(d.sessionFailed(), c.sessionFailed) << c.text << (c.untried ? " untried" : "");
    EXPECT_EQ(d.delivered(), c.fate == Fate::Delivered) << c.text;
  }
}

// A destination's list of servers as configured: the key text of its queue
// and log lines, the servers in order, the first where results go.
TEST(Dest, ServersOfTheList) {
  static const struct {
    std::string list;
    std::vector<std::string> servers;
  } cases[] = {
      {"mon.example", {"mon.example"}},
      {"127.0.0.2,127.0.0.1", {"127.0.0.2", "127.0.0.1"}},
      {"a,b,c", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    const Dest d{c.list, 5668, "agent"};
    EXPECT_EQ(d.servers(), c.servers) << c.list;
    EXPECT_EQ(d.firstServer(), c.servers.front()) << c.list;
    EXPECT_EQ(d.text(), "agent@" + c.list + ":5668");
  }
}

}  // namespace
}  // namespace ostrell::deliver
