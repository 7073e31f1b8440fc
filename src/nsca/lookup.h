#pragma once
// The addresses of one server name, kept between sessions. asio runs every
// lookup of an io_context on one internal thread, one after another, so a
// slow name server would hold the sessions of every destination behind each
// other's lookups; a Lookup runs each lookup on a thread of its own instead,
// at most one at a time per name, and keeps the answer for `refreshEvery`.
//
// A Lookup belongs to the loop: it is created, called and destroyed on the
// thread that runs its executor, and destroyed before that io_context. The
// lookup thread shares only a small state with it: the thread never touches
// a destroyed Lookup, and one still stuck in the system's resolver when the
// agent stops is left behind (it is detached) and drops its answer.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/loop.h"

namespace ostrell::nsca {

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// A blocking lookup of a host name and a port (in decimal), run on a thread
// of its own. The error is the system resolver's reason alone ("Host not
// found (authoritative)"); the Lookup words the whole text around it.
using LookupFn = std::function<Result<Endpoints>(const std::string& host, const std::string& port)>;

// The system's resolver (getaddrinfo through asio's synchronous resolve, so
// the order of the addresses and the error texts are those of asio's own
// asynchronous lookups).
Result<Endpoints> systemLookup(const std::string& host, const std::string& port);

// The tag of the error addresses() returns when its wait ran out with no
// addresses kept; the client words it as a timed-out connect.
inline constexpr std::string_view kLookupTimeoutTag = "nsca.lookuptimeout";

class Lookup {
 public:
  struct Options {
    // How long an answer is used before the next addresses() looks up again.
    std::chrono::milliseconds refreshEvery = std::chrono::minutes(1);
    LookupFn lookup;  // empty: systemLookup
  };

  Lookup(asio::any_io_executor ex, std::string host, uint16_t port);
  Lookup(asio::any_io_executor ex, std::string host, uint16_t port, Options opts);
  // Marks the shared state abandoned: a lookup thread still running drops
  // its answer. No addresses() call may be in progress.
  ~Lookup();
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

  // The kept addresses while they are younger than `refreshEvery` and not
  // marked stale. Otherwise a lookup is started unless one is running (a
  // second caller joins it); older addresses that are not marked stale are
  // returned at once while it runs, else it is waited for at most `limit`; a lookup that
  // outlives its waiters still fills the keeper when it ends. When that
  // lookup fails or the wait runs out and older addresses are kept, those
  // are returned. Errors: "dial tcp: lookup HOST: REASON" for a failed
  // lookup; one tagged kLookupTimeoutTag when the wait ran out.
  asio::awaitable<Result<Endpoints>> addresses(std::chrono::milliseconds limit);

  // The next addresses() looks up again (none of the kept addresses could be
  // connected). The kept ones stay as the fallback of a failed refresh.
  void markStale() { stale_ = true; }

  // How many lookups this keeper has started, and whether one runs now.
  uint64_t lookupsStarted() const { return started_; }
  bool lookingUp() const { return running_; }

 private:
  struct Shared;
  void start();
  void finished();  // on the loop, after the lookup thread stored its answer
  Result<Endpoints> current() const;

  asio::any_io_executor ex_;
  std::string host_;
  uint16_t port_;
  Options opts_;
  std::shared_ptr<Shared> shared_;
  // Loop-side state: touched on the loop thread alone.
  Endpoints kept_;
  bool have_ = false;
  bool stale_ = false;
  std::chrono::steady_clock::time_point fetchedAt_{};
  bool running_ = false;
  uint64_t started_ = 0;
  uint64_t finished_ = 0;
  std::optional<Error> lastErr_;  // the last finished lookup's failure, if it failed
  std::list<Wakeup> waiters_;
};

}  // namespace ostrell::nsca
