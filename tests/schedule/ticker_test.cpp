#include "schedule/ticker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace ostrell::exec {
namespace {

using namespace std::chrono_literals;
using tp = Ticker::time_point;

TEST(Ticker, FirstFiringComesOnePeriodAfterStart) {
  Ticker t;
  tp t0{};
  t.start(t0, 1s);
  EXPECT_EQ(t.nextDue(), t0 + 1s);
  EXPECT_FALSE(t.take(t0 + 999ms));
  auto due = t.take(t0 + 1s);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, t0 + 1s);
  EXPECT_EQ(t.nextDue(), t0 + 2s);
}

// A period so long that one period after now lies past the clock's end:
// the firing never falls due, instead of wrapping into the past and
// firing back to back.
TEST(Ticker, APeriodPastTheClocksEndNeverFallsDue) {
  const tp t0 = tp{} + 3h;  // some hours after boot
  const auto huge = Ticker::duration::max();
  Ticker t;
  t.start(t0, huge);
  EXPECT_EQ(t.nextDue(), tp::max());
  for (auto now : {t0, t0 + 1s, t0 + 24h}) EXPECT_FALSE(t.take(now));

  // A first firing placed by the splay is delivered once, then none again.
  t.startAt(t0 + 5s, huge);
  ASSERT_TRUE(t.take(t0 + 5s));
  EXPECT_EQ(t.nextDue(), tp::max());
  for (auto now : {t0 + 5s, t0 + 6s, t0 + 24h}) EXPECT_FALSE(t.take(now));
  t.restart(t0 + 7s);
  EXPECT_FALSE(t.take(t0 + 7s));
  EXPECT_EQ(t.nextDue(), tp::max());

  // A period just inside the clock's range still counts exactly.
  t.start(tp{}, huge);
  EXPECT_EQ(t.nextDue(), tp{} + huge);
}

TEST(Ticker, HoldsOneFiringWhileBusyAndDropsTheRest) {
  Ticker t;
  tp t0{};
  t.start(t0, 1s);
  // The reader was busy from 0.5s to 3.5s: the firing at 1s is held, 2s and 3s are dropped.
  auto due = t.take(t0 + 3500ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, t0 + 1s);
  EXPECT_FALSE(t.take(t0 + 3500ms));
  EXPECT_EQ(t.nextDue(), t0 + 4s);
}

TEST(Ticker, RestartDiscardsAHeldFiringAndCountsAFullPeriod) {
  Ticker t;
  tp t0{};
  t.start(t0, 1s);
  t.restart(t0 + 1500ms);
  EXPECT_FALSE(t.take(t0 + 1500ms));
  EXPECT_EQ(t.nextDue(), t0 + 2500ms);
  EXPECT_EQ(t.period(), 1s);
}

TEST(Ticker, StartAtPutsTheFirstFiringAnywhereAndKeepsThePeriodAfterIt) {
  Ticker t;
  tp t0{};
  t.startAt(t0 + 300ms, 1s);
  EXPECT_EQ(t.nextDue(), t0 + 300ms);
  EXPECT_FALSE(t.take(t0 + 299ms));
  auto due = t.take(t0 + 300ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, t0 + 300ms);
  EXPECT_EQ(t.nextDue(), t0 + 1300ms);
  // Busy past two firings: the one held is the first, the rest dropped.
  due = t.take(t0 + 3400ms);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, t0 + 1300ms);
  EXPECT_EQ(t.nextDue(), t0 + 4300ms);
  t.restart(t0 + 5s);
  EXPECT_EQ(t.nextDue(), t0 + 6s);
}

TEST(Ticker, StoppedTickerNeverFires) {
  Ticker t;
  tp t0{};
  t.start(t0, 1s);
  t.stop();
  EXPECT_FALSE(t.running());
  EXPECT_EQ(t.nextDue(), tp::max());
  EXPECT_FALSE(t.take(t0 + 10s));
}

class TimeTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz, hadTz_ = true;
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(TimeTextTest, PrintsDateZoneAndMonotonicReading) {
  using namespace std::chrono;
  // 2026-12-16 01:02:03 UTC
  sys_seconds base = sys_days{year{2026} / 12 / 16} + 1h + 2min + 3s;
  struct Case {
    const char* tz;
    nanoseconds frac;
    nanoseconds mono;
    const char* want;
  } cases[] = {
      {"UTC0", 123456789ns, 1234567890ns, "2026-12-16 01:02:03.123456789 +0000 UTC m=+1.234567890"},
      {"UTC0", 500ms, 2s, "2026-12-16 01:02:03.5 +0000 UTC m=+2.000000000"},
      {"UTC0", 0ns, 5ns, "2026-12-16 01:02:03 +0000 UTC m=+0.000000005"},
      {"XYZ-2", 10us, 1s, "2026-12-16 03:02:03.00001 +0200 XYZ m=+1.000000000"},
      {"ABC+5:30", 0ns, 0ns, "2026-12-15 19:32:03 -0530 ABC m=+0.000000000"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    auto wall = time_point_cast<system_clock::duration>(base + c.frac);
    EXPECT_EQ(timeText(wall, c.mono), c.want) << c.tz;
  }
}

TEST_F(TimeTextTest, TickTimeCarriesAPositiveMonotonicReading) {
  zone("UTC0");
  auto s = tickTimeText(Ticker::clock::now());
  EXPECT_NE(s.find(" +0000 UTC m=+"), std::string::npos) << s;
}

}  // namespace
}  // namespace ostrell::exec
