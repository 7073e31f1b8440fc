#pragma once
// Where within its delay a check's first tick falls when splay is on. The
// offset depends only on the host identifier, the check's name and the
// delay, so it is the same after every start and reload, and checks that
// share a delay land evenly spread over it.

#include <chrono>
#include <string_view>

namespace ostrell::exec {

// An offset in [0, delay); zero for a delay that is not positive.
std::chrono::nanoseconds splayOffset(std::string_view hostId, std::string_view checkName,
                                     std::chrono::nanoseconds delay);

}  // namespace ostrell::exec
