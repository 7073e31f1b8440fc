#pragma once
// The process group a check runs in. Every check leads a group of its own, so
// that a timed-out check can be ended together with whatever it started.
// Private to spawn.cpp.

#include <sys/types.h>

namespace ostrell::exec {

// Sends `sig` to every process of the group `pgid`. Only called while the
// leader is not yet reaped: its zombie keeps the group's ID from being reused.
void signalGroup(pid_t pgid, int sig);

// Whether the group still holds a live process other than `leader` (which
// may be running or a zombie). Reads /proc; false when it cannot be read.
bool groupHasOthers(pid_t pgid, pid_t leader);

}  // namespace ostrell::exec
