#pragma once
// The user a check's process runs as. Settled once per runner, when it
// starts, so a check record stays read-only and a changed user database
// reaches checks at the next reload.

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "config/check_config.h"
#include "process/process_desc.h"

namespace ostrell::exec {

// None when the check names no `Username`, or when the agent does not run
// as the user called "root" (the name decides, not the numeric ID): the
// process then runs as the agent's own user. A lookup failure is an error.
Result<std::optional<Credentials>> runAsFor(const config::CheckConfig& c);

}  // namespace ostrell::exec
