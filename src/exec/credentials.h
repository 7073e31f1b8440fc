#pragma once
// The user and group a check's process is switched to. Settled once per
// runner, when it starts (the numeric user `euid`, group `egid` and
// `amRoot` of the check record used to hold this), so a record stays
// read-only and a changed user database reaches checks at the next reload.

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "config/check_config.h"

namespace ostrell::exec {

struct Credentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
};

// None when the check names no `Username`, or when the agent does not run
// as the user called "root" (the name decides, not the numeric ID): the
// process then runs as the agent's own user. A lookup failure is an error.
Result<std::optional<Credentials>> runAsFor(const config::CheckConfig& c);

}  // namespace ostrell::exec
