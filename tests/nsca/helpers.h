#pragma once
// Runs a client coroutine to its end on a private io_context.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

#include "nsca/client.h"

namespace ostrell::nsca::test {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// Short limits so a stalled peer costs a test well under a second.
inline ClientOptions quick(int64_t clock = 1700000000) {
  ClientOptions o;
  o.connectLimit = std::chrono::milliseconds(3000);
  o.replyLimit = std::chrono::milliseconds(3000);
  o.now = [clock] { return clock; };
  return o;
}

inline Result<std::unique_ptr<Client>> connect(asio::io_context& io, std::string server, uint16_t port,
                                               std::string authId, std::string psk, ClientOptions opts = quick(),
                                               log::Logger* log = nullptr, std::string hostId = "node-a1",
                                               bool keylog = false) {
  return run(io, Client::NewClient(io.get_executor(), std::move(hostId), std::move(authId), std::move(server), port,
                                   std::move(psk), log, keylog, std::move(opts)));
}

}  // namespace ostrell::nsca::test
