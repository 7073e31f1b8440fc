#pragma once
// Installs, updates and removes the agent as a systemd service. Called by
// main for -i/-u; each call prints its progress on standard error and is
// meant to run once, alone, before the process ends.

#include "base/error.h"

namespace ostrell::install {

Result<> Install();
Result<> Uninstall();

// Returned by Install and Uninstall for any user but root.
Error ErrNeedAdmin();
// Returned by Install where systemd does not run the system: nothing was
// installed. Uninstall has nothing to remove there and succeeds.
Error ErrNoSystemd();

}  // namespace ostrell::install
