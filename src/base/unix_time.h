#pragma once
// The wall clock as results carry it.

#include <chrono>
#include <cstdint>

namespace ostrell {

// Whole seconds since the Unix epoch, now.
inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace ostrell
