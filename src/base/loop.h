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

// A timer used as an event: a coroutine sleeps on it until another part
// of the loop calls notify() or a deadline passes, then looks at the state
// it waits for again. A notify() with nobody asleep is lost, so a waiter
// looks at that state before it sleeps. Loop thread only.
class Wakeup {
 public:
  using time_point = asio::steady_timer::time_point;
  explicit Wakeup(const asio::any_io_executor& ex) : timer_(ex) {}
  // Sleeps until notify() or `deadline`. True when notified; false when the
  // deadline passed.
  asio::awaitable<bool> wait(time_point deadline = time_point::max());
  void notify() { timer_.cancel(); }
  // The deadline of the current or latest wait.
  time_point deadline() const { return timer_.expiry(); }

 private:
  asio::steady_timer timer_;
};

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
  std::list<Wakeup> waiters_;
};

}  // namespace ostrell
