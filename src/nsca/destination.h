#pragma once
// Where a result goes: one NSCA-NG server, port and identity. The spool keeps
// a queue per destination and the delivery layer a sender per destination.
// The key is not part of it: it is never logged or written to the spool.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <string>

namespace ostrell::nsca {

struct Dest {
  std::string server;
  uint16_t port = 0;
  std::string identity;

  auto operator<=>(const Dest&) const = default;
  bool operator==(const Dest&) const = default;
  // "identity@server:port", for the log.
  std::string text() const { return fmt::format("{}@{}:{}", identity, server, port); }
};

// What a session for a destination needs beyond the destination itself: the
// pre-shared key and the switch that logs its TLS keys.
struct SessionKey {
  std::string psk;
  bool keylog = false;
  bool pskOnly = false;  // offer only the PSK suites (ClientOptions::pskOnly)
};

}  // namespace ostrell::nsca
