#include "base/loop.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace ostrell {

asio::io_context& loop() {
  static asio::io_context ctx{1};
  return ctx;
}

void WaitGroup::add(int64_t n) {
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    for (auto& t : waiters_) t.cancel();
  }
}

asio::awaitable<void> WaitGroup::wait() {
  while (count_ > 0) {
    auto it = waiters_.emplace(waiters_.end(), ex_, asio::steady_timer::time_point::max());
    std::error_code ec;
    co_await it->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiters_.erase(it);
  }
}

}  // namespace ostrell
