#pragma once
// The NSCA-NG protocol texts and the reading of a server's reply. Shared,
// read-only tables; every function here is pure and safe from any thread.

#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nsca/client.h"

namespace ostrell::nsca {

inline constexpr std::string_view moinPrefix = "MOIN 1";
inline constexpr std::string_view pushPrefix = "PUSH ";
inline constexpr std::string_view quitMsg = "QUIT";
inline constexpr std::string_view okMsg = "OKAY";
inline constexpr std::string_view failPrefix = "FAIL ";
inline constexpr std::string_view bailPrefix = "BAIL ";

// A server's rejection: the text after "FAIL " or "BAIL ", nothing else.
Error NscaNgErr(errType kind, std::string_view msg);

// Trailing NULs off, then Unicode white space off both ends.
std::string_view trimResp(std::string_view resp);
// An NscaNgErr for a trimmed reply that begins with "FAIL " or "BAIL ".
MaybeError getErr(std::string_view trimmed);

// Unicode white space trimmed from both ends of UTF-8 text.
std::string_view trimSpace(std::string_view s);

// The single-command path of a Client made by NewClient: the command, trimmed,
// with CR LF; one reply; then the connection is closed. Quit uses it.
asio::awaitable<Result<std::string>> sendCommand(Client& c, std::string_view msg);

}  // namespace ostrell::nsca
