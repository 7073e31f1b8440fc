// The kept addresses of a server name: lookups on threads of their own, one
// at a time per name, reused, refreshed, and safe to abandon. Sessions go to
// Debian's nsca-ng; the lookup itself is a seam the test holds and counts.
#include "nsca/lookup.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "helpers.h"
#include "support/nsca_ng_server.h"

namespace ostrell::nsca {
namespace {

using namespace std::chrono_literals;
using ostrell::testing::NscaNgServer;

// A lookup the test controls. Shared with the lookup threads, which may
// outlive a test's keeper; a held call waits at most kHoldLimit.
struct Seam : std::enable_shared_from_this<Seam> {
  static constexpr auto kHoldLimit = 20s;
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::string reason;  // non-empty: the lookup fails with it
  std::string addr = "127.0.0.1";
  int calls = 0;
  int returned = 0;

  LookupFn fn() {
    return [self = shared_from_this()](const std::string&, const std::string& port) -> Result<Endpoints> {
      std::unique_lock lk(self->mu);
      ++self->calls;
      self->cv.notify_all();
      self->cv.wait_for(lk, kHoldLimit, [&] { return !self->held; });
      ++self->returned;
      self->cv.notify_all();
      if (!self->reason.empty()) return fail(self->reason);
      return Endpoints{{asio::ip::make_address(self->addr), static_cast<uint16_t>(std::stoi(port))}};
    };
  }
  void hold() {
    std::lock_guard lk(mu);
    held = true;
  }
  void release() {
    std::lock_guard lk(mu);
    held = false;
    cv.notify_all();
  }
  int callCount() {
    std::lock_guard lk(mu);
    return calls;
  }
  // The refresh's thread may not have reached the lookup yet when a session
  // that did not wait for it has ended.
  bool waitCalled(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return calls >= n; });
  }
  bool waitReturned(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return returned >= n; });
  }
};

// Runs the loop until `done` or 10 s have passed.
bool runUntil(asio::io_context& io, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(5ms);
  }
  return done();
}

// A session's outcome: empty when it connected, pushed (if asked) and quit;
// else the first error.
asio::awaitable<std::string> session(asio::any_io_executor ex, std::string server, uint16_t port, std::string psk,
                                     ClientOptions o, std::string service = "") {
  auto c =
      co_await Client::NewClient(ex, "any-id", std::move(server), port, std::move(psk), nullptr, false, std::move(o));
  if (!c) co_return c.error().msg;
  if (!service.empty()) {
    Result<> a = co_await (*c)->PushLine(test::svcLine(service, 0, "OK"));
    if (!a) co_return a.error().msg;
  }
  Result<> q = co_await (*c)->Quit();
  co_return q ? "" : q.error().msg;
}

struct Outcome {
  bool done = false;
  std::string err;
};

std::shared_ptr<Outcome> spawn(asio::io_context& io, asio::awaitable<std::string> a) {
  auto out = std::make_shared<Outcome>();
  asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, std::string err) {
    out->done = true;
    out->err = e ? "exception" : std::move(err);
  });
  return out;
}

ClientOptions through(Lookup& l, std::chrono::milliseconds connectLimit = 3000ms) {
  ClientOptions o = test::quick();
  o.connectLimit = connectLimit;
  o.lookup = &l;
  return o;
}

TEST(Lookup, AHeldLookupHoldsOnlyItsOwnName) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  asio::io_context io;
  auto slowSeam = std::make_shared<Seam>();
  slowSeam->hold();
  Lookup slow(io.get_executor(), "slow.example", srv->port(), {.lookup = slowSeam->fn()});
  auto fastSeam = std::make_shared<Seam>();
  Lookup fast(io.get_executor(), "fast.example", srv->port(), {.lookup = fastSeam->fn()});

  auto held = spawn(io, session(io.get_executor(), "slow.example", srv->port(), srv->psk, through(slow, 3000ms)));
  auto viaName = spawn(io, session(io.get_executor(), "fast.example", srv->port(), srv->psk, through(fast), "by-name"));
  auto viaAddr = spawn(io, session(io.get_executor(), "127.0.0.1", srv->port(), srv->psk, test::quick(), "by-addr"));
  ASSERT_TRUE(runUntil(io, [&] { return viaName->done && viaAddr->done; }));
  // Both delivered while the other name's lookup was still held.
  EXPECT_FALSE(held->done);
  EXPECT_EQ(viaName->err, "");
  EXPECT_EQ(viaAddr->err, "");
  ASSERT_TRUE(srv->waitForLines(2, 5s)) << srv->serverLog();

  ASSERT_TRUE(runUntil(io, [&] { return held->done; }));
  EXPECT_EQ(held->err, fmt::format("nsca: timed out resolving slow.example:{} (limit 3000 ms)", srv->port()));
  EXPECT_EQ(slowSeam->callCount(), 1);
  slowSeam->release();
  ASSERT_TRUE(slowSeam->waitReturned(1));
  // The lookup that outlived its waiter fills the keeper: the next session
  // needs no lookup of its own.
  auto after = spawn(io, session(io.get_executor(), "slow.example", srv->port(), srv->psk, through(slow)));
  ASSERT_TRUE(runUntil(io, [&] { return after->done; }));
  EXPECT_EQ(after->err, "");
  EXPECT_EQ(slowSeam->callCount(), 1);
}

TEST(Lookup, OneLookupAtATimeKeptAndRefreshed) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  asio::io_context io;
  auto seam = std::make_shared<Seam>();
  Lookup keeper(io.get_executor(), "dest.example", srv->port(), {.refreshEvery = 60s, .lookup = seam->fn()});
  auto connect = [&] {
    auto s = spawn(io, session(io.get_executor(), "dest.example", srv->port(), srv->psk, through(keeper)));
    EXPECT_TRUE(runUntil(io, [&] { return s->done; }));
    return s->err;
  };

  // Two sessions at once while the lookup is held: one lookup.
  seam->hold();
  auto a = spawn(io, session(io.get_executor(), "dest.example", srv->port(), srv->psk, through(keeper)));
  auto b = spawn(io, session(io.get_executor(), "dest.example", srv->port(), srv->psk, through(keeper)));
  ASSERT_TRUE(runUntil(io, [&] { return seam->callCount() == 1; }));
  io.restart();
  io.run_for(50ms);
  seam->release();
  ASSERT_TRUE(runUntil(io, [&] { return a->done && b->done; }));
  EXPECT_EQ(a->err, "");
  EXPECT_EQ(b->err, "");
  EXPECT_EQ(seam->callCount(), 1);

  // Kept addresses are reused.
  EXPECT_EQ(connect(), "");
  EXPECT_EQ(seam->callCount(), 1);

  // Marked stale: looked up again.
  keeper.markStale();
  EXPECT_EQ(connect(), "");
  EXPECT_EQ(seam->callCount(), 2);

  // The name moved to an address where nothing listens: the failed connect
  // marks the name stale, so the session after it looks up again.
  {
    std::lock_guard lk(seam->mu);
    seam->addr = "127.0.0.2";
  }
  keeper.markStale();
  EXPECT_EQ(connect(), fmt::format("dial tcp dest.example:{}: connect: Connection refused", srv->port()));
  EXPECT_EQ(seam->callCount(), 3);
  {
    std::lock_guard lk(seam->mu);
    seam->addr = "127.0.0.1";
  }
  EXPECT_EQ(connect(), "");
  EXPECT_EQ(seam->callCount(), 4);
  EXPECT_EQ(connect(), "");
  EXPECT_EQ(seam->callCount(), 4);
}

TEST(Lookup, RefreshAfterItsTimeAndAFailedRefreshKeepsTheOldAddresses) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  asio::io_context io;
  auto seam = std::make_shared<Seam>();
  Lookup keeper(io.get_executor(), "dest.example", srv->port(), {.refreshEvery = 100ms, .lookup = seam->fn()});
  auto connect = [&] {
    auto s = spawn(io, session(io.get_executor(), "dest.example", srv->port(), srv->psk, through(keeper)));
    EXPECT_TRUE(runUntil(io, [&] { return s->done; }));
    return s->err;
  };
  // A refresh due serves the old addresses at once and runs beside the
  // session: its end (on the loop) is waited for before the clock moves on.
  auto settled = [&] { return runUntil(io, [&] { return !keeper.lookingUp(); }); };
  EXPECT_EQ(connect(), "");
  EXPECT_EQ(seam->callCount(), 1);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(connect(), "");
  EXPECT_TRUE(settled());
  EXPECT_EQ(seam->callCount(), 2);

  {
    std::lock_guard lk(seam->mu);
    seam->reason = "no such host";
  }
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(connect(), "");
  EXPECT_TRUE(settled());
  EXPECT_EQ(seam->callCount(), 3);

  // Addresses that are merely old serve at once while the refresh is held:
  // a slow name server costs a session nothing while the server answers.
  // (With a connect limit of a minute, a session that waited for the held
  // lookup would not end within runUntil's bound.)
  seam->hold();
  std::this_thread::sleep_for(150ms);
  auto s = spawn(io, session(io.get_executor(), "dest.example", srv->port(), srv->psk, through(keeper, 60000ms)));
  EXPECT_TRUE(runUntil(io, [&] { return s->done; }));
  EXPECT_EQ(s->err, "");
  EXPECT_TRUE(seam->waitCalled(4));
  EXPECT_EQ(seam->callCount(), 4);
  seam->release();
}

TEST(Lookup, FailedLookupsWithNothingKept) {
  asio::io_context io;
  auto seam = std::make_shared<Seam>();
  seam->reason = "Host not found (authoritative)";
  Lookup keeper(io.get_executor(), "gone.example", 5668, {.lookup = seam->fn()});
  auto s = spawn(io, session(io.get_executor(), "gone.example", 5668, "secret", through(keeper)));
  ASSERT_TRUE(runUntil(io, [&] { return s->done; }));
  EXPECT_EQ(s->err, "dial tcp: lookup gone.example: Host not found (authoritative)");
  // A failure is not kept: the next session asks again.
  s = spawn(io, session(io.get_executor(), "gone.example", 5668, "secret", through(keeper)));
  ASSERT_TRUE(runUntil(io, [&] { return s->done; }));
  EXPECT_EQ(seam->callCount(), 2);
}

TEST(Lookup, SystemLookupOfLocalhost) {
  auto srv = NscaNgServer::start();
  ASSERT_TRUE(srv);
  asio::io_context io;
  Lookup keeper(io.get_executor(), "localhost", srv->port());
  auto s = spawn(io, session(io.get_executor(), "localhost", srv->port(), srv->psk, through(keeper), "by-localhost"));
  ASSERT_TRUE(runUntil(io, [&] { return s->done; }));
  EXPECT_EQ(s->err, "");
  ASSERT_TRUE(srv->waitForLines(1, 5s)) << srv->serverLog();
  EXPECT_EQ(keeper.lookupsStarted(), 1u);
}

// The keeper goes away while its lookup thread is blocked, or after the
// thread posted its answer but before the loop ran it; either way the late
// answer is dropped and nothing touches the destroyed keeper.
TEST(Lookup, KeeperDestroyedBeforeItsLookupEnds) {
  for (bool answerPosted : {false, true}) {
    SCOPED_TRACE(answerPosted ? "answer posted, not yet run" : "thread still blocked");
    asio::io_context io;
    auto seam = std::make_shared<Seam>();
    seam->hold();
    auto keeper =
        std::make_unique<Lookup>(io.get_executor(), "dest.example", 5668, Lookup::Options{.lookup = seam->fn()});
    std::optional<Result<Endpoints>> got;
    asio::co_spawn(io, keeper->addresses(50ms), [&](std::exception_ptr, Result<Endpoints> r) { got = std::move(r); });
    ASSERT_TRUE(runUntil(io, [&] { return got.has_value(); }));
    ASSERT_FALSE(*got);
    EXPECT_EQ(got->error().tag, kLookupTimeoutTag);
    if (answerPosted) {
      seam->release();
      ASSERT_TRUE(seam->waitReturned(1));
      std::this_thread::sleep_for(50ms);  // the thread stores its answer and posts it
      keeper.reset();
      io.restart();
      io.run_for(50ms);
    } else {
      keeper.reset();
      seam->release();
      ASSERT_TRUE(seam->waitReturned(1));
      std::this_thread::sleep_for(50ms);  // the thread finds the keeper gone
      io.restart();
      io.run_for(50ms);
    }
  }
}

}  // namespace
}  // namespace ostrell::nsca
