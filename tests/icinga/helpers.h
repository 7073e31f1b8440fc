#pragma once
// Runs an API call's coroutine on a private io_context until it ends; the
// kept-open connections' watches stay behind for the next call.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>

namespace ostrell::icinga::test {

template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one_for(std::chrono::seconds(1));
  return fut.get();
}

}  // namespace ostrell::icinga::test
