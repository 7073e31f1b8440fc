#pragma once
// Installs, updates and removes the agent as a systemd service.

#include "base/error.h"

namespace ostrell::install {

MaybeError Install();
MaybeError Uninstall();

}  // namespace ostrell::install

namespace ostrell::install {

// Returned by Install and Uninstall for any user but root.
Error ErrNeedAdmin();

}  // namespace ostrell::install
