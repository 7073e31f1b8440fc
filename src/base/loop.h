#pragma once
// The agent's one event loop, and the small coroutine tools built on it.
// Everything here runs on the loop thread unless said otherwise.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <list>

namespace ostrell {

// The process-wide io_context. Created on first use; run by the supervisor.
asio::io_context& loop();

// A count of work in progress with awaitable waiters (a wait-group).
// Loop thread only: add/done/wait must all be called on the loop.
class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void add(int64_t n = 1);
  void done() { add(-1); }
  int64_t count() const { return count_; }
  // Returns when the count is zero (at once if it already is).
  asio::awaitable<void> wait();

 private:
  asio::any_io_executor ex_;
  int64_t count_ = 0;
  std::list<asio::steady_timer> waiters_;
};

}  // namespace ostrell
