#pragma once
// Whether a check's program can run as the check's user: the test a check
// load (`ostrell -t`) adds to what a start checks, since a program without
// its execute bit passes set-up and then fails every run.

#include "base/error.h"
#include "config/check_config.h"

namespace ostrell::config {

// The program is a regular file and, for the check's user (`User`, else the
// agent's own), has the execute bit of its class: root needs any one.
// Folders on the way are not judged. The error names the file and the fix:
//   program '/x/check_y' is not executable by user 'nagios' (mode 0644, owner root); make it executable
//   (chmod +x /x/check_y)
Result<> executableFor(const CheckConfig& c);

}  // namespace ostrell::config
