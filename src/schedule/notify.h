#pragma once
// The systemd notification protocol, sending side: one state text per
// datagram to the socket named by NOTIFY_SOCKET ('@' starts an abstract name).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrell::exec {

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1"). Whether it was
// supported: true when sent; false, and no error, when NOTIFY_SOCKET is
// unset or empty. An error means not supported, and says why. The variable
// stays in the environment.
Result<bool> sdNotify(std::string_view state);
// The same with the socket address given.
Result<bool> sdNotifyTo(std::string_view addr, std::string_view state);

// systemd's watchdog for this process: the time WATCHDOG_USEC allows
// between two "WATCHDOG=1", when it is set and WATCHDOG_PID is unset or
// names this process; nullopt when there is no watchdog for this process.
// An error names the variable whose value is not a positive number.
Result<std::optional<std::chrono::microseconds>> watchdogTimeout();

}  // namespace ostrell::exec
