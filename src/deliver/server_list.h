#pragma once
// The servers of one destination and which of them takes its lines now:
// the failover half of a sender (deliver/sender.h). A destination may name
// several servers (`Dest::server` holds their names joined with commas, in
// the order they are tried). The list stays on the one that works; when a
// session fails it moves to the next at once, with no back-off while
// another server is left; while it is on a later one it tries the first
// again at most once every `returnEvery` (each wait drawn between half of it
// and all of it, so a fleet that failed over together does not come back
// together). A switch is one warning line, a
// return one info line.
//
// Owned by the destination's sender, with the kept addresses of every
// server name. Loop thread only.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "deliver/destination.h"
#include "deliver/jitter.h"
#include "log/logger.h"
#include "nsca/client.h"
#include "nsca/lookup.h"

namespace ostrell::deliver {

class ServerList {
 public:
  ServerList(asio::any_io_executor ex, deliver::Dest dest, deliver::SessionKey creds, nsca::ClientOptions client,
             std::chrono::milliseconds returnEvery, log::Logger& log, std::optional<uint64_t> jitterSeed = {});
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;

  struct Opened {
    std::unique_ptr<nsca::Client> client;
    size_t server = 0;                                 // its place in the list
    std::chrono::duration<double, std::milli> took{};  // connect and handshake
  };
  // A session on the server that takes the lines now, else on each other
  // one in turn. On a later server, the first is tried again once every
  // returnEvery. The error names each server's failure (only the failure
  // for a list of one).
  asio::awaitable<Result<Opened>> open();

  // Server `i` failed a session: the next one of the list takes the lines.
  void failedOn(size_t i, const Error& e);
  // Whether a line whose session failed on server `i` goes to the next
  // server, having gone `moved` times already.
  bool moveOn(size_t i, const Error& e, size_t& moved);
  // On a later server, whether the first is due another try.
  bool returnDue() const;

  size_t at() const { return at_; }
  const std::string& current() const { return names_[at_]; }

 private:
  asio::awaitable<Result<std::unique_ptr<nsca::Client>>> openOn(size_t i);
  void returnLater();  // draws when the first is tried again

  asio::any_io_executor ex_;
  deliver::Dest dest_;
  deliver::SessionKey creds_;
  nsca::ClientOptions client_;
  std::chrono::milliseconds returnEvery_;
  log::Logger* log_;
  std::vector<std::string> names_;                      // in the order they are tried; one for most destinations
  std::vector<std::unique_ptr<nsca::Lookup>> lookups_;  // one per server
  size_t at_ = 0;                                       // the server that takes the lines now
  Jitter jitter_;
  std::chrono::steady_clock::time_point returnAt_;  // on a later server: when the first is tried again
};

}  // namespace ostrell::deliver
