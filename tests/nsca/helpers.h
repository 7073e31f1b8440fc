#pragma once
// Runs a client coroutine to its end on a private io_context.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

#include "nsca/client.h"
#include "nsca/text.h"

namespace ostrell::nsca::test {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// Short limits so a stalled peer costs a test well under a second.
inline ClientOptions quick() {
  ClientOptions o;
  o.connectLimit = std::chrono::milliseconds(3000);
  o.replyLimit = std::chrono::milliseconds(3000);
  return o;
}

inline Result<std::unique_ptr<Client>> connect(asio::io_context& io, std::string server, uint16_t port,
                                               std::string authId, std::string psk, ClientOptions opts = quick(),
                                               log::Logger* log = nullptr, bool keylog = false) {
  return run(io, Client::NewClient(io.get_executor(), std::move(authId), std::move(server), port, std::move(psk), log,
                                   keylog, std::move(opts)));
}

// The result lines the agent builds (nsca/text.h), cut to the server's
// default max_command_size; a fixed clock.
inline std::string svcLine(std::string_view svc, svcStatusState code, std::string_view output,
                           int64_t clock = 1700000000, std::string_view hostId = "node-a1") {
  return svcResultLine(clock, hostId, svc, code, output, kDefaultMaxCommandSize).text;
}
inline std::string hostLine(std::string_view host, hostStatusState status, std::string_view output,
                            int64_t clock = 1700000000) {
  return hostResultLine(clock, host, status, output, kDefaultMaxCommandSize).text;
}

}  // namespace ostrell::nsca::test
