/*
 * Coroutines wait here by sleeping on a timer that is cancelled to wake them; the wait-group keeps
 * one such timer per waiter and cancels them all when its count falls to zero.
 */
#include "base/loop.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrell {

asio::io_context& loop() {
  static asio::io_context ctx{1};
  return ctx;
}

asio::awaitable<bool> Wakeup::wait(time_point deadline) {
  timer_.expires_at(deadline);
  std::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return ec == asio::error::operation_aborted;
}

void WaitGroup::add(int64_t n) {
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    for (auto& w : waiters_) w.notify();
  }
}

asio::awaitable<void> WaitGroup::wait() {
  // Tested again after each wake-up, since add() may have raised the count before this coroutine
  // resumed.
  while (count_ > 0) {
    auto it = waiters_.emplace(waiters_.end(), ex_);
    co_await it->wait();
    waiters_.erase(it);
  }
}

}  // namespace ostrell
