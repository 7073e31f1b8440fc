#pragma once
// The sender of one destination: every finished result line for an NSCA-NG
// server, port and identity goes through it, and it owns the sessions that
// carry them. Loop thread only; it takes no locks.
//
// KeepAlive zero: each line goes out on a session of its own (TLS, MOIN,
// PUSH, QUIT), in the caller's coroutine, so lines of different callers
// travel side by side as they always did.
//
// KeepAlive above zero: a session stays open and carries the lines one
// after another, PUSH after PUSH after a single MOIN. A line that comes
// while every session is busy waits in the sender and goes out straight
// after those before it; up to `sessions` sessions carry lines at once, and
// the lines of one key (a check) keep their order; when every session has
// lines waiting (a burst), a line that would wait long goes on a further
// session (`overflowAt`), which carries the burst's next such lines as well,
// up to 64 of them at once. After KeepAlive without a line the sender ends
// a session with QUIT. KeepAlive must stay below the
// server's own idle limit (nsca-ng's `timeout`); a session the server ended
// all the same (that limit, a restart) is noticed before it is used, or by a
// PUSH it no longer answers, and the line goes out once more on a fresh
// session before it counts as failed.
//
// A destination may name several servers (`server` is then their names
// joined with commas, in the order they are tried). The sender stays on the
// one that works; when a session fails it moves to the next at once and the
// line goes there, with no back-off while another server is left; while it is
// on another it tries the first again at most once every `returnEvery`. A
// switch is one warning line, a return one info line.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "deliver/delivery.h"
#include "log/logger.h"
#include "nsca/client.h"
#include "nsca/destination.h"

namespace ostrell::deliver {

using Dest = nsca::Dest;
using Credentials = nsca::Credentials;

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
  std::chrono::milliseconds returnEvery{60000};
  bool operator==(const Settings& o) const {
    return keepAlive == o.keepAlive && sessions == o.sessions && overflowAt == o.overflowAt &&
           overflowByCount == o.overflowByCount &&
           returnEvery == o.returnEvery &&
           client.connectLimit == o.client.connectLimit && client.replyLimit == o.client.replyLimit &&
           client.maxCommandSize == o.client.maxCommandSize;
  }
};

// A series of lines on one session (KeepAlive zero) or on the kept-open ones.
struct SentSeries {
  std::vector<Delivery> sent;   // one per line tried, in order; the last one Failed ends the series
  std::optional<Error> endErr;  // KeepAlive zero: the QUIT ending the series' session failed
};

class Sender {
 public:
  // `log` outlives the sender and every session it started.
  Sender(asio::any_io_executor ex, Dest dest, Credentials creds, Settings settings, log::Logger& log);
  // A kept-open session still running goes on to its end on the loop; call
  // close() first to end it in order.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  const Dest& dest() const;
  // The server of the list that takes the lines now: the first until a
  // session fails there, then the one the sender moved on to.
  const std::string& server() const;

  // Sends one finished result line (its time stamp and line feed included)
  // and tells what became of it. Lines of one `key` (a check's name) never
  // travel on two sessions at once, so they reach the server in the order
  // they were handed over; an empty key binds nothing.
  asio::awaitable<Delivery> send(std::string line, std::string key = {});
  // Sends `lines` in order until one fails its session or `stop()` says so;
  // lines refused on their merits do not end the series. KeepAlive zero: all
  // on one session, ended with QUIT when none failed it.
  asio::awaitable<SentSeries> sendAll(std::vector<std::string> lines, std::function<bool()> stop);
  // Sends the lines still waiting, ends a kept-open session with QUIT and
  // returns when it is closed. A send after close() opens a session again.
  asio::awaitable<void> close();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace ostrell::deliver
