// The freshness threshold: two spans of a delay and a run, at least the floor.

#include "config/freshness.h"

#include <gtest/gtest.h>

namespace ostrell::config {
namespace {

constexpr int64_t kS = 1'000'000'000;

TEST(FreshnessThreshold, TwoDelaysAndTwoRunsAtLeastTheFloor) {
  static const struct {
    std::optional<int64_t> delay, timeout;
    int64_t floor;
    int64_t want;
  } cases[] = {
      {60 * kS, 30 * kS, kFreshnessFloorNs, 180},                             // 2 × (1m + 30s)
      {60 * kS, std::nullopt, kFreshnessFloorNs, 240},                        // no limit: a delay stands for the run
      {5 * kS, 30 * kS, kFreshnessFloorNs, 70},                               // 2 × (5s + 30s)
      {5 * kS, 1 * kS, kFreshnessFloorNs, 60},                                // the floor
      {1 * kS, 1 * kS, 0, 4},                                                 // a test's lowered floor
      {kS / 2, std::nullopt, 0, 2},                                           // sub-second: whole seconds, rounded up
      {kS + 1, std::nullopt, 0, 5},                                           // 4 s and 4 ns: up to 5
      {std::nullopt, std::nullopt, 0, 4},                                     // no delay: the default second
      {kMaxCheckWait, kMaxCheckWait, kFreshnessFloorNs, INT64_MAX / kS + 1},  // held, never wrapped
      {3600 * kS, 60 * kS, kFreshnessFloorNs, 2 * 3660},
  };
  for (const auto& c : cases) {
    CheckConfig k;
    if (c.delay) k.Delay = CheckDuration{*c.delay};
    if (c.timeout) k.Timeout = CheckDuration{*c.timeout};
    EXPECT_EQ(freshnessThreshold(k, c.floor), c.want)
        << "delay " << c.delay.value_or(-1) << " timeout " << c.timeout.value_or(-1);
  }
}

}  // namespace
}  // namespace ostrell::config
