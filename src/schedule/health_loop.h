#pragma once
// The agent's own result: every [Health] Interval, the status board's
// counters of the interval, the spool's drops, resident memory and the CPU
// of the interval, judged (control/health.h) and, while [Health] names a
// Service, reported as a service of the agent's own host to its own server.
// The line takes a check's road (run/one_run.h `reportResult`, the router,
// the spool), so it queues like any other.
//
// Owned by the supervisor for the agent run, which runs `run()` as one of
// its tasks; it reads the supervisor's `Current` and shares `RunShared` (the
// board, `checkHolds`) and the router.

#include <asio/awaitable.hpp>
#include <memory>

#include "base/loop.h"
#include "control/health.h"
#include "log/logger.h"
#include "schedule/current.h"

namespace ostrell::deliver {
class Router;
}

namespace ostrell::exec {

struct RunShared;

class HealthLoop {
 public:
  HealthLoop(const Current& now, std::shared_ptr<RunShared> shared, std::shared_ptr<deliver::Router> router,
             log::Logger& log);

  // Until `stop()`. The counts of an interval without a Service are
  // dropped, so a Service that a reload adds starts from a fresh interval.
  asio::awaitable<void> run();
  // Ends `run()` at its wait. A stop waits for a report in flight as it
  // waits for a check's (`checkHolds`).
  void stop();

 private:
  asio::awaitable<void> send(control::HealthCounters counts);

  const Current& now_;
  std::shared_ptr<RunShared> shared_;
  std::shared_ptr<deliver::Router> router_;
  log::Logger& log_;
  Wakeup wake_;  // run() sleeps on it
  bool stopping_ = false;
};

}  // namespace ostrell::exec
