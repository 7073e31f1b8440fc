#pragma once
// Lets a test read back what a logger was given.

#include <memory>

#include "log/capture_target.h"
#include "log/logger.h"

namespace ostrell::testing {

// Adds a capture target to `logger`, which owns it: the pointer is good for
// as long as the logger is.
inline log::CaptureTarget* captureLog(log::Logger& logger) {
  auto target = std::make_unique<log::CaptureTarget>();
  auto* cap = target.get();
  logger.addTarget("capture", std::move(target));
  return cap;
}

}  // namespace ostrell::testing
