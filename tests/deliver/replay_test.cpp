// The replay of the spool against Debian's nsca-ng, on the agent's road: lines
// handed to the router while their server is away, or left in the spool by
// an earlier run and claimed by a key at the start. A server that goes away
// and comes back on the same port, a line the server refuses, a tiny
// MaxSize, a damaged spool file, one deleted while in use; and the
// directories and files a spool refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>

#include "base/paths.h"
#include "deliver/router.h"
#include "deliver/spool.h"
#include "log/capture_target.h"
#include "support/captured_log.h"
#include "support/nsca_ng_server.h"
#include "support/scripted_tls_server.h"
#include "support/temp_dir.h"

namespace ostrell::deliver {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::NscaNgServer;

SpoolTuning quick() {
  SpoolTuning t;
  // The lines below are from 2023; a fixed clock keeps them within MaxAge.
  t.now = [] { return int64_t{1700000300}; };
  return t;
}

ReplayTuning quickReplay() {
  ReplayTuning t;
  t.backoffMin = 100ms;
  t.backoffMax = 400ms;
  t.jitter = false;  // the tests below hold the steps themselves
  return t;
}

std::string svcLine(int64_t t, const std::string& host, const std::string& svc, int n) {
  return fmt::format("[{}] PROCESS_SERVICE_CHECK_RESULT;{};{};0;count={}\n", t, host, svc, n);
}

struct Fixture {
  asio::io_context io;
  log::Logger logger{true};
  log::CaptureTarget* cap = testing::captureLog(logger);
  testing::TempDir dir;

  std::shared_ptr<Spool> open(SpoolTuning t = quick(), uint64_t maxSize = spool::kDefaultMaxSize) {
    SpoolSettings s;
    s.dir = dir.sub("spool");
    s.maxSize = maxSize;
    return Spool::open(io.get_executor(), s, logger, std::move(t));
  }
  // The agent's road: a router with the spool and its replay.
  std::unique_ptr<Router> route(std::shared_ptr<Spool> sp, ReplayTuning rt = quickReplay()) {
    Settings s;
    s.client.connectLimit = 3000ms;
    s.client.replyLimit = 3000ms;
    auto r = std::make_unique<Router>(io.get_executor(), logger, s, rt);
    r->useSpool(std::move(sp));
    return r;
  }
  // Hands a line to the router as a run's report does and waits for its fate.
  Fate send(Router& r, const Dest& d, const SessionKey& c, const std::string& line) {
    auto f = asio::co_spawn(io, r.deliver(d, c, line, ""), asio::use_future);
    runUntil([&] { return f.wait_for(0s) == std::future_status::ready; }, 10s);
    return f.wait_for(0s) == std::future_status::ready ? f.get().fate : Fate::Lost;
  }
  // Runs the loop until `done` or the limit; bounded in time.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      io.restart();
      io.run_for(20ms);
    }
    return done();
  }
  ~Fixture() {
    if (!::testing::Test::HasFailure()) return;
    for (const auto& l : cap->lines())
      if (l.sev != log::Severity::Debug) std::cerr << "log: " << l.text << "\n";
  }
  size_t logged(log::Severity sev, std::string_view needle) const {
    size_t n = 0;
    for (const auto& l : cap->lines())
      if (l.sev == sev && l.text.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// A real server started for its port and key and stopped again: results
// queue until `back` starts it on the same port.
struct Outage {
  std::unique_ptr<NscaNgServer> first = NscaNgServer::start();
  uint16_t port = first ? first->port() : 0;
  std::string psk = first ? first->psk : "";
  Outage() {
    if (first) first->stop();
  }
  bool started() const { return port != 0; }
  std::unique_ptr<NscaNgServer> back() const {
    NscaNgServer::Options o;
    o.port = port;
    o.identities = {{"*", psk}};
    return NscaNgServer::start(o);
  }
};

TEST(Replay, AfterAnOutageEveryResultArrivesOnceInOrderWithItsTime) {
  Fixture f;
  Outage outage;
  ASSERT_TRUE(outage.started());

  auto sp = f.open();
  ASSERT_TRUE(sp);
  auto router = f.route(sp);
  Dest d{"127.0.0.1", outage.port, "agent"};
  SessionKey c{outage.psk, false};
  // 250 results of three checks: three sessions of 100 at most on replay.
  // The first one's session fails; the others queue behind it untried.
  std::vector<std::string> want;
  for (int i = 0; i < 250; ++i) {
    want.push_back(svcLine(1700000000 + i, "node-a1", "c" + std::to_string(i % 3), i));
    ASSERT_EQ(f.send(*router, d, c, want.back()), i == 0 ? Fate::Queued : Fate::QueuedBehind) << i;
  }
  EXPECT_EQ(sp->queued(d), 250);
  // While the server is away the sender backs off and keeps everything.
  ASSERT_TRUE(
      f.runUntil([&] { return f.logged(log::Severity::Warning, "spool.Sender: Cannot deliver 250") >= 3; }, 5s));
  EXPECT_TRUE(f.cap->has(log::Severity::Warning, "they stay queued, next try in 400ms"));

  auto srv = outage.back();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(f.runUntil([&] { return sp->queued(d) == 0 && router->replayIdle(); }, 10s));
  ASSERT_TRUE(srv->waitForLines(250, 5s));
  auto got = srv->lines();
  ASSERT_EQ(got.size(), 250u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i] + "\n", want[i]) << i;
  // Batched: three sessions carried the 250 results.
  std::string slog = srv->serverLog();
  size_t sessions = 0;
  for (size_t p = 0; (p = slog.find("MOIN 1 ", p)) != std::string::npos; ++p) ++sessions;
  EXPECT_EQ(sessions, 3u) << slog;
  EXPECT_EQ(f.logged(log::Severity::Info, "spool.Sender: Delivered 250 queued results to agent@127.0.0.1:" +
                                              std::to_string(outage.port) + "; the oldest was "),
            1u);
  EXPECT_EQ(f.logged(log::Severity::Debug, "spool.Sender: Replayed a result made "), 250u);
}

// While the server stays away each wait is drawn anew between zero and its
// step, so agents that lost the same server do not come back in lockstep.
// A fixed seed holds the draw.
TEST(Replay, EachWaitWhileTheServerIsAwayIsDrawnWithinItsStep) {
  Fixture f;
  Outage outage;
  ASSERT_TRUE(outage.started());

  ReplayTuning t;
  t.backoffMin = 40ms;
  t.backoffMax = 40ms;  // one step, so every wait is drawn from the same range
  t.jitterSeed = 7;
  auto sp = f.open();
  ASSERT_TRUE(sp);
  auto router = f.route(sp, t);
  Dest d{"127.0.0.1", outage.port, "agent"};
  ASSERT_EQ(f.send(*router, d, {outage.psk, false}, svcLine(1700000000, "h", "s", 0)), Fate::Queued);
  const std::string tried =
      "spool.Sender: Cannot deliver 1 queued results to " + d.text() + "; they stay queued, next try in ";
  ASSERT_TRUE(f.runUntil([&] { return f.logged(log::Severity::Warning, tried) >= 30; }, 20s));
  router->stopReplay();
  std::set<std::string> waits;
  for (const auto& l : f.cap->lines()) {
    if (l.sev != log::Severity::Warning || l.text.rfind(tried, 0) != 0) continue;
    const std::string w = l.text.substr(tried.size(), l.text.find(':', tried.size()) - tried.size());
    waits.insert(w);
    // "0s" or at most 40ms.
    EXPECT_TRUE(w == "0s" || (w.size() <= 4 && w.substr(w.size() - 2) == "ms" && std::stoi(w) <= 40)) << w;
  }
  EXPECT_GE(waits.size(), 10u) << "the waits are not spread";
  EXPECT_EQ(sp->queued(d), 1);
}

// However far the back-off has grown, a new result queued while the server
// is back ends the wait: the backlog leaves within seconds, in order.
TEST(Replay, ANewResultEndsALongWaitOnceTheServerIsBack) {
  Fixture f;
  Outage outage;
  ASSERT_TRUE(outage.started());

  ReplayTuning t = quickReplay();
  t.backoffMin = 60s;
  t.backoffMax = 60s;
  t.retryOnNewAfter = 400ms;
  auto sp = f.open();
  ASSERT_TRUE(sp);
  auto router = f.route(sp, t);
  Dest d{"127.0.0.1", outage.port, "agent"};
  SessionKey c{outage.psk, false};
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back(svcLine(1700000000 + i, "h", "s", i));
    ASSERT_EQ(f.send(*router, d, c, want.back()), i == 0 ? Fate::Queued : Fate::QueuedBehind) << i;
  }
  auto srv = outage.back();
  ASSERT_TRUE(srv);
  f.runUntil([] { return false; }, 500ms);  // past the shortest draw of 400ms
  const auto began = std::chrono::steady_clock::now();
  want.push_back(svcLine(1700000020, "h", "s", 20));
  ASSERT_EQ(f.send(*router, d, c, want.back()), Fate::QueuedBehind);
  ASSERT_TRUE(f.runUntil([&] { return sp->queued(d) == 0 && router->replayIdle(); }, 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  ASSERT_TRUE(srv->waitForLines(21, 5s));
  auto got = srv->lines();
  ASSERT_EQ(got.size(), 21u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i] + "\n", want[i]) << i;
}

// With `ReplayRate` the backlog leaves at that pace, in order: 200 results at
// 50 a second take some four seconds (only a lower bound is held here).
TEST(Replay, AReplayRatePacesTheBacklogInOrder) {
  Fixture f;
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);

  SpoolSettings s;
  s.dir = f.dir.sub("spool");
  s.replayRate = 50;
  auto sp = Spool::open(f.io.get_executor(), s, f.logger, quick());
  ASSERT_TRUE(sp);
  Dest d{"127.0.0.1", srv->port(), "agent"};
  SessionKey c{srv->psk, false};
  // Left by an earlier run: the key becomes known at the start.
  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) {
    want.push_back(svcLine(1700000000 + i, "h", "c" + std::to_string(i % 4), i));
    ASSERT_TRUE(sp->add(d, want.back())) << i;
  }
  auto router = f.route(sp);
  const auto began = std::chrono::steady_clock::now();
  router->know(d, c);
  ASSERT_TRUE(f.runUntil([&] { return sp->queued(d) == 0 && router->replayIdle(); }, 30s));
  const auto took = std::chrono::steady_clock::now() - began;
  // Four batches of 50, a second apart: the last leaves three seconds after the first.
  EXPECT_GE(took, 2900ms);
  ASSERT_TRUE(srv->waitForLines(200, 5s));
  auto got = srv->lines();
  ASSERT_EQ(got.size(), 200u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i] + "\n", want[i]) << i;
  // A session per batch of a second's worth.
  std::string slog = srv->serverLog();
  size_t sessions = 0;
  for (size_t p = 0; (p = slog.find("MOIN 1 ", p)) != std::string::npos; ++p) ++sessions;
  EXPECT_EQ(sessions, 4u) << slog;
}

// `Replay = "newest"`: of what was made before the bound only the newest
// result of each check is replayed, the rest counted and logged as skipped;
// what is within the bound is replayed whole, in order.
TEST(Replay, NewestReplaysTheNewestOfEachCheckOfWhatIsOlderThanTheBound) {
  Fixture f;
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);

  SpoolSettings s;
  s.dir = f.dir.sub("spool");
  s.replayNewest = true;
  s.replayAllWithin = 60;  // the clock says 1700000300: made before 1700000240 is old
  auto sp = Spool::open(f.io.get_executor(), s, f.logger, quick());
  ASSERT_TRUE(sp);
  Dest d{"127.0.0.1", srv->port(), "agent"};
  SessionKey c{srv->psk, false};
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    for (const char* svc : {"a", "b"}) {
      std::string line = svcLine(1700000000 + 3 * i, "h", svc, i);
      ASSERT_TRUE(sp->add(d, line)) << i;
      if (i >= 79) want.push_back(line);  // i = 79 is the newest old one
    }
    std::string host = fmt::format("[{}] PROCESS_HOST_CHECK_RESULT;h;0;up {}\n", 1700000000 + 3 * i, i);
    ASSERT_TRUE(sp->add(d, host)) << i;
    if (i >= 79) want.push_back(host);
  }
  auto router = f.route(sp);
  router->know(d, c);
  ASSERT_TRUE(f.runUntil([&] { return sp->queued(d) == 0 && router->replayIdle(); }, 20s));
  ASSERT_TRUE(srv->waitForLines(want.size(), 5s));
  auto got = srv->lines();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i] + "\n", want[i]) << i;
  EXPECT_EQ(router->replayState(d).skipped, 3 * 79);
  EXPECT_EQ(f.logged(log::Severity::Warning, "spool.Sender: Skipped 237 queued results for " + d.text() +
                                                 " made more than 1m0s ago; only the newest of each check is "
                                                 "replayed (Replay = \"newest\")."),
            1u);
}

TEST(Replay, ARefusedLineIsDroppedAndDoesNotBlockTheOthers) {
  Fixture f;
  NscaNgServer::Options opts;
  NscaNgServer::Identity web;
  web.name = "web";
  web.hosts = {"www.*"};
  web.services = {".*@www.*"};
  web.commands = {};
  opts.identities.push_back(web);
  auto srv = NscaNgServer::start(opts);
  ASSERT_TRUE(srv);
  auto sp = f.open();
  ASSERT_TRUE(sp);
  Dest d{"127.0.0.1", srv->port(), "web"};
  SessionKey c{srv->psk, false};
  std::vector<std::string> in = {svcLine(1700000000, "www-1", "http", 0), svcLine(1700000001, "db-01", "disk", 1),
                                 svcLine(1700000002, "www-1", "http", 2)};
  // Left by an earlier run; the start gives their key.
  for (const auto& l : in) ASSERT_TRUE(sp->add(d, l));
  auto router = f.route(sp);
  router->know(d, c);
  ASSERT_TRUE(f.runUntil([&] { return sp->queued(d) == 0 && router->replayIdle(); }, 10s));
  ASSERT_TRUE(srv->waitForLines(2, 5s));
  auto got = srv->lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0] + "\n", in[0]);
  EXPECT_EQ(got[1] + "\n", in[2]);
  EXPECT_EQ(f.logged(log::Severity::Error, "refused a queued result, which is dropped: You're not authorized: " +
                                               in[1].substr(0, in[1].size() - 1)),
            1u);
  // One session: the refusal did not end it.
  std::string slog = srv->serverLog();
  EXPECT_EQ(slog.find("MOIN 1 "), slog.rfind("MOIN 1 ")) << slog;
}

// A line a slow server has acknowledged leaves the queue before the next one
// is sent, not when the whole batch is through: an agent killed while the
// server holds the third line sends only that one again, not the two the
// server already has.
TEST(Replay, EachLineLeavesTheQueueOnceTheServerHasIt) {
  Fixture f;
  using Srv = testing::ScriptedTlsServer;
  Srv::Options o;
  // PUSH is answered at once, each line only after a pause: a slow server.
  const Srv::Step slowOkay = Srv::records("OK", {"AY\r\n"});
  o.steps = {Srv::reply("MOIN 1\r\n"),
             Srv::reply("OKAY\r\n"),
             slowOkay,
             Srv::reply("OKAY\r\n"),
             slowOkay,
             Srv::reply("OKAY\r\n"),
             Srv::stall()};
  Srv srv(o);
  auto sp = f.open();
  ASSERT_TRUE(sp);
  Dest d{"127.0.0.1", srv.port(), o.identity};
  std::vector<std::string> in;
  for (int i = 0; i < 3; ++i) {
    in.push_back(svcLine(1700000000 + i, "node-a1", "disk", i));
    ASSERT_TRUE(sp->add(d, in.back()));
  }
  auto router = f.route(sp);
  router->know(d, SessionKey{o.psk, false});
  // MOIN, then PUSH and the line three times: the third line is on its way.
  ASSERT_TRUE(f.runUntil([&] { return srv.received().size() >= 7; }, 10s));
  EXPECT_EQ(srv.received()[6], in[2]);
  EXPECT_EQ(sp->queued(d), 1);
  // The stalled line fails its session and stays queued; nothing else is sent again.
  ASSERT_TRUE(
      f.runUntil([&] { return f.logged(log::Severity::Warning, "spool.Sender: Cannot deliver 1 queued") >= 1; }, 10s));
  router->stopReplay();
  srv.finish();
  EXPECT_EQ(sp->queued(d), 1);
  auto left = sp->oldest(d, 10);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].line, in[2]);
}

// A reply the protocol does not allow fails the session like a lost

// A spool file an earlier agent left, with a destination of two servers: its
// rows keep the list as the configuration spells it, comma-joined, and the
// destination claims them by that text.
TEST(Replay, AnEarlierAgentsSpoolFileIsReplayedToItsListOfServers) {
  Fixture f;
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(f.open());  // makes the directory and file; closed again at once
  const std::string list = "127.0.0.1,127.0.0.2";
  std::vector<std::string> in = {svcLine(1700000000, "node-a1", "disk", 0), svcLine(1700000001, "node-a1", "load", 1)};
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((f.dir.sub("spool") + "/spool.db").c_str(), &db), SQLITE_OK);
    for (size_t i = 0; i < in.size(); ++i) {
      const std::string sql = fmt::format(
          "INSERT INTO result(server, port, identity, made, line) VALUES('{}', {}, 'agent', {}, CAST('{}' AS BLOB))",
          list, srv->port(), 1700000000 + i, in[i]);
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    }
    sqlite3_close(db);
  }
  auto sp = f.open();
  ASSERT_TRUE(sp);
  Dest d{list, srv->port(), "agent"};
  EXPECT_EQ(sp->queued(d), 2);
  auto router = f.route(sp);
  router->know(d, SessionKey{srv->psk, false});
  ASSERT_TRUE(f.runUntil([&] { return sp->queued(d) == 0 && router->replayIdle(); }, 10s));
  ASSERT_TRUE(srv->waitForLines(2, 5s));
  std::vector<std::string> want;  // the server's log shows each without its line feed
  for (const auto& l : in) want.push_back(l.substr(0, l.size() - 1));
  EXPECT_EQ(srv->lines(), want);
  EXPECT_EQ(f.logged(log::Severity::Info, "spool.Sender: Delivered 2 queued results to agent@" + list + ":" +
                                              std::to_string(srv->port()) + "; the oldest was "),
            1u);
}
// connection: the result is not counted as delivered and stays queued.
TEST(Replay, AReplyOutOfTheProtocolKeepsTheResultQueued) {
  Fixture f;
  using Srv = testing::ScriptedTlsServer;
  Srv::Options o;
  o.steps = {Srv::reply("MOIN 1\r\n"), Srv::reply("OKAY\r\n"), Srv::reply("OKAY?\r\n")};
  Srv srv(o);
  auto sp = f.open();
  ASSERT_TRUE(sp);
  Dest d{"127.0.0.1", srv.port(), o.identity};
  std::string line = svcLine(1700000000, "node-a1", "disk", 0);
  ASSERT_TRUE(sp->add(d, line));
  auto router = f.route(sp);
  router->know(d, SessionKey{o.psk, false});
  ASSERT_TRUE(
      f.runUntil([&] { return f.logged(log::Severity::Warning, "spool.Sender: Cannot deliver 1 queued") >= 1; }, 10s));
  srv.finish();
  ASSERT_EQ(srv.received().size(), 3u);
  EXPECT_EQ(srv.received()[2], line);
  EXPECT_EQ(sp->queued(d), 1);
  const std::string reply =
      "nsca: unexpected reply to the result line from 127.0.0.1:" + std::to_string(srv.port()) + ": \"OKAY?\"";
  // The client's line; the sender's is a warning, since the result stays queued.
  EXPECT_EQ(f.logged(log::Severity::Error, reply), 1u);
  EXPECT_EQ(f.logged(log::Severity::Warning, reply), 1u);
  EXPECT_EQ(f.logged(log::Severity::Debug, "spool.Sender: Replayed a result made "), 0u);
}

TEST(Replay, ATinyMaxSizeDropsTheOldestAndCountsThem) {
  Fixture f;
  Outage outage;
  ASSERT_TRUE(outage.started());

  const size_t one = svcLine(1700000000, "h", "s", 10).size();
  ReplayTuning t = quickReplay();
  t.backoffMin = 300ms;  // the outage outlasts the adds below
  auto sp = f.open(quick(), 5 * one);
  ASSERT_TRUE(sp);
  auto router = f.route(sp, t);
  Dest d{"127.0.0.1", outage.port, "agent"};
  std::vector<std::string> in;
  for (int i = 10; i < 30; ++i) {
    in.push_back(svcLine(1700000000 + i, "h", "s", i));
    ASSERT_EQ(f.send(*router, d, {outage.psk, false}, in.back()), i == 10 ? Fate::Queued : Fate::QueuedBehind) << i;
  }
  EXPECT_EQ(sp->queued(d), 5);
  // The first drop is logged at once; later ones wait for the minute.
  EXPECT_EQ(f.logged(log::Severity::Error, "spool.Bounds: Dropped "), 1u);
  EXPECT_EQ(f.logged(log::Severity::Error,
                     "spool.Bounds: Dropped 1 queued results, the oldest first, to stay within "
                     "MaxSize " +
                         std::to_string(5 * one) + " and MaxAge 24h0m0s."),
            1u);
  router->stopReplay();  // a stop logs what was not yet logged
  EXPECT_EQ(f.logged(log::Severity::Error, "spool.Bounds: Dropped 14 queued results"), 1u);
  // The next start is another agent run: this one's spool, and its lock, go first.
  std::weak_ptr<Spool> first = sp;
  router.reset();
  sp.reset();
  ASSERT_TRUE(f.runUntil([&] { return first.expired(); }, 5s));

  auto srv = outage.back();
  ASSERT_TRUE(srv);
  auto again = f.open(quick(), 5 * one);  // the next start finds the five
  ASSERT_TRUE(again);
  EXPECT_EQ(again->queued(d), 5);
  router = f.route(again);
  router->know(d, {outage.psk, false});
  ASSERT_TRUE(f.runUntil([&] { return again->queued(d) == 0 && router->replayIdle(); }, 10s));
  ASSERT_TRUE(srv->waitForLines(5, 5s));
  auto got = srv->lines();
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(got[i] + "\n", in[15 + i]);
}

TEST(Replay, ADamagedSpoolFileIsMovedAsideAndAFreshOneServes) {
  static const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"not a database", std::string(4096, 'x')},
      {"a database header with garbage after it", std::string("SQLite format 3\0", 16) + std::string(8192, '\x7f')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    auto srv = NscaNgServer::start();
    ASSERT_TRUE(srv);
    std::filesystem::create_directories(f.dir.sub("spool"));
    f.dir.write("spool/spool.db", tc.content);
    auto sp = f.open();
    ASSERT_TRUE(sp);
    EXPECT_TRUE(f.cap->has(log::Severity::Error, "spool.Open: Cannot use the spool file ("));
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.dir.sub("spool")))
      if (e.path().filename().string().starts_with("spool.db.broken-")) ++aside;
    EXPECT_EQ(aside, 1u);
    Dest d{"127.0.0.1", srv->port(), "agent"};
    auto router = f.route(sp);
    EXPECT_EQ(f.send(*router, d, {srv->psk, false}, svcLine(1700000000, "h", "s", 1)), Fate::Delivered);
    ASSERT_TRUE(f.runUntil([&] { return sp->queued(d) == 0 && router->replayIdle(); }, 10s));
    ASSERT_TRUE(srv->waitForLines(1, 5s));
  }
}

off_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(Replay, ASpoolFileDeletedWhileInUseIsNoticedAndItsQueueCarriedOver) {
  Fixture f;
  Outage outage;
  ASSERT_TRUE(outage.started());

  ReplayTuning t = quickReplay();
  t.backoffMin = 5s;  // no replay before the server is back
  t.backoffMax = 5s;
  auto sp = f.open();
  ASSERT_TRUE(sp);
  auto router = f.route(sp, t);
  Dest d{"127.0.0.1", outage.port, "agent"};
  std::vector<std::string> want;
  for (int i = 0; i < 300; ++i) {
    want.push_back(fmt::format("[{}] PROCESS_SERVICE_CHECK_RESULT;h;s;0;count={} {}\n", 1700000000 + i, i,
                               std::string(1000, 'x')));
    ASSERT_EQ(f.send(*router, d, {outage.psk, false}, want.back()), i == 0 ? Fate::Queued : Fate::QueuedBehind) << i;
  }
  const std::string db = f.dir.sub("spool/spool.db");
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::unlink((db + suffix).c_str()), 0) << suffix;

  want.push_back(svcLine(1700000300, "h", "s", 300));
  ASSERT_EQ(f.send(*router, d, {outage.psk, false}, want.back()), Fate::QueuedBehind);
  EXPECT_EQ(f.logged(log::Severity::Warning, "spool.File: '" + db +
                                                 "' was deleted or replaced while in use; carried its 300 queued "
                                                 "results over to a fresh file."),
            1u);
  EXPECT_EQ(sp->queued(d), 301);
  // The queue is in the file at the path again: a kill now loses nothing.
  const off_t full = fileSize(db) + fileSize(db + "-wal");
  EXPECT_GT(full, off_t{300 * 1000});

  auto srv = outage.back();
  ASSERT_TRUE(srv);
  ASSERT_TRUE(f.runUntil([&] { return sp->queued(d) == 0 && router->replayIdle(); }, 20s));
  ASSERT_TRUE(srv->waitForLines(301, 5s));
  auto got = srv->lines();
  ASSERT_EQ(got.size(), 301u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i] + "\n", want[i]) << i;
  // Drained, the file gives its space back.
  EXPECT_LT(fileSize(db) + fileSize(db + "-wal"), full / 10);
}

TEST(Replay, ASecondSpoolOnTheSameDirectoryIsRefused) {
  Fixture f;
  auto first = f.open();
  ASSERT_TRUE(first);
  EXPECT_FALSE(f.open());
  EXPECT_EQ(f.logged(log::Severity::Error, "spool.Open: Another agent uses the spool in '" + f.dir.sub("spool") +
                                               "'; this one runs without a spool"),
            1u);
}

// Whoever may change the directory or a file of the spool could forge the
// results sent with the server's key, or make the agent (root) write where
// they choose: such a spool is refused, and nothing is made where a link
// points.
TEST(Replay, ADirectoryOrFileAnotherUserMayChangeIsRefused) {
  static const struct {
    const char* name;
    bool needsRoot;
    std::function<void(const std::string& spool, const std::string& elsewhere)> make;
    std::string path;  // below the spool directory; "" for the directory
    std::string why;
  } cases[] = {
      {"a directory owned by another user", true,
       [](const std::string& spool, const std::string&) {
         ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
         ASSERT_EQ(::chown(spool.c_str(), 65534, 65534), 0);
       },
       "", ": is owned by uid 65534, not by root or the agent's own user"},
      {"a directory others may write", false,
       [](const std::string& spool, const std::string&) {
         ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(spool.c_str(), 01777), 0);
       },
       "", ": is writable by group or others (mode 1777); refused"},
      {"a sound directory inside a folder another user owns", true,
       [](const std::string& spool, const std::string&) {
         ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
         ASSERT_EQ(::chown(paths::dir(spool).c_str(), 65534, 65534), 0);
       },
       "", ": the folder {dir} on its path is owned by uid 65534, not by root or the agent's own user"},
      {"a directory that is a link", false,
       [](const std::string& spool, const std::string& elsewhere) {
         ASSERT_EQ(::symlink(elsewhere.c_str(), spool.c_str()), 0);
       },
       "", ": is a symbolic link; refused"},
      {"a file owned by another user", true,
       [](const std::string& spool, const std::string&) {
         ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
         std::string db = spool + "/spool.db";
         ASSERT_EQ(::close(::open(db.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         ASSERT_EQ(::chown(db.c_str(), 65534, 65534), 0);
       },
       "/spool.db", ": is owned by uid 65534, not by root or the agent's own user"},
      {"a file that is a link", false,
       [](const std::string& spool, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
         ASSERT_EQ(::symlink((elsewhere + "/made").c_str(), (spool + "/spool.db").c_str()), 0);
       },
       "/spool.db", ": is a symbolic link; refused"},
      {"a WAL that is a link", false,
       [](const std::string& spool, const std::string& elsewhere) {
         ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
         ASSERT_EQ(::symlink((elsewhere + "/made").c_str(), (spool + "/spool.db-wal").c_str()), 0);
       },
       "/spool.db-wal", ": is a symbolic link; refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.needsRoot && ::geteuid() != 0) {
      std::cout << "skipped '" << tc.name << "': making a file another user's needs root\n";
      continue;
    }
    Fixture f;
    const std::string spool = f.dir.sub("spool"), elsewhere = f.dir.sub("elsewhere");
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    tc.make(spool, elsewhere);
    EXPECT_FALSE(f.open());
    std::string why = tc.why;
    if (auto p = why.find("{dir}"); p != std::string::npos) why.replace(p, 5, f.dir.path());
    EXPECT_EQ(f.logged(log::Severity::Error,
                       "spool.Open: No spool; results are not kept while the server is away: " + spool + tc.path + why),
              1u);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  }
}

}  // namespace
}  // namespace ostrell::deliver
