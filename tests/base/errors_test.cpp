/*
 * Covers the helpers that gather failures, compare errors and wait for outstanding work. The first
 * tests check the exact joined text of ErrorList and validate::Report, and that an empty one
 * converts to success. The WaitGroup test steps an io_context by hand with poll, so that it can
 * look at the counter between steps without blocking.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "base/error_list.h"
#include "base/loop.h"
#include "base/validate.h"

namespace ostrell {
namespace {

// A successful Result adds no entry, and size counts entries and not lines: two errors, one of
// them two lines long, give 2.
TEST(ErrorList, JoinsInOrderWithoutTrailingNewline) {
  ErrorList l;
  EXPECT_TRUE(l.toError().has_value());
  l.add(Error("one"));
  l.add(Result<>{});
  l.add(Error("two\nlines"));
  EXPECT_EQ(l.size(), 2u);
  EXPECT_EQ(l.text(), "one\ntwo\nlines");
  EXPECT_EQ(l.toError().error().msg, "one\ntwo\nlines");
}

TEST(ErrorList, ConcurrentAppendsAreAllKept) {
  ErrorList l;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 500; ++i) l.add(Error("e"));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(l.size(), 2000u);
}

// A tag decides when one is present, so a and c differ despite equal text; two errors without tags
// compare by text.
TEST(Error, PackageErrorsCompareByTag) {
  Error a("text a", "ErrX"), b("text b", "ErrX"), c("text a");
  EXPECT_TRUE(a.is(b));
  EXPECT_FALSE(a.is(c));
  EXPECT_TRUE(c.is(Error("text a")));
}

TEST(Validate, ReportFormOneLinePerFailure) {
  validate::Report r;
  EXPECT_TRUE(r.toError().has_value());
  r.fail("Config.NscaConfig.PSK", "PSK", "required");
  // The optional last argument replaces the default wording for the rule.
  r.fail("CheckConfig.Arguments[2].Value", "Value", "required_if",
         "required, but not set (a positional argument is its value)");
  r.fail("CheckConfig.CheckType", "CheckType", "oneof", validate::notOneOf("Service", {"service", "host"}));
  EXPECT_EQ(r.toError().error().msg,
            "Config.NscaConfig.PSK: required, but not set\n"
            "CheckConfig.Arguments[2].Value: required, but not set (a positional argument is its value)\n"
            "CheckConfig.CheckType: 'Service' is not one of: service, host");
}

TEST(WaitGroup, WaitReturnsWhenCountReachesZero) {
  asio::io_context io;
  WaitGroup wg(io.get_executor());
  int woke = 0;
  // The count must be raised before the coroutines run, or they would find it at zero and return
  // at once.
  wg.add(2);
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await wg.wait();
          ++woke;
        },
        asio::detached);
  io.poll();
  EXPECT_EQ(woke, 0);
  wg.done();
  io.poll();
  EXPECT_EQ(woke, 0);
  wg.done();
  io.poll();
  EXPECT_EQ(woke, 3);
  // Already zero: returns at once.
  io.restart();
  // The restart above is needed because a context that has run out of work stays stopped, and poll
  // would then run nothing.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await wg.wait();
        ++woke;
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(woke, 4);
}

}  // namespace
}  // namespace ostrell
