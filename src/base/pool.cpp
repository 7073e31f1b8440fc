/*
 * Workers take tasks in queue order from one deque under one mutex, and run them with the mutex
 * released. Two conditions tie the sides together: one wakes workers for work or closing, the
 * other wakes waiters when nothing is queued or running.
 */
#include "base/pool.h"

#include <algorithm>

namespace ostrell {

size_t Pool::defaultSize() { return std::max<size_t>(1, std::thread::hardware_concurrency()); }

Pool::Pool(size_t threads) {
  threads = std::max<size_t>(1, threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Pool::~Pool() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void Pool::submit(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(task));
    ++pending_;
  }
  ready_.notify_one();
}

// A task must not call this on its own pool: it counts as pending itself, so the wait would never
// end.
void Pool::wait() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return pending_ == 0; });
}

void Pool::work() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lk(mu_);
      ready_.wait(lk, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closing and drained
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // Tasks report errors as values; a stray exception must not end the process.
    }
    bool nowIdle;
    {
      std::lock_guard lk(mu_);
      // Lowered after the task has run, not when it leaves the queue, so wait() covers running
      // tasks too.
      nowIdle = --pending_ == 0;
    }
    if (nowIdle) idle_.notify_all();
  }
}

void parallelFor(size_t n, const std::function<void(size_t)>& fn, size_t threads) {
  if (n == 0) return;
  Pool pool(std::min(n, std::max<size_t>(1, threads)));
  // Holding `fn` by reference works because wait() outlasts every task.
  for (size_t i = 0; i < n; ++i) pool.submit([&fn, i] { fn(i); });
  pool.wait();
}

}  // namespace ostrell
