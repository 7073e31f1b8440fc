#pragma once
// The spool's default bounds, in one place below both readers: the
// configuration's [Spool] table and the spool itself.

#include <cstdint>

namespace ostrell::spool {

inline constexpr uint64_t kDefaultMaxSize = uint64_t{64} << 20;                  // bytes of queued lines ("64MiB")
inline constexpr int64_t kDefaultMaxAgeNs = int64_t{24} * 3600 * 1'000'000'000;  // nanoseconds ("24h")

}  // namespace ostrell::spool
