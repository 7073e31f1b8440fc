#pragma once
// The sender of one destination: every finished result line for an NSCA-NG
// server, port and identity goes through it, and it owns the sessions that
// carry them. Loop thread only; it takes no locks. It is three parts: the
// server list with its failover (deliver/server_list.h), the lane picker
// that chooses a kept-open session for a line (deliver/lane_picker.h), and
// the session loop here, which opens, uses and ends the sessions.
//
// KeepAlive zero: each line goes out on a session of its own (TLS, MOIN,
// PUSH, QUIT), in the caller's coroutine, so lines of different callers
// travel side by side.
//
// KeepAlive above zero: a session stays open and carries the lines one
// after another, PUSH after PUSH after a single MOIN. A line that comes
// while every session is busy waits in the sender and goes out straight
// after those before it; up to `sessions` sessions carry lines at once (a
// further one opens once the open ones have lines queued), and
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
// A destination may name several servers; a session that fails moves the
// lines to the next one at once (deliver/server_list.h).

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
#include "deliver/destination.h"
#include "deliver/settings.h"
#include "log/logger.h"
#include "nsca/client.h"

namespace ostrell::deliver {

// A series of lines on one session (KeepAlive zero) or on the kept-open ones.
struct SentSeries {
  std::vector<Delivery> sent;   // one per line tried, in order; the last one Failed ends the series
  std::optional<Error> endErr;  // KeepAlive zero: the QUIT ending the series' session failed
};

class Sender {
 public:
  // `log` outlives the sender and every session it started.
  Sender(asio::any_io_executor ex, Dest dest, SessionKey creds, Settings settings, log::Logger& log);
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
