#pragma once
// Where a result goes: the NSCA-NG servers (the first, and the ones it fails
// over to), port and identity; or Icinga 2's API, whose endpoints are whole
// URLs with their ports, so its port stays 0, which no NSCA-NG destination
// has (and the spool, keeping only these three, still tells them apart). The spool keeps a queue per destination and
// the router a sender per destination.
// The key is not part of it: it is never logged or written to the spool.

#include <fmt/format.h>

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "icinga/client.h"

namespace ostrell::deliver {

struct Dest {
  // The servers as configured, comma-joined: the first, then those it fails
  // over to in order. The spool keeps a destination's queue under this text,
  // so it stays the configured bytes.
  std::string serverList;
  uint16_t port = 0;
  std::string identity;

  auto operator<=>(const Dest&) const = default;
  bool operator==(const Dest&) const = default;
  // Icinga 2's API: `serverList` its endpoints, `identity` the API user (or
  // the client certificate's file).
  bool api() const { return port == 0; }
  // "identity@servers:port", for the log; "identity@endpoints" for the API.
  std::string text() const {
    return api() ? fmt::format("{}@{}", identity, serverList) : fmt::format("{}@{}:{}", identity, serverList, port);
  }
  // The servers one by one, in the list's order.
  std::vector<std::string> servers() const {
    std::vector<std::string> out;
    for (size_t from = 0;;) {
      const size_t comma = serverList.find(',', from);
      out.push_back(serverList.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (comma == std::string::npos) return out;
      from = comma + 1;
    }
  }
  // The list's first server, where results go while it answers.
  std::string firstServer() const { return serverList.substr(0, serverList.find(',')); }
};

// What a session for a destination needs beyond the destination itself: the
// pre-shared key and the switch that logs its TLS keys.
struct SessionKey {
  std::string psk;
  bool keylog = false;
  bool pskOnly = false;  // offer only the PSK suites (ClientOptions::pskOnly)
  // Icinga 2's API (Dest::api): its endpoints, trust and credentials.
  std::shared_ptr<const icinga::ClientSettings> api = nullptr;
};

}  // namespace ostrell::deliver
