#pragma once
// The systemd notification protocol, sending side: one state text per
// datagram to the socket named by NOTIFY_SOCKET ('@' starts an abstract name).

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

}  // namespace ostrell::exec
