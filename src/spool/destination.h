#pragma once
// Where a result goes: one queue, and one sender, per NSCA-NG server, port
// and identity. The key is not part of it: it is never written to the spool.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>

namespace ostrell::spool {

struct Dest {
  std::string server;
  uint16_t port = 0;
  std::string identity;

  auto operator<=>(const Dest&) const = default;
  bool operator==(const Dest&) const = default;
  // "identity@server:port", for the log.
  std::string text() const { return fmt::format("{}@{}:{}", identity, server, port); }
};

// What a session for a destination needs beyond the destination itself.
struct Credentials {
  std::string psk;
  bool keylog = false;
};

}  // namespace ostrell::spool
