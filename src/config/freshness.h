#pragma once
// How long the monitoring core may go without a result of a check before it
// calls the check stale: the one rule, shared by what `ostrell export`
// declares on the core and anything else that tells the core how long a
// result stays good.
//
// A check reports one delay after its last run ended, so two results are at
// most `delay + run` apart, where `run` is the check's timeout (its own, else
// the agent's CheckTimeout) or, for a check without a limit, one delay. One
// result that never arrives (a session that failed, a reload in between: a
// reload's first run comes at most one delay later, with or without Splay,
// which only moves a first run earlier within the delay) makes a gap of at
// most two such spans. So:
//
//   threshold = max(floor, 2 × (delay + run)), rounded up to whole seconds
//
// one missed result is no alarm, and two in a row are. The floor (a minute)
// keeps a check of a few seconds from flapping over a short server outage.

#include <cstdint>

#include "config/check_config.h"

namespace ostrell::config {

inline constexpr int64_t kFreshnessFloorNs = 60'000'000'000;  // one minute

// The threshold in whole seconds for a check after setup (delay set). A
// missing or non-positive delay counts as one second, the default.
// `floorNs` is the least threshold; tests of the stale path may lower it.
int64_t freshnessThreshold(const CheckConfig& c, int64_t floorNs = kFreshnessFloorNs);

}  // namespace ostrell::config
