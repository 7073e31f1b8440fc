#pragma once
// Inner operations of a Client, for the package's own tests.

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nsca/client.h"
#include "nsca/text.h"

namespace ostrell::nsca {

// The single-command path of a Client made by NewClient: the command, trimmed,
// with CR LF; one reply; then the connection is closed. Quit uses it.
asio::awaitable<Result<std::string>> sendCommand(Client& c, std::string_view msg);

}  // namespace ostrell::nsca
