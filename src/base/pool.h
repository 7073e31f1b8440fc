#pragma once
// A small bounded pool of worker threads for blocking or CPU-heavy work that
// must stay off the event loop (check discovery). The number of threads is
// fixed when the pool is made, whatever the number of tasks: ten thousand
// tasks still run on a handful of threads.
//
// Thread safety: submit() and wait() may be called from any thread; tasks run
// on the pool's threads and must not throw (a task that does is stopped and
// its exception dropped, so one bad task never takes the pool down).

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ostrell {

class Pool {
 public:
  // About one thread per core; at least one.
  static size_t defaultSize();

  explicit Pool(size_t threads = defaultSize());
  ~Pool();  // finishes every queued task, then joins the threads
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void submit(std::function<void()> task);
  // Returns when every task submitted so far has ended.
  void wait();
  size_t size() const { return threads_.size(); }

 private:
  void work();

  std::mutex mu_;
  std::condition_variable ready_;            // a task was queued, or the pool is closing
  std::condition_variable idle_;             // pending_ reached zero
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t pending_ = 0;                       // queued plus running; guarded by mu_
  bool closing_ = false;                     // guarded by mu_
  std::vector<std::thread> threads_;
};

// Runs fn(0) .. fn(n-1) on a pool of at most `threads` threads (never more
// than n) and returns when all have ended.
void parallelFor(size_t n, const std::function<void(size_t)>& fn, size_t threads = Pool::defaultSize());

}  // namespace ostrell
