// How asio delivers signals to several signal_sets: the supervisor relies on
// every set getting its own copy, on queued signals per set, on repeats being
// counted (the reload loop must never lose a stop), and on queued signals
// coming out in ascending number.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <vector>

namespace {

// Takes up to `n` queued signals from `set` without blocking for more than
// the loop has already queued.
std::vector<int> drain(asio::io_context& io, asio::signal_set& set, size_t n) {
  std::vector<int> got;
  for (size_t i = 0; i < n; ++i) {
    bool done = false;
    set.async_wait([&](const std::error_code& ec, int sig) {
      if (!ec) got.push_back(sig);
      done = true;
    });
    io.restart();
    // Bounded: the signals were raised before, so each wait completes at once.
    for (int k = 0; k < 25 && !done; ++k) io.run_for(std::chrono::milliseconds(20));
    if (!done) {
      set.cancel();
      io.restart();
      io.run_for(std::chrono::milliseconds(20));
      break;
    }
  }
  return got;
}

TEST(SignalFanOut, EverySetGetsItsOwnQueuedCopyInAscendingOrderWithRepeatsCounted) {
  asio::io_context io;
  asio::signal_set stop(io, SIGQUIT, SIGINT, SIGTERM);
  asio::signal_set reload(io, SIGHUP, SIGQUIT, SIGINT);
  reload.add(SIGTERM);
  asio::signal_set runner(io, SIGHUP, SIGQUIT, SIGINT);
  runner.add(SIGTERM);

  // Raised before anyone waits, in descending order, SIGHUP three times.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  ASSERT_EQ(::raise(SIGHUP), 0);
  // Let the loop read the signals while no set waits, so all of them queue.
  // (A set that already waits gets the first signal read, whatever its number.)
  asio::steady_timer pump(io, std::chrono::milliseconds(50));
  pump.async_wait([](const std::error_code&) {});
  io.run();

  EXPECT_EQ(drain(io, reload, 5), (std::vector<int>{SIGHUP, SIGHUP, SIGHUP, SIGINT, SIGTERM}));
  EXPECT_EQ(drain(io, runner, 5), (std::vector<int>{SIGHUP, SIGHUP, SIGHUP, SIGINT, SIGTERM}));
  EXPECT_EQ(drain(io, stop, 2), (std::vector<int>{SIGINT, SIGTERM}));
  // Nothing more is queued anywhere.
  EXPECT_TRUE(drain(io, stop, 1).empty());
  EXPECT_TRUE(drain(io, reload, 1).empty());
}

TEST(SignalFanOut, AWaitingSetAndAnIdleSetBothSeeTheSignal) {
  asio::io_context io;
  asio::signal_set waiting(io, SIGHUP);
  asio::signal_set idle(io, SIGHUP);
  int seen = 0;
  waiting.async_wait([&](const std::error_code& ec, int sig) {
    if (!ec && sig == SIGHUP) ++seen;
  });
  ASSERT_EQ(::raise(SIGHUP), 0);
  for (int k = 0; k < 100 && seen == 0; ++k) io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(drain(io, idle, 1), std::vector<int>{SIGHUP});
}

}  // namespace
