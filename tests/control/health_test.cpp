#include "control/health.h"

#include <gtest/gtest.h>

namespace ostrell::control {
namespace {

TEST(Health, StateAndWordsFollowWhatHappened) {
  struct Case {
    HealthCounters c;
    uint8_t state;
    std::string output;
  };
  const Case cases[] = {
      {{.checks = 3, .runs = 180, .rss = 8 << 20, .cpu = 0.25},
       0,
       "OSTRELL OK - 3 checks, 180 runs, every result delivered | checks=3 runs=180 failed_starts=0 timeouts=0 cut=0 "
       "queued=0 oldest_queued=0s lost=0 rss=8388608B cpu=0.250s"},
      {{.checks = 1, .runs = 1, .failedStarts = 1},
       1,
       "OSTRELL WARNING - 1 check failed to start in 1 run | checks=1 runs=1 failed_starts=1 timeouts=0 cut=0 "
       "queued=0 oldest_queued=0s lost=0 rss=0B cpu=0.000s"},
      {{.checks = 2, .runs = 10, .timeouts = 2, .cut = 1, .queued = 4, .oldestQueued = 31.6},
       1,
       "OSTRELL WARNING - 4 results queued while the server was away, 2 runs timed out in 10 runs | checks=2 runs=10 "
       "failed_starts=0 timeouts=2 cut=1 queued=4 oldest_queued=32s lost=0 rss=0B cpu=0.000s"},
      {{.checks = 2, .runs = 10, .queued = 1, .lost = 1},
       2,
       "OSTRELL CRITICAL - 1 result lost, 1 result queued while the server was away in 10 runs | checks=2 runs=10 "
       "failed_starts=0 timeouts=0 cut=0 queued=1 oldest_queued=0s lost=1 rss=0B cpu=0.000s"},
  };
  for (const auto& c : cases) {
    const HealthResult h = judgeHealth(c.c);
    EXPECT_EQ(h.state, c.state) << c.output;
    EXPECT_EQ(h.output, c.output);
  }
}

TEST(Health, ReadsTheProcessItself) {
  EXPECT_GT(residentBytes(), 1u << 20);
  volatile double x = 0;
  for (int i = 0; i < 1000000; ++i) x = x + i;
  EXPECT_GT(cpuSeconds(), 0.0);
}

}  // namespace
}  // namespace ostrell::control
