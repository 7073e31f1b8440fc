/*
 * Turns a check's delay and timeout into a whole number of seconds, using sums that stop at the
 * largest value.
 */
#include "config/freshness.h"

#include <algorithm>
#include <limits>

namespace ostrell::config {

namespace {
constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// a + b, held at the largest value instead of wrapping.
int64_t addHeld(int64_t a, int64_t b) { return a > kMax - b ? kMax : a + b; }
}  // namespace

int64_t freshnessThreshold(const CheckConfig& c, int64_t floorNs) {
  const int64_t delay = c.Delay && c.Delay->ns > 0 ? c.Delay->ns : kSecond;
  const int64_t run = c.Timeout && c.Timeout->ns > 0 ? c.Timeout->ns : delay;
  const int64_t span = addHeld(delay, run);
  const int64_t ns = std::max(addHeld(span, span), floorNs);
  // Adding one after the division cannot overflow, even when ns is held at kMax; 90.5 s gives 91.
  return ns / kSecond + (ns % kSecond != 0 ? 1 : 0);
}

}  // namespace ostrell::config
