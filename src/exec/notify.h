#pragma once
// The systemd notification protocol, sending side: one state text per
// datagram to the socket named by NOTIFY_SOCKET ('@' starts an abstract name).

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrell::exec {

struct NotifyOutcome {
  bool supported = false;  // NOTIFY_SOCKET named a socket and the state was sent
  MaybeError err;          // why it could not be sent
};

// Sends `state` ("READY=1", "RELOADING=1", "STOPPING=1"). NOTIFY_SOCKET unset or
// empty: not supported, no error. The variable stays in the environment.
NotifyOutcome sdNotify(std::string_view state);
// The same with the socket address given.
NotifyOutcome sdNotifyTo(std::string_view addr, std::string_view state);

}  // namespace ostrell::exec
