#pragma once
// The NSCA-NG server's default bound, in one place below both readers: the
// configuration (a check's or the agent's [NSCA] table) and the client.

#include <cstddef>

namespace ostrell::nsca {

// nsca-ng's own default for max_command_size: a longer command is refused.
inline constexpr size_t kDefaultMaxCommandSize = 16384;

}  // namespace ostrell::nsca
