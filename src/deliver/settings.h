#pragma once
// How a destination's sender carries its lines: kept-open sessions or a
// session per line, how many, when a burst overflows, and the limits of each
// session. The router holds the agent's; a reload may change them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "nsca/client.h"

namespace ostrell::deliver {

struct Settings {
  std::chrono::milliseconds keepAlive{0};  // zero: a session per line
  // KeepAlive above zero: how many kept sessions may carry lines at once,
  // so a long round trip or many lines due together are not held to one
  // exchange at a time (a burst over a long round trip may open more for a
  // while: `overflowAt`).
  size_t sessions = 4;
  nsca::ClientOptions client;  // limits of each session
  // KeepAlive above zero: a line of a key with nothing in flight that would
  // wait behind at least this many lines on the least busy session goes on
  // a further session instead, when that is sooner: over a real round trip
  // (a PUSH exchange of 4 ms or more), when the lines ahead take longer than
  // opening a session does, each at the least pace seen lately. A further
  // session takes the burst's next such lines too (the one with the fewest
  // waiting, while waiting there is not long as well), up to 64 at once,
  // then a line goes on a session of its own; each ends after KeepAlive
  // without a line. A PUSH exchange is two round trips and a fresh session
  // about seven, so with a long round trip a burst goes faster than with a
  // session per line; on a near network the kept sessions keep up and a
  // handshake costs more than the wait, and a steady flow always stays on
  // the kept sessions. Zero: never.
  size_t overflowAt = 4;
  // Only the count above, not the pace (tests).
  bool overflowByCount = false;
  // On a later server of the list: how often the first is tried again.
  // Each wait drawn between half of it and all of it; set: a fixed
  // seed for that draw (tests).
  std::chrono::milliseconds returnEvery{60000};
  std::optional<uint64_t> jitterSeed;
  bool operator==(const Settings& o) const {
    return keepAlive == o.keepAlive && sessions == o.sessions && overflowAt == o.overflowAt &&
           overflowByCount == o.overflowByCount && returnEvery == o.returnEvery && jitterSeed == o.jitterSeed &&
           client.connectLimit == o.client.connectLimit && client.replyLimit == o.client.replyLimit;
  }
};

}  // namespace ostrell::deliver
